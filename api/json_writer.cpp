#include "json_writer.hpp"

#include <cstdlib>

namespace kestrelane {
namespace {

// A broken call sequence of the writer; see JsonWriter.
void expect(bool condition) {
  if (!condition) std::abort();
}

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

bool isPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not
// begin one (overlong forms, surrogates and code points beyond U+10FFFF are invalid).
std::size_t validUtf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of printable ASCII that need no escape are copied whole.
    std::size_t run = i;
    while (run < text.size() && isPlainAscii(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = validUtf8Length(text.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript source.
      appendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(text[i + 2]) - 0xA8));
      i += 3;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(2 * open_.size(), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) {
    expect(out_.empty());  // one value per document
    return;
  }
  expect(open_.back().closing == ']');  // a member of an object needs its key first
  if (open_.back().count++ > 0) out_ += ',';
  if (indent_) newline();
}

void JsonWriter::open(char bracket, char closing) {
  beforeValue();
  out_ += bracket;
  open_.push_back({closing, 0});
}

void JsonWriter::close(char closing) {
  expect(!open_.empty() && open_.back().closing == closing && !afterKey_);
  const std::size_t count = open_.back().count;
  open_.pop_back();
  if (indent_ && count > 0) newline();
  out_ += closing;
}

void JsonWriter::key(std::string_view name) {
  expect(!afterKey_ && !open_.empty() && open_.back().closing == '}');
  if (open_.back().count++ > 0) out_ += ',';
  if (indent_) newline();
  appendJsonString(out_, name);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
}

void JsonWriter::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

std::string JsonWriter::finish() {
  expect(open_.empty() && !afterKey_ && !out_.empty());
  if (indent_) out_ += '\n';
  return std::move(out_);
}

namespace {

// Members that their record omits when they hold the empty text, 0 or an empty list.
void omitEmpty(JsonWriter& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.key(key);
  w.string(value);
}

void omitEmpty(JsonWriter& w, std::string_view key, std::int64_t value) {
  if (value == 0) return;
  w.key(key);
  w.integer(value);
}

void member(JsonWriter& w, std::string_view key, const std::string& value) {
  w.key(key);
  w.string(value);
}

void member(JsonWriter& w, std::string_view key, std::int64_t value) {
  w.key(key);
  w.integer(value);
}

}  // namespace

void writeValue(JsonWriter& w, const Service& s) {
  w.beginObject();
  member(w, "name", s.Name);
  member(w, "state", s.State);
  member(w, "unit", s.Unit);
  omitEmpty(w, "detail", s.Detail);
  omitEmpty(w, "port", s.Port);
  omitEmpty(w, "url", s.URL);
  w.endObject();
}

void writeValue(JsonWriter& w, const Metrics& m) {
  w.beginObject();
  member(w, "activeSessions", m.ActiveSessions);
  member(w, "connectedAgents", m.ConnectedAgents);
  member(w, "activeModels", m.ActiveModels);
  member(w, "skillsAvailable", m.SkillsAvailable);
  member(w, "workers", m.Workers);
  w.endObject();
}

void writeValue(JsonWriter& w, const HealthResponse& h) {
  w.beginObject();
  member(w, "status", h.Status);
  member(w, "arch", h.Arch);
  member(w, "os", h.OS);
  member(w, "cpu", h.CPU);
  member(w, "memory", h.Memory);
  member(w, "disk", h.Disk);
  w.key("services");
  writeValue(w, h.Services);
  w.key("metrics");
  writeValue(w, h.Metrics);
  w.endObject();
}

void writeValue(JsonWriter& w, const PortalService& p) {
  w.beginObject();
  member(w, "key", p.Key);
  member(w, "name", p.Name);
  member(w, "url", p.URL);
  member(w, "openMode", p.OpenMode);
  omitEmpty(w, "healthUrl", p.HealthURL);
  omitEmpty(w, "description", p.Description);
  omitEmpty(w, "icon", p.Icon);
  if (p.Match && !p.Match->empty()) {
    w.key("match");
    writeValue(w, *p.Match);
  }
  omitEmpty(w, "port", p.Port);
  omitEmpty(w, "role", p.Role);
  w.endObject();
}

void writeValue(JsonWriter& w, const PortalServicesResponse& r) {
  w.beginObject();
  w.key("services");
  writeValue(w, r.Services);
  w.endObject();
}

void writeValue(JsonWriter& w, const AuthStatusResponse& r) {
  w.beginObject();
  w.key("required");
  w.boolean(r.Required);
  w.endObject();
}

void writeValue(JsonWriter& w, const std::string& value) { w.string(value); }

void writeValue(JsonWriter& w, const std::map<std::string, std::string>& value) {
  w.beginObject();
  for (const auto& [k, v] : value) member(w, k, v);
  w.endObject();
}

std::string encodePortalServices(const std::vector<PortalService>& services, std::size_t reserve) {
  JsonWriter w(true, reserve);
  w.beginObject();
  w.key("services");
  writeValue(w, services);
  w.endObject();
  return w.finish();
}

std::string encodeErrorBody(std::string_view message) {
  JsonWriter w(false);
  w.beginObject();
  w.key("error");
  w.string(message);
  w.endObject();
  std::string body = w.finish();
  body += '\n';
  return body;
}

}  // namespace kestrelane
