#include "json_writer.hpp"

#include <gtest/gtest.h>

namespace kestrelane {
namespace {

std::string jsonQuoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},         // HTML-significant signs, lower-case hex
      {"\t\n\x01", R"("\t\n\u0001")"},              // short escapes, then the six-character form
      {"\b\f\r", R"("\b\f\r")"},                    // the other short escapes
      {"\"\\/", R"("\"\\/")"},                      // the slash stays
      {"\x7f", "\"\x7f\""},                         // DEL stays
      {"\xc3\xa9", "\"\xc3\xa9\""},                 // é unchanged
      {"a\xffz", R"("a\ufffdz")"},                  // a stray byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // a cut sequence: one escape per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},  // JavaScript line ends
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                 // a real U+FFFD stays as it is
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},         // a four-byte character
  };
  for (const Case& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
}

// Plain text is copied eight bytes at a time and a long text is escaped a few thousand bytes at a
// time, so every escape is tried at each place against those boundaries: at the start and the end
// of the text, inside and across a block, and where a chunk ends (a UTF-8 sequence may straddle
// that end).
TEST(JsonStringTest, EscapesWhereverTheyStand) {
  struct Escape {
    std::string in;
    std::string out;
  };
  const Escape escapes[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {"\x1f", R"(\u001f)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\xc3\xa9", "\xc3\xa9"},                  // a valid sequence passes as it is
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // and so does a four-byte one
      {"\xe2\x80\xa9", R"(\u2029)"},
      {"\xff", R"(\ufffd)"},            // a stray byte
      {"\xe2\x82", R"(\ufffd\ufffd)"},  // a sequence cut short
  };
  constexpr std::size_t kChunk = 4096;
  for (const Escape& e : escapes) {
    for (const std::size_t before : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                     std::size_t{9}, std::size_t{15}, std::size_t{16}, kChunk - 4,
                                     kChunk - 3, kChunk - 2, kChunk - 1, kChunk, 3 * kChunk + 5}) {
      for (const std::size_t after : {0, 1, 6, 7, 8, 9, 17}) {
        const std::string in = std::string(before, 'a') + e.in + std::string(after, 'z');
        const std::string out =
            '"' + std::string(before, 'a') + e.out + std::string(after, 'z') + '"';
        ASSERT_EQ(jsonQuoted(in), out)
            << "escape of " << e.out << " after " << before << " bytes, before " << after;
      }
    }
  }
  // Every byte needing an escape, for longer than a chunk: the text grows sixfold.
  const std::string many(2 * kChunk + 3, '<');
  std::string expected = "\"";
  for (std::size_t i = 0; i < many.size(); ++i) expected += "\\u003c";
  EXPECT_EQ(jsonQuoted(many), expected + '"');
  // Plain text of every length up to a few blocks, each byte in its place, and what was there
  // before is kept.
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  for (std::size_t n = 0; n <= letters.size(); ++n) {
    std::string out = "x";
    appendJsonString(out, letters.substr(0, n));
    EXPECT_EQ(out, "x\"" + letters.substr(0, n) + '"') << n;
  }
}

TEST(JsonDocumentTest, LayoutOfNestedRecords) {
  HealthResponse h;
  h.Status = "ok";
  h.Arch = "amd64";
  h.OS = "linux";
  h.CPU = 4;
  h.Memory = h.Disk = "unknown";
  h.Services = {Service{"Vault", "inactive", "", "systemd", 8200, "http://127.0.0.1:8200/ui/"}};
  h.Metrics.Workers = -1;
  EXPECT_EQ(encodeIndented(h),
            "{\n"
            "  \"status\": \"ok\",\n"
            "  \"arch\": \"amd64\",\n"
            "  \"os\": \"linux\",\n"
            "  \"cpu\": 4,\n"
            "  \"memory\": \"unknown\",\n"
            "  \"disk\": \"unknown\",\n"
            "  \"services\": [\n"
            "    {\n"
            "      \"name\": \"Vault\",\n"
            "      \"state\": \"inactive\",\n"
            "      \"unit\": \"\",\n"
            "      \"detail\": \"systemd\",\n"
            "      \"port\": 8200,\n"
            "      \"url\": \"http://127.0.0.1:8200/ui/\"\n"
            "    }\n"
            "  ],\n"
            "  \"metrics\": {\n"
            "    \"activeSessions\": 0,\n"
            "    \"connectedAgents\": 0,\n"
            "    \"activeModels\": 0,\n"
            "    \"skillsAvailable\": 0,\n"
            "    \"workers\": -1\n"
            "  }\n"
            "}\n");
}

TEST(JsonDocumentTest, OmitsEmptyFieldsAndKeepsEmptyUnit) {
  // Port 0 and empty detail/url go; the empty unit stays as "".
  EXPECT_EQ(encodeIndented(Service{"A", "active", "", "", 0, ""}),
            "{\n  \"name\": \"A\",\n  \"state\": \"active\",\n  \"unit\": \"\"\n}\n");
  // A negative port is not empty.
  EXPECT_NE(encodeIndented(Service{"A", "active", "", "", -1, ""}).find("\"port\": -1"),
            std::string::npos);

  PortalService p{"k", "n", "u", "iframe", "", "", "", std::vector<std::string>{}, 0, ""};
  EXPECT_EQ(encodeIndented(p),
            "{\n  \"key\": \"k\",\n  \"name\": \"n\",\n  \"url\": \"u\",\n"
            "  \"openMode\": \"iframe\"\n}\n");
  p.Match = std::vector<std::string>{"a", "b"};
  p.Role = "r";
  EXPECT_EQ(encodeIndented(p),
            "{\n  \"key\": \"k\",\n  \"name\": \"n\",\n  \"url\": \"u\",\n"
            "  \"openMode\": \"iframe\",\n  \"match\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"role\": \"r\"\n}\n");
}

TEST(JsonDocumentTest, AbsentAndEmptyLists) {
  EXPECT_EQ(encodeIndented(std::optional<std::vector<Service>>{}), "null\n");
  EXPECT_EQ(encodeIndented(std::vector<Service>{}), "[]\n");
  EXPECT_EQ(encodeIndented(PortalServicesResponse{}), "{\n  \"services\": null\n}\n");
  EXPECT_EQ(encodeIndented(PortalServicesResponse{std::vector<PortalService>{}}),
            "{\n  \"services\": []\n}\n");
  EXPECT_EQ(encodeIndented(std::map<std::string, std::string>{}), "{}\n");
}

TEST(JsonDocumentTest, SmallReplies) {
  EXPECT_EQ(encodeIndented(AuthStatusResponse{true}), "{\n  \"required\": true\n}\n");
  // Map keys come in ascending byte order.
  EXPECT_EQ(encodeIndented(std::map<std::string, std::string>{{"token", "a+b="}, {"b", "<"}}),
            "{\n  \"b\": \"\\u003c\",\n  \"token\": \"a+b=\"\n}\n");
  EXPECT_EQ(encodeErrorBody("unauthorized"), "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(encodeErrorBody("unauthorized").size(), 25u);
  EXPECT_EQ(encodeErrorBody("a<b"), "{\"error\":\"a\\u003cb\"}\n");
}

TEST(JsonWriterDeathTest, CallsThatCannotFormJsonStopTheProcess) {
  // Forked, not re-executed: under an emulator the test program cannot exec itself.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* what;
    void (*calls)(JsonWriter&);
  };
  const Case cases[] = {
      {"a close with nothing open", [](JsonWriter& w) { w.endObject(); }},
      {"a close of the other kind", [](JsonWriter& w) { w.beginArray(), w.endObject(); }},
      {"a close right after a key",
       [](JsonWriter& w) { w.beginObject(), w.key("k"), w.endObject(); }},
      {"a member without its key", [](JsonWriter& w) { w.beginObject(), w.string("v"); }},
      {"a key in an array", [](JsonWriter& w) { w.beginArray(), w.key("k"); }},
      {"a key after a key", [](JsonWriter& w) { w.beginObject(), w.key("a"), w.key("b"); }},
      {"two values in one document", [](JsonWriter& w) { w.null(), w.null(); }},
      {"a document left open", [](JsonWriter& w) { w.beginObject(), w.finish(); }},
      {"an empty document", [](JsonWriter& w) { w.finish(); }},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          JsonWriter w(true);
          c.calls(w);
        },
        "")
        << c.what;
  }
  // The same calls in a sound order are fine.
  JsonWriter w(false);
  w.beginObject();
  w.key("k");
  w.beginArray();
  w.null();
  w.endArray();
  w.endObject();
  EXPECT_EQ(w.finish(), R"({"k":[null]})");
}

}  // namespace
}  // namespace kestrelane
