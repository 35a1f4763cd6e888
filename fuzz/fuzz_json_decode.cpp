// The JSON decoders on any bytes: the catalogue file in both shapes and the token reset body.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json_decode.hpp"
#include "json_writer.hpp"

using kestrelane::fuzz::check;

namespace {

// The decoders' own view of well-formed JSON: no comments, invalid UTF-8 passed through, and
// an escaped surrogate well-formed with or without its pair, as RFC 8259's grammar has it. The
// parser here refuses a surrogate without its pair, so every escaped surrogate is made another
// character first, which changes nothing else about the text being JSON.
bool isJson(std::string_view text) {
  std::string plain(text);
  for (std::size_t at = plain.find("\\u"); at != std::string::npos;
       at = plain.find("\\u", at + 1)) {
    if (at + 3 < plain.size() && (plain[at + 2] | 0x20) == 'd' &&
        std::string_view("89abcdefABCDEF").find(plain[at + 3]) != std::string_view::npos) {
      plain.replace(at + 2, 2, "00");
    }
  }
  boost::json::parse_options options;
  options.max_depth = 10000;  // the decoders' own bound on nesting
  options.allow_invalid_utf8 = true;
  boost::json::error_code ec;
  boost::json::parse(plain, ec, {}, options);
  return !ec;
}

// What this server writes as a catalogue reads back as the same catalogue. The first writing
// may change the text for good: invalid UTF-8 becomes an escaped U+FFFD (written unescaped next
// time) and an empty match list is left out. From then on, the text stays the same.
template <class Decode>
void checkRoundTrip(const auto& decoded, Decode decode) {
  const auto once = decode(kestrelane::encodeIndented(decoded));
  check(once.has_value(), "a written catalogue decodes");
  const std::string written = kestrelane::encodeIndented(*once);
  const auto twice = decode(written);
  check(twice.has_value(), "a written catalogue decodes");
  check(kestrelane::encodeIndented(*twice) == written, "a written catalogue decodes as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto wrapped = kestrelane::decodePortalServicesWrapped(text);
  const auto bare = kestrelane::decodePortalServicesBare(text);
  if (wrapped || bare) check(isJson(text), "only well-formed JSON decodes as a catalogue");
  // One object or one list: only a top-level null fits both shapes.
  if (wrapped && bare) check(!wrapped->Services && !*bare, "the shapes exclude each other");
  if (wrapped) checkRoundTrip(*wrapped, kestrelane::decodePortalServicesWrapped);
  if (bare) checkRoundTrip(*bare, kestrelane::decodePortalServicesBare);

  // A first value that ends within a prefix of the body reads the same from the whole body.
  const auto whole = kestrelane::decodeResetAuthRequest(text, false);
  for (const std::size_t cut : {size / 2, size}) {
    const auto prefix = kestrelane::decodeResetAuthRequest(text.substr(0, cut), true);
    if (prefix) {
      check(whole && whole->CurrentToken == prefix->CurrentToken,
            "a reset body decodes the same from a prefix");
    }
  }
  return 0;
}
