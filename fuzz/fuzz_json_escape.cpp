// The writer's word-at-a-time escaper against the plain loop of the same rules, on any bytes.
// The first two bytes of an input choose how many plain bytes stand before the rest, up to a
// little more than two of the escaper's chunks, so that short inputs also put their escapes and
// UTF-8 sequences across the chunk ends and the eight-byte blocks of a long text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json_escape.hpp"
#include "json_writer.hpp"

using kestrelane::fuzz::check;
namespace json_escape = kestrelane::json_escape;

namespace {

void checkAgainstReference(std::string_view text) {
  std::string expected;
  json_escape::appendJsonStringReference(expected, text);

  // Appended after what is there, which stays.
  std::string appended = "x";
  kestrelane::appendJsonString(appended, text);
  check(appended == "x" + expected, "appendJsonString writes what the plain loop writes");

  // A string value and a key inside a document take the same path with the writer's own room.
  kestrelane::JsonWriter w(false);
  w.beginObject();
  w.key(text);
  w.string(text);
  w.endObject();
  check(w.finish() == "{" + expected + ":" + expected + "}",
        "a document's keys and strings are written as the plain loop writes them");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkAgainstReference(input);
  if (size < 2) return 0;
  const std::size_t before = (data[0] | std::size_t{data[1]} << 8) % (2 * json_escape::kChunk + 64);
  checkAgainstReference(std::string(before, 'a') + std::string(input.substr(2)));
  return 0;
}
