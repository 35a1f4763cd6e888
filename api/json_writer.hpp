// The JSON text rules of every reply: escapes (through json_escape.hpp), members in the order and
// with the omissions of each record's table (json_fields.hpp), and the two layouts (indented
// documents for successful replies, compact one-member error objects).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_fields.hpp"
#include "types.hpp"

namespace kestrelane {

// Appends `text` as a JSON string: quotes and backslashes escaped, \b \f \n \r \t short forms,
// other control bytes as \u00XX, "<", ">" and "&" as \u003c \u003e \u0026, U+2028 and U+2029
// escaped, and each byte outside a valid UTF-8 sequence replaced by \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// Streams one JSON value. With `indent`, members and elements stand on lines of their own,
// indented two blanks per level, and the document ends with a newline (see finish()).
//
// Calls that could not form JSON (a close that matches no open, a member without its key, a key
// outside an object, a document finished while a container is open) are bugs of the caller: the
// writer stops the process at once rather than emit broken text, in every build.
class JsonWriter {
 public:
  // `reserve`: how many bytes the text is expected to take, so that it grows in one step.
  explicit JsonWriter(bool indent, std::size_t reserve = 0) : indent_(indent) {
    out_.reserve(reserve);
  }

  void beginObject() { open('{', '}'); }
  void endObject() { close('}'); }
  void beginArray() { open('[', ']'); }
  void endArray() { close(']'); }
  void key(std::string_view name);
  // The same for a name spelt out in the program, without the scan for escapes.
  void literalKey(const KeyLiteral& name);
  // A member whose key is spelt out in the program: literalKey() and its value in one call.
  void member(const KeyLiteral& name, std::string_view text);
  void member(const KeyLiteral& name, std::int64_t value);
  void string(std::string_view text);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();

  // The finished text; an indented document gets its single closing newline here.
  std::string finish();

 private:
  // Room for `n` more bytes after the text written so far.
  char* room(std::size_t n);
  // The text now ends at `end`, inside the room given last.
  void advance(char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }

  // Writes what comes before a member or element, the comma after the one before it and its
  // line break and indentation, and gives room for `extra` more bytes after that.
  char* separate(std::size_t extra);
  // The same before any value; nothing after a key or for the document's one value.
  char* beforeValue(std::size_t extra);
  // A key belongs in an object, and not right after another key.
  void expectKeyPlace();
  // Writes the key with what comes before it, and gives room for `extra` bytes after it.
  char* literalKeyText(const KeyLiteral& name, std::size_t extra);
  void open(char bracket, char closing);
  void close(char closing);
  void scalar(std::string_view text);

  // The text is the first `used_` bytes; the rest of out_ is room already allocated, so that
  // each piece is written through a pointer after one check of the room left.
  std::string out_;
  std::size_t used_ = 0;
  bool indent_;
  bool afterKey_ = false;
  // Whether the innermost open container has no member or element yet. Its parents all have
  // one: the container itself.
  bool first_ = false;
  // The closing bracket of each open object or array, innermost last. The documents written
  // here nest a few levels, which a std::string holds without allocating.
  std::string open_;
};

void writeValue(JsonWriter& w, const Service& value);
void writeValue(JsonWriter& w, const Metrics& value);
void writeValue(JsonWriter& w, const HealthResponse& value);
void writeValue(JsonWriter& w, const PortalService& value);
void writeValue(JsonWriter& w, const PortalServicesResponse& value);
void writeValue(JsonWriter& w, const AuthStatusResponse& value);
void writeValue(JsonWriter& w, const std::string& value);
// A map is written with its keys in ascending byte order.
void writeValue(JsonWriter& w, const std::map<std::string, std::string>& value);

template <class T>
void writeValue(JsonWriter& w, const std::vector<T>& list) {
  w.beginArray();
  for (const T& element : list) writeValue(w, element);
  w.endArray();
}

// An absent list is written null; an existing empty one [].
template <class T>
void writeValue(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.null();
  } else {
    writeValue(w, *list);
  }
}

// The indented document of a successful reply.
template <class T>
std::string encodeIndented(const T& value) {
  JsonWriter w(true);
  writeValue(w, value);
  return w.finish();
}

// The indented document of /portal/services holding `services`; `reserve` as for JsonWriter.
std::string encodePortalServices(const std::vector<PortalService>& services, std::size_t reserve);

// The compact error body {"error":"..."} followed by a newline.
std::string encodeErrorBody(std::string_view message);

}  // namespace kestrelane
