#include "json_decode.hpp"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "assert.hpp"
#include "json_fields.hpp"
#include "text.hpp"

// The parser reports each JSON value as events; RecordBuilder below routes them straight into the
// record being built, so nothing of a skipped or rejected value is kept. Where an event goes is
// described by a Sink: a field of a record, the next element of a list, or nowhere (skip). Opening
// an object or array that a record takes pushes a frame that says where its members go; a value
// that nothing takes is only counted through, however deep it nests.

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

using TextList = std::optional<std::vector<std::string>>;
using EntryList = std::optional<std::vector<PortalService>>;

// Where the next value goes. The pointer reaches into the result that the caller owns; it
// outlives the parser. A record is the owner of an open object, whose keys name its fields. Each
// kind has a type of its own, from which the sink converts. (A kind and a pointer rather than a
// std::variant: every event asks for the kind, and a switch on it costs less than a visit.)
struct Sink {
  enum Kind : unsigned char {
    kSkip,        // a value that no field takes; the parser still validates it
    kText,        // std::string
    kInteger,     // std::int64_t
    kTextList,    // TextList
    kTextItems,   // std::vector<std::string>: the elements of an open array
    kEntryList,   // EntryList
    kEntryItems,  // std::vector<PortalService>: the elements of an open array
    kEntry,       // PortalService
    kCatalogue,   // PortalServicesResponse
    kReset,       // ResetAuthRequest
  };

  Sink() = default;
  Sink(std::string* text) : kind(kText), target(text) {}
  Sink(std::int64_t* integer) : kind(kInteger), target(integer) {}
  Sink(TextList* list) : kind(kTextList), target(list) {}
  Sink(std::vector<std::string>* items) : kind(kTextItems), target(items) {}
  Sink(EntryList* list) : kind(kEntryList), target(list) {}
  Sink(std::vector<PortalService>* items) : kind(kEntryItems), target(items) {}
  Sink(PortalService* entry) : kind(kEntry), target(entry) {}
  Sink(PortalServicesResponse* catalogue) : kind(kCatalogue), target(catalogue) {}
  Sink(ResetAuthRequest* request) : kind(kReset), target(request) {}

  template <class T>
  T& as() const {
    return *static_cast<T*>(target);
  }

  Kind kind = kSkip;
  void* target = nullptr;
};

// One JSON key of a record and the member its value goes into.
template <class Record>
struct Field {
  std::string_view key;
  Sink (*sink)(Record&);
};

// Where the value of the I-th member of a record's table goes.
template <class Record, std::size_t I>
Sink sinkOf(Record& record) {
  return &(record.*std::get<I>(JsonFields<Record>::kFields).member);
}

template <class Record, std::size_t... I>
constexpr std::array<Field<Record>, sizeof...(I)> fieldsOf(std::index_sequence<I...>) {
  return {
      Field<Record>{std::get<I>(JsonFields<Record>::kFields).key.name(), &sinkOf<Record, I>}...};
}

// The keys of a record as its table (json_fields.hpp) names them, each with its member.
template <class Record>
constexpr auto kFieldsOf = fieldsOf<Record>(
    std::make_index_sequence<std::tuple_size_v<decltype(JsonFields<Record>::kFields)>>());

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
  return Sink{};
}

// Sink of the value after `key` in an object owned by `owner`.
Sink sinkForKey(const Sink& owner, std::string_view key) {
  switch (owner.kind) {
    case Sink::kEntry:
      return fieldFor<PortalService>(kFieldsOf<PortalService>, owner.as<PortalService>(), key);
    case Sink::kCatalogue:
      return fieldFor<PortalServicesResponse>(kFieldsOf<PortalServicesResponse>,
                                              owner.as<PortalServicesResponse>(), key);
    case Sink::kReset:
      return fieldFor<ResetAuthRequest>(kFieldsOf<ResetAuthRequest>, owner.as<ResetAuthRequest>(),
                                        key);
    default:
      return Sink{};  // only records own the objects that have frames
  }
}

class RecordBuilder {
 public:
  // The parser's own size limits stay open; the input size is the caller's concern.
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  explicit RecordBuilder(Sink root) : next_(root) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (skipping()) return skipContainer();
    Sink owner;
    switch (next_.kind) {
      case Sink::kEntryItems:
        owner = &next_.as<std::vector<PortalService>>().emplace_back();
        break;
      case Sink::kCatalogue:
      case Sink::kReset:
        owner = next_;
        break;
      default:
        return wrongType(ec);
    }
    push({false, owner});
    next_ = Sink{};
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) { return closeContainer(); }

  bool on_array_begin(json::error_code& ec) {
    if (skipping()) return skipContainer();
    // emplace() gives a fresh list, so a repeated key replaces the earlier list instead of adding
    // to it. A few elements are room for the usual lists at once, instead of growth a step at a
    // time, each step moving what is there.
    Sink items;
    switch (next_.kind) {
      case Sink::kTextList: {
        std::vector<std::string>& list = next_.as<TextList>().emplace();
        list.reserve(4);
        items = &list;
        break;
      }
      case Sink::kEntryList: {
        std::vector<PortalService>& list = next_.as<EntryList>().emplace();
        list.reserve(8);
        items = &list;
        break;
      }
      default:
        return wrongType(ec);
    }
    push({true, items});
    next_ = items;
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) { return closeContainer(); }

  // Keys and strings with escapes arrive in parts (and would with input fed in pieces); most
  // arrive whole, in one on_key or on_string, and are used from the parser's text directly.
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (skipDepth_ == 0) key_.append(part.data(), part.size());
    return true;
  }

  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (skipDepth_ > 0) return true;
    if (key_.empty()) {
      next_ = sinkForKey(frames_[depth_ - 1].target, std::string_view(part.data(), part.size()));
    } else {
      key_.append(part.data(), part.size());
      next_ = sinkForKey(frames_[depth_ - 1].target, key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (!skipping()) text_.append(part.data(), part.size());
    return true;
  }

  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    if (skipDepth_ > 0) return true;
    if (!skipping()) {
      const std::string_view rest(part.data(), part.size());
      switch (next_.kind) {
        case Sink::kText:
          take(next_.as<std::string>(), rest);
          break;
        case Sink::kTextItems:
          take(next_.as<std::vector<std::string>>().emplace_back(), rest);
          break;
        default:
          return wrongType(ec);
      }
    }
    return valueDone();
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_int64(std::int64_t value, json::string_view, json::error_code& ec) {
    if (skipDepth_ > 0) return true;
    if (next_.kind == Sink::kInteger) {
      next_.as<std::int64_t>() = value;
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
    if (skipDepth_ > 0) return true;
    switch (next_.kind) {
      case Sink::kSkip:
        break;
      case Sink::kText:
        next_.as<std::string>() = {};
        break;
      case Sink::kInteger:
        next_.as<std::int64_t>() = 0;
        break;
      case Sink::kTextList:
        next_.as<TextList>() = std::nullopt;
        break;
      case Sink::kTextItems:
        next_.as<std::vector<std::string>>().emplace_back();
        break;
      case Sink::kEntryList:
        next_.as<EntryList>() = std::nullopt;
        break;
      case Sink::kEntryItems:
        next_.as<std::vector<PortalService>>().emplace_back();
        break;
      case Sink::kEntry:
        next_.as<PortalService>() = {};
        break;
      case Sink::kCatalogue:
        next_.as<PortalServicesResponse>() = {};
        break;
      case Sink::kReset:
        next_.as<ResetAuthRequest>() = {};
        break;
    }
    return valueDone();
  }

  // Comments are not enabled in the parse options, so these never run.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    bool array;
    // For an object, the record its keys name; for an array, where its elements go.
    Sink target;
  };

  // Whether the next value goes nowhere, being inside a skipped container or one that no field
  // takes.
  bool skipping() const { return skipDepth_ > 0 || next_.kind == Sink::kSkip; }

  static bool wrongType(json::error_code& ec) {
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  bool scalar(json::error_code& ec) {
    if (skipDepth_ > 0) return true;
    if (next_.kind != Sink::kSkip) return wrongType(ec);
    return valueDone();
  }

  // A string that arrived whole goes straight into its place; one that came in parts was
  // gathered in text_ first. (A new string moved in costs less than libstdc++'s assign().)
  void take(std::string& place, std::string_view rest) {
    if (text_.empty()) {
      place = std::string(rest);
    } else {
      text_.append(rest);
      place = std::move(text_);
      text_.clear();
    }
  }

  bool skipContainer() {
    ++skipDepth_;
    return true;
  }

  void push(const Frame& frame) {
    // Only the records and their lists get frames, at most four levels (object, list, entry,
    // match); the parser's bound on nesting is for what is skipped.
    KESTRELANE_ASSERT(depth_ < frames_.size(), "records nest at most four levels");
    frames_[depth_++] = frame;
  }

  bool closeContainer() {
    if (skipDepth_ > 0) {
      // The close of the skipped value itself ends that value.
      if (--skipDepth_ == 0) valueDone();
      return true;
    }
    --depth_;
    return valueDone();
  }

  // After a value, the next one is either the next element of the enclosing array or waits for
  // its key.
  bool valueDone() {
    if (depth_ > 0 && frames_[depth_ - 1].array) {
      next_ = frames_[depth_ - 1].target;
    } else {
      next_ = Sink{};
    }
    return true;
  }

  Sink next_;
  std::array<Frame, 4> frames_;
  std::size_t depth_ = 0;
  // Open containers inside a value that nothing takes, that one included.
  std::size_t skipDepth_ = 0;
  std::string key_;
  std::string text_;
};

// --- Escaped surrogates without their pair -----------------------------------------------------
//
// RFC 8259's grammar allows any \uXXXX escape, a UTF-16 surrogate without its pair included, and
// decoders that accept one give U+FFFD for it. Boost.JSON 1.81 refuses the text instead, so such
// escapes are rewritten to \uFFFD first: the same length, so nothing else of the text moves.

constexpr std::string_view kReplacementDigits = "FFFD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The code unit of the escape \uXXXX at `at`, or -1 when none starts there.
long escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isLeadSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isTrailSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Whether `text` may hold an escaped surrogate: "\u" followed by D and 8 to F.
bool mayHoldSurrogateEscape(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos;
       at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] | 0x20) == 'd' && hexValue(text[at + 3]) >= 8) {
      return true;
    }
  }
  return false;
}

// Rewrites each escaped surrogate in the strings of `text` that is not half of a pair to \uFFFD.
// Outside strings nothing is touched; whether the text is JSON is for the parser to say.
void replaceLoneSurrogates(std::string& text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      inString = !inString;
      continue;
    }
    if (!inString || c != '\\') continue;
    const long unit = escapedUnit(text, i);
    if (unit < 0) {
      ++i;  // another escape: its letter is no quotation mark or backslash of its own
      continue;
    }
    if (isLeadSurrogate(unit) && isTrailSurrogate(escapedUnit(text, i + 6))) {
      i += 11;  // a pair, which encodes one character
      continue;
    }
    if (isLeadSurrogate(unit) || isTrailSurrogate(unit)) {
      text.replace(i + 2, kReplacementDigits.size(), kReplacementDigits);
    }
    i += 5;
  }
}

// Parses the first JSON value of `text` into `root`. Gives how many bytes the parser took (the
// value and the white space after it), or nothing when the value is malformed, too deep, of the
// wrong shape, or does not end within `text`. `more` says that `text` is only a prefix.
std::optional<std::size_t> parseFirstValue(Sink root, std::string_view text, bool more) {
  std::string repaired;
  if (mayHoldSurrogateEscape(text)) {
    repaired.assign(text);
    replaceLoneSurrogates(repaired);
    text = repaired;
  }
  json::parse_options options;
  options.max_depth = kMaxDepth;
  // Strings are passed through byte for byte, whatever their encoding.
  options.allow_invalid_utf8 = true;
  json::basic_parser<RecordBuilder> parser(options, root);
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
