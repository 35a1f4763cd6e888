#include "json_decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelane {
namespace {

// A compact text of a decoded catalogue: only the fields that are set, text quoted byte for byte,
// "absent" for a list that was never set and "fail" for a failed decode.
std::string describe(const PortalService& s) {
  std::string out;
  auto add = [&](std::string_view name, const std::string& value) {
    out += out.empty() ? "" : " ";
    out += name;
    out += '=';
    out += value;
  };
  auto text = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) add(name, '"' + value + '"');
  };
  text("key", s.Key);
  text("name", s.Name);
  text("url", s.URL);
  text("openMode", s.OpenMode);
  text("healthUrl", s.HealthURL);
  text("description", s.Description);
  text("icon", s.Icon);
  if (s.Match) {
    std::string words;
    for (const std::string& word : *s.Match) {
      words += words.empty() ? "\"" : ",\"";
      words += word;
      words += '"';
    }
    add("match", '[' + words + ']');
  }
  if (s.Port != 0) add("port", std::to_string(s.Port));
  text("role", s.Role);
  return '{' + out + '}';
}

std::string describe(const std::optional<std::vector<PortalService>>& services) {
  if (!services) return "absent";
  std::string out = "[";
  for (const PortalService& s : *services) {
    if (out.size() > 1) out += ',';
    out += describe(s);
  }
  return out + ']';
}

std::string decodeWrapped(std::string_view text) {
  std::optional<PortalServicesResponse> response = decodePortalServicesWrapped(text);
  return response ? describe(response->Services) : "fail";
}

std::string decodeBare(std::string_view text) {
  std::optional<std::optional<std::vector<PortalService>>> services =
      decodePortalServicesBare(text);
  return services ? describe(*services) : "fail";
}

// `depth` nested arrays.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct CatalogueCase {
  std::string text;
  std::string wrapped;  // describe() of the wrapped decode
  std::string bare;     // describe() of the bare decode
};

const CatalogueCase kCatalogueCases[] = {
    // The two shapes, each refused by the other's decoder.
    {R"({"services":[{"key":"a","name":"n","url":"u"}]})", R"([{key="a" name="n" url="u"}])",
     "fail"},
    {R"([{"key":"a","name":"n","url":"u"}])", "fail", R"([{key="a" name="n" url="u"}])"},
    // Every key lands in its own field.
    {R"([{"key":"k","name":"n","url":"u","openMode":"o","healthUrl":"h","description":"d",)"
     R"("icon":"i","match":["m1","m2"],"port":4000,"role":"r"}])",
     "fail",
     R"([{key="k" name="n" url="u" openMode="o" healthUrl="h" description="d" icon="i" )"
     R"(match=["m1","m2"] port=4000 role="r"}])"},
    // Keys in other letter cases.
    {R"({"Services":[{"KEY":"k","Url":"u","OPENMODE":"o","healthURL":"h"}]})",
     R"([{key="k" url="u" openMode="o" healthUrl="h"}])", "fail"},
    // Escaped keys and strings arrive in parts and are decoded.
    {R"([{"k\u0065y":"a\nb\"\u00e9"}])", "fail", "[{key=\"a\nb\"\xc3\xa9\"}]"},
    // The last occurrence wins, whichever spelling it uses.
    {R"([{"key":"a","KEY":"b"}])", "fail", R"([{key="b"}])"},
    {R"([{"KEY":"b","key":"a"}])", "fail", R"([{key="a"}])"},
    // A repeated list replaces the earlier one rather than extending it; a later null empties.
    {R"([{"match":["x","y"],"match":["z"]}])", "fail", R"([{match=["z"]}])"},
    {R"([{"match":["x"],"match":null,"port":1,"port":null}])", "fail", "[{}]"},
    {R"({"services":[{"key":"a"},{"key":"b"}],"services":[{"key":"c"}]})", R"([{key="c"}])",
     "fail"},
    {R"({"services":[{"key":"a"}],"services":null})", "absent", "fail"},
    // Unknown keys are ignored at every level, even with values no field would take.
    {R"({"version":2,"services":[{"key":"a","extra":{"port":"x","match":[1,{"k":null}]}}],)"
     R"("meta":[true,1.5,"s",null,-1e999]})",
     R"([{key="a"}])", "fail"},
    {R"([{"ports":"x","key ":5,"services":{}}])", "fail", "[{}]"},
    // After a skipped value, however it nests, the next keys land in their fields again.
    {R"([{"x":{"a":[{"b":1}],"c":{}},"key":"k","y":[[],{}],"name":"n","z":[1,[2]],"url":"u"}])",
     "fail", R"([{key="k" name="n" url="u"}])"},
    // A string gathered from parts leaves nothing behind for the next one.
    {R"([{"key":"a\tb","name":"c","match":["x\ty","z"]}])", "fail",
     "[{key=\"a\tb\" name=\"c\" match=[\"x\ty\",\"z\"]}]"},
    // Skipped values must still be well-formed.
    {R"({"services":[],"x":[1,]})", "fail", "fail"},
    {R"([{"x":tru}])", "fail", "fail"},
    // Null leaves every field empty; a null entry is an empty entry.
    {R"([{"key":null,"name":null,"url":null,"openMode":null,"healthUrl":null,)"
     R"("description":null,"icon":null,"match":null,"port":null,"role":null}])",
     "fail", "[{}]"},
    {R"([null,{"key":"a"}])", "fail", R"([{},{key="a"}])"},
    // Null inside "match" is an empty word, as null is elsewhere.
    {R"([{"match":["a",null]}])", "fail", R"([{match=["a",""]}])"},
    // Top-level null and empty containers.
    {"null", "absent", "absent"},
    {"{}", "absent", "fail"},
    {R"({"services":[]})", "[]", "fail"},
    {"[]", "fail", "[]"},
    // The ends of the signed 64-bit range are integers.
    {R"([{"port":9223372036854775807},{"port":-9223372036854775808}])", "fail",
     "[{port=9223372036854775807},{port=-9223372036854775808}]"},
    // Wrong types for "port": text, booleans, fractions, exponents, out of range, containers.
    {R"([{"key":"a","port":"4000"}])", "fail", "fail"},
    {R"({"services":[{"key":"a","port":true}]})", "fail", "fail"},
    {R"([{"port":false}])", "fail", "fail"},
    {R"([{"port":4000.0}])", "fail", "fail"},
    {R"([{"port":4e3}])", "fail", "fail"},
    {R"([{"port":9223372036854775808}])", "fail", "fail"},
    {R"([{"port":-9223372036854775809}])", "fail", "fail"},
    {R"([{"port":18446744073709551616}])", "fail", "fail"},
    {R"([{"port":[4000]}])", "fail", "fail"},
    // Wrong types for "match": a single text, a number, an object, non-text elements.
    {R"({"services":[{"key":"a","match":"x"}]})", "fail", "fail"},
    {R"([{"match":5}])", "fail", "fail"},
    {R"([{"match":{}}])", "fail", "fail"},
    {R"([{"match":["a",1]}])", "fail", "fail"},
    {R"([{"match":[true]}])", "fail", "fail"},
    {R"([{"match":[["a"]]}])", "fail", "fail"},
    {R"([{"match":[{}]}])", "fail", "fail"},
    // Wrong types for text fields.
    {R"({"services":[{"key":5}]})", "fail", "fail"},
    {R"([{"name":true}])", "fail", "fail"},
    {R"([{"url":{}}])", "fail", "fail"},
    {R"([{"openMode":[]}])", "fail", "fail"},
    {R"([{"role":1.5}])", "fail", "fail"},
    // Entry-list elements that are neither objects nor null.
    {R"({"services":[{"key":"a"},5]})", "fail", "fail"},
    {R"([{"key":"a"},"b"])", "fail", "fail"},
    {R"([true])", "fail", "fail"},
    {R"([[]])", "fail", "fail"},
    // "services" that is not a list.
    {R"({"services":"x"})", "fail", "fail"},
    {R"({"services":{}})", "fail", "fail"},
    {R"({"services":5})", "fail", "fail"},
    // Top-level scalars.
    {R"("x")", "fail", "fail"},
    {"5", "fail", "fail"},
    {"true", "fail", "fail"},
    // JSON white space around the value is allowed; anything else after it is not.
    {" \t\r\n[] \t\r\n", "fail", "[]"},
    {" \n{} ", "absent", "fail"},
    {"[] x", "fail", "fail"},
    {"{} {}", "fail", "fail"},
    {"null,", "fail", "fail"},
    {"[]\f", "fail", "fail"},
    // Empty, blank and unfinished text.
    {"", "fail", "fail"},
    {" \n", "fail", "fail"},
    {R"([{"key":"a")", "fail", "fail"},
    // No comments and no trailing commas.
    {"/* c */ []", "fail", "fail"},
    {"[] // c", "fail", "fail"},
    {R"([{"key":"a",}])", "fail", "fail"},
    {"[null,]", "fail", "fail"},
    // Bytes that are not UTF-8 pass through, in values and in (unknown) keys.
    {"[{\"key\":\"\xff\xfe\",\"\xc3\":1}]", "fail", "[{key=\"\xff\xfe\"}]"},
    // An escaped surrogate without its pair is well-formed JSON and decodes as U+FFFD, as
    // decoders that accept it do; a pair is the character it encodes. Everywhere: in values, in
    // list words, in keys that match a field and in keys that are ignored.
    {R"([{"key":"\ud800","name":"\udc00x","url":"a\uDBFF"}])", "fail",
     "[{key=\"\xef\xbf\xbd\" name=\"\xef\xbf\xbdx\" url=\"a\xef\xbf\xbd\"}]"},
    {R"([{"key":"\ud800\udc00","name":"\ud800\ud800\udc00","url":"\udc00\ud800"}])", "fail",
     "[{key=\"\xf0\x90\x80\x80\" name=\"\xef\xbf\xbd\xf0\x90\x80\x80\" "
     "url=\"\xef\xbf\xbd\xef\xbf\xbd\"}]"},
    {R"([{"match":["\ud800\n","\udfff"],"\udc00":1,"ke\ud800y":"x"}])", "fail",
     "[{match=[\"\xef\xbf\xbd\n\",\"\xef\xbf\xbd\"]}]"},
    {R"({"services":[{"key":"\ud83d\ude00","x\udc00":[]}]})", "[{key=\"\xf0\x9f\x98\x80\"}]",
     "fail"},
    // An escaped backslash before "ud800" is no escape of a surrogate.
    {R"([{"key":"\\ud800"}])", "fail", R"([{key="\ud800"}])"},
    // Malformed escapes stay malformed.
    {R"([{"key":"\ud80"}])", "fail", "fail"},
    {R"([{"key":"\ud800\u12"}])", "fail", "fail"},
    // Unknown keys are ignored however deep their values nest, up to 10,000 levels in all; one
    // level more fails, and so does far more.
    {"[{\"x\":" + nested(9'998) + "}]", "fail", "[{}]"},
    {"[{\"x\":" + nested(9'999) + "}]", "fail", "fail"},
    {"{\"x\":" + nested(9'999) + R"(,"services":[{"key":"a","name":"n","url":"u"}]})",
     R"([{key="a" name="n" url="u"}])", "fail"},
    {nested(1'000'000), "fail", "fail"},
};

TEST(DecodePortalServices, BothShapes) {
  for (const CatalogueCase& c : kCatalogueCases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    EXPECT_EQ(decodeWrapped(c.text), c.wrapped);
    EXPECT_EQ(decodeBare(c.text), c.bare);
  }
}

struct ResetCase {
  std::string body;
  bool truncated;
  std::optional<std::string> token;  // std::nullopt: the decode fails
};

const ResetCase kResetCases[] = {
    {R"({"currentToken":"abc"})", false, "abc"},
    // Other letter cases of the key.
    {R"({"CurrentToken":"abc"})", false, "abc"},
    {R"({"currenttoken":"abc"})", false, "abc"},
    // Leading white space is allowed; the token is kept exactly, spaces included.
    {" \r\n\t{\"currentToken\":\" a b \"}", false, " a b "},
    // Absent or null token, or a top-level null: an empty token.
    {"{}", false, ""},
    {R"({"currentToken":null})", false, ""},
    {"null", false, ""},
    // The last occurrence wins.
    {R"({"currentToken":"a","CURRENTTOKEN":"b"})", false, "b"},
    {R"({"currentToken":"a","currentToken":null})", false, ""},
    // Other keys are ignored, but must be well-formed.
    {R"({"user":{"currentToken":5,"x":[1,null]},"currentToken":"a"})", false, "a"},
    {R"({"currentToken":"a","x":[1,]})", false, std::nullopt},
    // Nothing after the first value is looked at.
    {R"({"currentToken":"a"} trailing {)", false, "a"},
    {R"({"currentToken":"a"}{"currentToken":"b"})", false, "a"},
    {"null]", false, ""},
    // A token that is not text.
    {R"({"currentToken":5})", false, std::nullopt},
    {R"({"currentToken":true})", false, std::nullopt},
    {R"({"currentToken":["a"]})", false, std::nullopt},
    {R"({"currentToken":{}})", false, std::nullopt},
    // A top-level value that is not an object.
    {R"(["a"])", false, std::nullopt},
    {R"("a")", false, std::nullopt},
    {"5", false, std::nullopt},
    {"false", false, std::nullopt},
    // Empty, blank, malformed or unfinished bodies.
    {"", false, std::nullopt},
    {"  ", false, std::nullopt},
    {"{currentToken:\"a\"}", false, std::nullopt},
    {R"({"currentToken":"a",})", false, std::nullopt},
    {R"({"currentToken":"a")", false, std::nullopt},
    // A truncated body counts when its first value ends within the prefix.
    {R"({"currentToken":"a"} )", true, "a"},
    {R"({"currentToken":"a"}xx)", true, "a"},
    {R"({"currentToken":"a")", true, std::nullopt},
    {R"({"currentToken":"a)", true, std::nullopt},
    {"  ", true, std::nullopt},
    // Bytes that are not UTF-8 pass through.
    {"{\"currentToken\":\"\xc3\x28\x80\"}", false, "\xc3\x28\x80"},
    // An escaped surrogate without its pair decodes as U+FFFD, under any key.
    {R"({"currentToken":"a\ud800"})", false, "a\xef\xbf\xbd"},
    {R"({"currentToken":"\udc00","\ud800":"\udbff"})", false, "\xef\xbf\xbd"},
    {R"({"currentToken":"\ud800\udc00"})", false, "\xf0\x90\x80\x80"},
    {R"({"currentToken":"a"} "\ud800)", false, "a"},
    // Deep under an unknown key: ignored up to 10,000 levels in all.
    {"{\"x\":" + nested(9'999) + ",\"currentToken\":\"a\"}", false, "a"},
    {"{\"x\":" + nested(10'000) + ",\"currentToken\":\"a\"}", false, std::nullopt},
};

TEST(DecodeResetAuthRequest, Bodies) {
  for (const ResetCase& c : kResetCases) {
    SCOPED_TRACE(c.body.substr(0, 200) + (c.truncated ? " (truncated)" : ""));
    std::optional<ResetAuthRequest> request = decodeResetAuthRequest(c.body, c.truncated);
    ASSERT_EQ(request.has_value(), c.token.has_value());
    if (request) {
      EXPECT_EQ(request->CurrentToken, *c.token);
    }
  }
}

}  // namespace
}  // namespace kestrelane
