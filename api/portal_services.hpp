// The catalogue of web services that the console's portal offers: read afresh from a JSON file
// on every call, falling back to four built-in entries. No problem with the file is reported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types.hpp"

namespace kestrelane {

class PortalServiceProvider {
 public:
  // `path` empty means that there is no file.
  explicit PortalServiceProvider(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // The catalogue: the file's usable entries, or the built-in entries. Never empty.
  std::vector<PortalService> Services() const;

  // The reply of /portal/services: the catalogue of Services() as an indented JSON document,
  // encoded straight from the decoded entries or the built-in table. Blocks on the file: call
  // it off the event loops.
  std::string ServicesDocument() const;

  // True when the reply is surely the built-in one because there is no file: no path, or a path
  // that surely names nothing now (platform::pathSurelyMissing). Never waits on a disk or a
  // network, so an event loop may ask it on every request; false whenever that cannot be known.
  bool surelyWithoutFile() const;

  // The normalised entries of the file, or an empty list.
  std::vector<PortalService> loadFromFile() const;

 private:
  // loadFromFile, also giving the size of the file read (left alone when none was).
  std::vector<PortalService> load(std::size_t* fileSize) const;

  std::string path_;
};

// Binds the provider to KESTRELANE_PORTAL_SERVICES_FILE when it is set and not empty, else to
// $HOME/.config/kestrelane/portal-services.json, else to no file.
PortalServiceProvider NewPortalServiceProvider();

// The same choice from the value of the variable (empty when unset) and the home directory
// (std::nullopt or empty when unknown), for callers that do not read them from the environment.
PortalServiceProvider NewPortalServiceProvider(std::string_view fileVariable,
                                               const std::optional<std::string>& home);

// Drops entries without key, name or url; openMode becomes "iframe" unless exactly "external".
std::vector<PortalService> normalizePortalServices(std::vector<PortalService> services);

// A fresh list of the four built-in entries.
std::vector<PortalService> defaultPortalServices();

// The four built-in entries, built once for the whole process.
const std::vector<PortalService>& builtInPortalServices();

// The reply of /portal/services made of the built-in entries, encoded once for the whole process.
const std::string& builtInServicesDocument();

}  // namespace kestrelane
