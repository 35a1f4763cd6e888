/*
 * Checks where the portal's service catalogue comes from and what is served when that source
 * fails. Path selection, from a variable or else a home directory, is tested apart from file
 * handling, in which a provider built on a path reads the file, normalises its entries and falls
 * back to the built-in catalogue if none survives. Files are written to a temporary directory and
 * the served entries compared as whole values, so the equality and printing functions below
 * underlie most expectations. The encoded reply is checked against the same entries.
 */
#include "portal_services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "json_writer.hpp"
#include "test_support.hpp"

namespace kestrelane {

// Sits in the namespace of PortalService, not the unnamed one, so that argument-dependent lookup
// finds it from inside std::vector's own comparison. A field missing from the tie would let two
// differing entries pass as equal, so a new field has to be added here too.
bool operator==(const PortalService& a, const PortalService& b) {
  auto fields = [](const PortalService& s) {
    // The tuple holds references, not copies; they stay valid because the lambda takes its
    // argument by reference and both entries outlive the comparison.
    return std::tie(s.Key, s.Name, s.URL, s.OpenMode, s.HealthURL, s.Description, s.Icon, s.Match,
                    s.Port, s.Role);
  };
  return fields(a) == fields(b);
}

// GoogleTest finds this by argument-dependent lookup and uses it to show entries in failure
// messages.
void PrintTo(const PortalService& s, std::ostream* os) {
  *os << "{key=" << s.Key << " name=" << s.Name << " url=" << s.URL << " openMode=" << s.OpenMode
      << " healthUrl=" << s.HealthURL << " description=" << s.Description << " icon=" << s.Icon
      << " match=";
  // A list that is absent and one that is present but empty are different values: the first prints
  // "absent", the second nothing. The quotes make blank or empty words visible.
  if (s.Match) {
    for (const std::string& word : *s.Match) *os << '"' << word << "\" ";
  } else {
    *os << "absent";
  }
  *os << " port=" << s.Port << " role=" << s.Role << '}';
}

namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
    // real path is known only after the call.
    std::string pattern = (fs::temp_directory_path() / "portal-services-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The overload that takes an error code reports a failed removal there instead of throwing,
    // which from a destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  // The name may contain directories, which are created first. Writing the same name again
  // replaces the old content, which the tests that change a file rely on.
  std::string write(const std::string& name, const std::string& content) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before the path is returned.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file.string();
  }

  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Builds an expected entry with only these four fields set; the rest keep their defaults, as they
// should for a file entry that leaves them out.
PortalService entry(std::string key, std::string name, std::string url, std::string openMode) {
  PortalService s;
  s.Key = std::move(key);
  s.Name = std::move(name);
  s.URL = std::move(url);
  s.OpenMode = std::move(openMode);
  return s;
}

TEST(NewPortalServiceProvider, ChoosesPath) {
  struct Case {
    std::string variable;
    // Null stands for an unset home directory, which the table tells apart from an empty one
    // although both must give an empty path.
    std::optional<std::string> home;
    std::string path;
  };
  const Case cases[] = {
      // The variable wins and is used unchanged, relative or not.
      {"/srv/portal.json", "/home/u", "/srv/portal.json"},
      {"conf/../portal.json", "/home/u", "conf/../portal.json"},
      // Otherwise the file under the home directory, cleaned.
      {"", "/home/u", "/home/u/.config/kestrelane/portal-services.json"},
      {"", "/home//u/./x/../", "/home/u/.config/kestrelane/portal-services.json"},
      // No home directory: no file at all.
      {"", std::nullopt, ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + " | " + c.home.value_or("(unset)"));
    EXPECT_EQ(NewPortalServiceProvider(c.variable, c.home).path(), c.path);
  }
}

using testing_support::EnvGuard;

TEST(NewPortalServiceProvider, ReadsTheEnvironment) {
  EnvGuard file("KESTRELANE_PORTAL_SERVICES_FILE");
  EnvGuard home("HOME");
  ::setenv("HOME", "/home/u", 1);
  ::setenv("KESTRELANE_PORTAL_SERVICES_FILE", "/srv/portal.json", 1);
  EXPECT_EQ(NewPortalServiceProvider().path(), "/srv/portal.json");
  // Set but empty counts as unset.
  ::setenv("KESTRELANE_PORTAL_SERVICES_FILE", "", 1);
  EXPECT_EQ(NewPortalServiceProvider().path(), "/home/u/.config/kestrelane/portal-services.json");
  ::unsetenv("HOME");
  // The variable is still set to an empty string here, so with HOME gone neither source is left.
  EXPECT_EQ(NewPortalServiceProvider().path(), "");
}

TEST(PortalServices, BuiltInEntriesAreAUsableCatalogue) {
  const std::vector<PortalService> defaults = defaultPortalServices();
  std::vector<std::string> keys;
  for (const PortalService& s : defaults) keys.push_back(s.Key);
  // Comparing the whole list fixes the order of the entries as well as their keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"litellm", "openclaw", "vault", "terminal"}));
  // Served as they are: normalisation would neither drop nor change one of them.
  EXPECT_EQ(normalizePortalServices(defaults), defaults);
  for (const PortalService& s : defaults) {
    SCOPED_TRACE(s.Key);
    // Every entry names its local service's port, the one that its health address checks.
    ASSERT_NE(s.Port, 0);
    EXPECT_NE(s.HealthURL.find(":" + std::to_string(s.Port)), std::string::npos);
    EXPECT_NE(s.URL.find(":" + std::to_string(s.Port)), std::string::npos);
    EXPECT_FALSE(s.Name.empty() || s.Description.empty() || s.Icon.empty());
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(s.Match);
    EXPECT_FALSE(s.Match->empty());
  }
}

TEST(PortalServices, BuiltInReplyOmitsOnlyTheMissingRoles) {
  // Every key appears in every entry but "role", which the last two entries lack.
  const std::string reply = encodePortalServices(builtInPortalServices(), 0);
  std::vector<std::string> entries;
  // Cuts the indented reply at each line that opens an object four spaces deep, the depth of the
  // catalogue entries. A piece runs up to the next such line, and the last one to the end of the
  // reply.
  for (std::size_t at = reply.find("\n    {"); at != std::string::npos;) {
    const std::size_t next = reply.find("\n    {", at + 1);
    entries.push_back(reply.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(entries.size(), 4u);
  const char* const keys[] = {"key",         "name", "url",   "openMode", "healthUrl",
                              "description", "icon", "match", "port"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    for (const char* key : keys) {
      EXPECT_NE(entries[i].find("\"" + std::string(key) + "\": "), std::string::npos) << key;
    }
    // The index stands for the catalogue order: the first two entries must have a role and the
    // others must not.
    EXPECT_EQ(entries[i].find("\"role\": ") != std::string::npos, i < 2);
  }
}

TEST(PortalServices, EachCallGivesListsOfItsOwn) {
  std::vector<PortalService> first = defaultPortalServices();
  // Changes both a nested list and a plain field of the returned copy. Had the copy shared either
  // with the built-in catalogue, the comparison below would see the change.
  first[0].Match->push_back("changed");
  first[1].Name = "changed";
  EXPECT_EQ(defaultPortalServices(), builtInPortalServices());
  EXPECT_EQ(&builtInPortalServices(), &builtInPortalServices());  // built once
}

TEST(PortalServices, FileContents) {
  const std::vector<PortalService> defaults = defaultPortalServices();
  struct Case {
    std::string content;
    // What the provider must return for this content, either the surviving entries in file order
    // or the whole built-in list; the two are never mixed.
    std::vector<PortalService> served;
  };
  const Case cases[] = {
      // A bare entry with only the required keys; openMode becomes "iframe".
      {R"([{"key":"k","name":"n","url":"u"}])", {entry("k", "n", "u", "iframe")}},
      // An entry without url is dropped, its neighbour kept.
      {R"({"services":[{"key":"a","name":"n"},{"key":"b","name":"n","url":"u"}]})",
       {entry("b", "n", "u", "iframe")}},
      // A null entry is dropped too.
      {R"([null,{"key":"b","name":"n","url":"u"}])", {entry("b", "n", "u", "iframe")}},
      // No entry survives: the built-in entries.
      {R"({"services":[{"name":"n","url":"u"},{"name":"m","url":"v"}]})", defaults},
      {R"([{"key":"k","name":"","url":"u"}])", defaults},
      // Nothing to choose from.
      {R"({"services":[]})", defaults},
      {R"({"services":null})", defaults},
      {R"({"version":1})", defaults},
      {"[]", defaults},
      {"null", defaults},
      {R"("text")", defaults},
      {"42", defaults},
      {"true", defaults},
      {"", defaults},
      {"{not json", defaults},
      {R"([{"key":"k","name":"n","url":"u"}] [])", defaults},
      // Only an exact "external" keeps its mode.
      {R"([{"key":"a","name":"n","url":"u","openMode":"External"},)"
       R"({"key":"b","name":"n","url":"u","openMode":"external"},)"
       R"({"key":"c","name":"n","url":"u","openMode":" external"},)"
       R"({"key":"d","name":"n","url":"u","openMode":"iframe"}])",
       {entry("a", "n", "u", "iframe"), entry("b", "n", "u", "external"),
        entry("c", "n", "u", "iframe"), entry("d", "n", "u", "iframe")}},
      // One wrongly typed field spoils the whole file.
      {R"([{"key":"a","name":"n","url":"u"},{"key":"b","name":"n","url":"u","port":"80"}])",
       defaults},
      // Other letter cases are accepted; unknown keys are ignored.
      {R"({"version":2,"Services":[{"KEY":"k","name":"n","Url":"u","extra":[1]}]})",
       {entry("k", "n", "u", "iframe")}},
      // White space counts as a value and nothing is trimmed; other fields pass through.
      {R"([{"key":" ","name":"\t","url":" u ","openMode":"external","healthUrl":" h",)"
       R"("description":"d ","icon":"i","match":[" m",""],"port":-1,"role":"r"}])",
       {{" ", "\t", " u ", "external", " h", "d ", "i", std::vector<std::string>{" m", ""}, -1,
         "r"}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The file name is the same for all cases, so each write replaces the previous content, and a
    // new provider is built on it.
    const PortalServiceProvider provider(dir.write("portal-services.json", c.content));
    EXPECT_EQ(provider.Services(), c.served);
    // The reply is encoded straight from the same entries.
    EXPECT_EQ(provider.ServicesDocument(), encodeIndented(PortalServicesResponse{c.served}));
  }
}

TEST(PortalServices, NoUsableFileGivesDefaults) {
  TempDir dir;
  // Three ways to have no file: an empty path, a name that does not exist, and a path that names a
  // directory.
  for (const std::string& path : {std::string(), dir.path() + "/missing.json", dir.path()}) {
    SCOPED_TRACE(path);
    const PortalServiceProvider provider(path);
    // Loading itself reports nothing but an empty list; the built-in entries come in only through
    // Services().
    EXPECT_TRUE(provider.loadFromFile().empty());
    EXPECT_EQ(provider.Services(), defaultPortalServices());
  }
}

TEST(PortalServices, ReadsTheFileOnEveryCall) {
  TempDir dir;
  // One provider is kept throughout while the file is replaced and then removed, so a result
  // remembered from an earlier call would fail the later expectations.
  const PortalServiceProvider provider(
      dir.write("p.json", R"([{"key":"a","name":"n","url":"u"}])"));
  EXPECT_EQ(provider.Services(), std::vector{entry("a", "n", "u", "iframe")});
  dir.write("p.json", R"([{"key":"b","name":"n","url":"u"}])");
  EXPECT_EQ(provider.Services(), std::vector{entry("b", "n", "u", "iframe")});
  std::filesystem::remove(provider.path());
  EXPECT_EQ(provider.Services(), defaultPortalServices());
}

TEST(PortalServices, VariableNamingAMissingFileHidesTheHomeFile) {
  TempDir home;
  home.write(".config/kestrelane/portal-services.json", R"([{"key":"h","name":"n","url":"u"}])");
  // Shows first that the home file is usable. The defaults expected below can then only mean that
  // the missing file named by the variable was not replaced by this one.
  EXPECT_EQ(NewPortalServiceProvider("", home.path()).Services(),
            std::vector{entry("h", "n", "u", "iframe")});
  EXPECT_EQ(NewPortalServiceProvider(home.path() + "/missing.json", home.path()).Services(),
            defaultPortalServices());
}

}  // namespace
}  // namespace kestrelane
