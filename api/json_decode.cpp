#include "json_decode.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "text.hpp"

// The parser reports each JSON value as events; the handler below routes them straight into the
// record being built, so nothing of a skipped or rejected value is kept. Where an event goes is
// described by a Sink: a field of a record, the next element of a list, or nowhere (Skip). Opening
// an object or array pushes a frame that says where its members go.

namespace kestrelane {
namespace {

namespace json = boost::json;

// A catalogue nests four levels deep (object, list, entry, match), but keys that match no field are
// ignored whatever their values, so an operator's own nesting under them must not spoil the file.
// This is the bound that common decoders put on nesting; deeper input fails. Boost.JSON's parser
// recurses once per open container: about 150 bytes of stack a level in a release build, 1.5 MB
// at the bound, inside the 8 MB that threads get on Linux by default. (A platform whose threads
// get less, such as macOS with 512 KB, needs threads with a larger stack for decoding.)
constexpr std::size_t kMaxDepth = 10'000;

// A value that no field takes. The parser still validates it.
struct Skip {};

// The elements of an open array are appended to `list`.
template <class T>
struct Items {
  std::vector<T>* list;
};

using TextList = std::optional<std::vector<std::string>>;
using EntryList = std::optional<std::vector<PortalService>>;

// Where the next value goes. The pointers reach into the result that the caller owns; it outlives
// the parser. The record pointers are also the owners of open objects, whose keys name their
// fields.
using Sink =
    std::variant<Skip, std::string*, std::int64_t*, TextList*, Items<std::string>, EntryList*,
                 Items<PortalService>, PortalService*, PortalServicesResponse*, ResetAuthRequest*>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang before 17 deduces no template arguments for an aggregate without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One JSON key of a record and the member its value goes into.
template <class Record>
struct Field {
  std::string_view key;
  Sink (*sink)(Record&);
};

constexpr Field<PortalService> kEntryFields[] = {
    {"key", [](PortalService& s) -> Sink { return &s.Key; }},
    {"name", [](PortalService& s) -> Sink { return &s.Name; }},
    {"url", [](PortalService& s) -> Sink { return &s.URL; }},
    {"openMode", [](PortalService& s) -> Sink { return &s.OpenMode; }},
    {"healthUrl", [](PortalService& s) -> Sink { return &s.HealthURL; }},
    {"description", [](PortalService& s) -> Sink { return &s.Description; }},
    {"icon", [](PortalService& s) -> Sink { return &s.Icon; }},
    {"match", [](PortalService& s) -> Sink { return &s.Match; }},
    {"port", [](PortalService& s) -> Sink { return &s.Port; }},
    {"role", [](PortalService& s) -> Sink { return &s.Role; }},
};

constexpr Field<PortalServicesResponse> kCatalogueFields[] = {
    {"services", [](PortalServicesResponse& r) -> Sink { return &r.Services; }},
};

constexpr Field<ResetAuthRequest> kResetFields[] = {
    {"currentToken", [](ResetAuthRequest& r) -> Sink { return &r.CurrentToken; }},
};

// An exact match wins over one that ignores case, so that a record with two fields differing only
// in case would still get each its own key.
template <class Record>
Sink fieldFor(std::span<const Field<Record>> fields, Record& record, std::string_view key) {
  for (const Field<Record>& field : fields) {
    if (field.key == key) return field.sink(record);
  }
  for (const Field<Record>& field : fields) {
    if (equalFoldAscii(field.key, key)) return field.sink(record);
  }
  return Skip{};
}

// Sink of the value after `key` in an object owned by `owner`.
Sink sinkForKey(const Sink& owner, std::string_view key) {
  return std::visit(
      Overloaded{
          [&](PortalService* s) { return fieldFor<PortalService>(kEntryFields, *s, key); },
          [&](PortalServicesResponse* r) {
            return fieldFor<PortalServicesResponse>(kCatalogueFields, *r, key);
          },
          [&](ResetAuthRequest* r) { return fieldFor<ResetAuthRequest>(kResetFields, *r, key); },
          // Only records own objects; anything else here is an object being skipped.
          [](const auto&) -> Sink { return Skip{}; },
      },
      owner);
}

class Handler {
 public:
  // The parser's own size limits stay open; the input size is the caller's concern.
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  explicit Handler(Sink root) : next_(root) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    Sink owner;
    if (std::holds_alternative<Skip>(next_)) {
      owner = Skip{};
    } else if (auto* items = std::get_if<Items<PortalService>>(&next_)) {
      owner = &items->list->emplace_back();
    } else if (auto* response = std::get_if<PortalServicesResponse*>(&next_)) {
      owner = *response;
    } else if (auto* request = std::get_if<ResetAuthRequest*>(&next_)) {
      owner = *request;
    } else {
      return wrongType(ec);
    }
    frames_.push_back({false, owner});
    next_ = Skip{};
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) { return closeContainer(); }

  bool on_array_begin(json::error_code& ec) {
    Sink items;
    // emplace() gives a fresh list, so a repeated key replaces the earlier list instead of adding
    // to it.
    if (std::holds_alternative<Skip>(next_)) {
      items = Skip{};
    } else if (auto* texts = std::get_if<TextList*>(&next_)) {
      items = Items<std::string>{&(*texts)->emplace()};
    } else if (auto* entries = std::get_if<EntryList*>(&next_)) {
      items = Items<PortalService>{&(*entries)->emplace()};
    } else {
      return wrongType(ec);
    }
    frames_.push_back({true, items});
    next_ = items;
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) { return closeContainer(); }

  // Keys and strings with escapes or split input arrive in parts.
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }

  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    key_.append(part.data(), part.size());
    next_ = sinkForKey(frames_.back().target, key_);
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (!skipping()) text_.append(part.data(), part.size());
    return true;
  }

  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    if (!skipping()) {
      text_.append(part.data(), part.size());
      if (auto* field = std::get_if<std::string*>(&next_)) {
        **field = std::move(text_);
      } else if (auto* items = std::get_if<Items<std::string>>(&next_)) {
        items->list->push_back(std::move(text_));
      } else {
        return wrongType(ec);
      }
      text_.clear();
    }
    return valueDone();
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_int64(std::int64_t value, json::string_view, json::error_code& ec) {
    if (auto* field = std::get_if<std::int64_t*>(&next_)) {
      **field = value;
    } else if (!skipping()) {
      return wrongType(ec);
    }
    return valueDone();
  }

  // The parser reports integers above the signed 64-bit range here, and numbers with a fraction
  // or an exponent (4000.0, 4e3) or beyond the unsigned range as doubles: no field takes either.
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }

  // Null leaves a field empty; as an element it adds an empty one.
  bool on_null(json::error_code&) {
    std::visit(Overloaded{
                   [](Skip) {},
                   []<class T>(Items<T> items) { items.list->emplace_back(); },
                   [](auto* field) { *field = {}; },
               },
               next_);
    return valueDone();
  }

  // Comments are not enabled in the parse options, so these never run.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    bool array;
    // For an object, the record its keys name (or Skip); for an array, where its elements go.
    Sink target;
  };

  bool skipping() const { return std::holds_alternative<Skip>(next_); }

  static bool wrongType(json::error_code& ec) {
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  bool scalar(json::error_code& ec) {
    if (!skipping()) return wrongType(ec);
    return valueDone();
  }

  bool closeContainer() {
    frames_.pop_back();
    return valueDone();
  }

  // After a value, the next one is either the next element of the enclosing array or waits for
  // its key.
  bool valueDone() {
    if (!frames_.empty() && frames_.back().array) {
      next_ = frames_.back().target;
    } else {
      next_ = Skip{};
    }
    return true;
  }

  Sink next_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string text_;
};

// Parses the first JSON value of `text` into `root`. Gives how many bytes the parser took (the
// value and the white space after it), or nothing when the value is malformed, too deep, of the
// wrong shape, or does not end within `text`. `more` says that `text` is only a prefix.
std::optional<std::size_t> parseFirstValue(Sink root, std::string_view text, bool more) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  // Strings are passed through byte for byte, whatever their encoding.
  options.allow_invalid_utf8 = true;
  json::basic_parser<Handler> parser(options, root);
  json::error_code ec;
  const std::size_t used = parser.write_some(more, text.data(), text.size(), ec);
  if (ec || !parser.done()) return std::nullopt;
  return used;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The parser stops after the first value without complaint, so the rest is checked here.
bool parseWholeText(Sink root, std::string_view text) {
  const std::optional<std::size_t> used = parseFirstValue(root, text, false);
  return used && std::all_of(text.begin() + *used, text.end(), isJsonSpace);
}

}  // namespace

std::optional<PortalServicesResponse> decodePortalServicesWrapped(std::string_view text) {
  PortalServicesResponse response;
  if (!parseWholeText(&response, text)) return std::nullopt;
  return response;
}

std::optional<std::optional<std::vector<PortalService>>> decodePortalServicesBare(
    std::string_view text) {
  std::optional<std::vector<PortalService>> services;
  if (!parseWholeText(&services, text)) return std::nullopt;
  return std::optional<std::optional<std::vector<PortalService>>>(std::in_place,
                                                                  std::move(services));
}

std::optional<ResetAuthRequest> decodeResetAuthRequest(std::string_view body, bool truncated) {
  ResetAuthRequest request;
  if (!parseFirstValue(&request, body, truncated)) return std::nullopt;
  return request;
}

}  // namespace kestrelane
