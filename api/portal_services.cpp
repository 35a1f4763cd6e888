#include "portal_services.hpp"

#include <cstdlib>

#include "files.hpp"
#include "json_decode.hpp"
#include "json_writer.hpp"
#include "paths.hpp"
#include "platform.hpp"

namespace kestrelane {

namespace {

// From this size on, a catalogue file's decoded entries are worth handing back at once.
constexpr std::size_t kLargeFile = 1 << 20;

}  // namespace

PortalServiceProvider NewPortalServiceProvider() {
  const char* file = std::getenv("KESTRELANE_PORTAL_SERVICES_FILE");
  return NewPortalServiceProvider(file == nullptr ? "" : file, homeDirectory());
}

PortalServiceProvider NewPortalServiceProvider(std::string_view fileVariable,
                                               const std::optional<std::string>& home) {
  // A path from the variable is the operator's own and is used as given, not cleaned.
  if (!fileVariable.empty()) return PortalServiceProvider(std::string(fileVariable));
  if (home && !home->empty()) {
    return PortalServiceProvider(
        joinPath({*home, ".config", "kestrelane", "portal-services.json"}));
  }
  return PortalServiceProvider("");
}

std::vector<PortalService> PortalServiceProvider::Services() const {
  std::vector<PortalService> services = loadFromFile();
  if (services.empty()) return defaultPortalServices();
  return services;
}

std::string PortalServiceProvider::ServicesDocument() const {
  std::size_t fileSize = 0;
  std::string document;
  {
    const std::vector<PortalService> services = load(&fileSize);
    // The built-in entries never change, so neither does their encoding: it is made once. The
    // file is still looked at on every call, above.
    if (services.empty()) return builtInServicesDocument();
    // The reply is about the size of the file it came from.
    document = encodePortalServices(services, fileSize + fileSize / 4 + 2048);
  }
  // A large file's decoded entries, freed just now, would otherwise stay with this thread for
  // good; the reply may meanwhile be held for as long as its client takes to read it.
  if (fileSize >= kLargeFile) platform::releaseFreedMemory();
  return document;
}

bool PortalServiceProvider::surelyWithoutFile() const {
  return path_.empty() || platform::pathSurelyMissing(path_);
}

std::vector<PortalService> PortalServiceProvider::loadFromFile() const { return load(nullptr); }

std::vector<PortalService> PortalServiceProvider::load(std::size_t* fileSize) const {
  if (path_.empty()) return {};
  // Read on every call so that an edit of the file shows in the next request.
  const std::optional<std::string> text = readWholeFile(path_);
  if (!text) return {};
  if (fileSize != nullptr) *fileSize = text->size();
  // A saved reply of /portal/services is a valid file, so the wrapped shape comes first. Once it
  // gives entries the file is settled, even when none of them survives normalisation.
  std::optional<PortalServicesResponse> wrapped = decodePortalServicesWrapped(*text);
  if (wrapped && wrapped->Services && !wrapped->Services->empty()) {
    return normalizePortalServices(std::move(*wrapped->Services));
  }
  std::optional<std::optional<std::vector<PortalService>>> bare = decodePortalServicesBare(*text);
  if (bare && *bare && !(*bare)->empty()) return normalizePortalServices(std::move(**bare));
  return {};
}

std::vector<PortalService> normalizePortalServices(std::vector<PortalService> services) {
  std::erase_if(services, [](const PortalService& s) {
    return s.Key.empty() || s.Name.empty() || s.URL.empty();
  });
  // The portal opens an entry in one of two ways; anything but an exact "external" opens inside it.
  for (PortalService& s : services) {
    if (s.OpenMode != "external") s.OpenMode = "iframe";
  }
  return services;
}

std::vector<PortalService> defaultPortalServices() { return builtInPortalServices(); }

const std::string& builtInServicesDocument() {
  static const std::string document = encodePortalServices(builtInPortalServices(), 2048);
  return document;
}

const std::vector<PortalService>& builtInPortalServices() {
  static const std::vector<PortalService> table = {
      {
          .Key = "litellm",
          .Name = "AI Gateway Manager",
          .URL = "http://localhost:4000/ui",
          .OpenMode = "iframe",
          .HealthURL = "http://127.0.0.1:4000/ui",
          .Description = "Model routing and provider administration.",
          .Icon = "chart",
          .Match = std::vector<std::string>{"litellm", "lite"},
          .Port = 4000,
          .Role = "model-router",
      },
      {
          .Key = "openclaw",
          .Name = "OpenClaw",
          .URL = "http://127.0.0.1:18789/channels",
          .OpenMode = "external",
          .HealthURL = "http://127.0.0.1:18789/channels",
          .Description = "Gateway dashboard.",
          .Icon = "claw",
          .Match = std::vector<std::string>{"openclaw", "gateway"},
          .Port = 18789,
          .Role = "gateway",
      },
      {
          .Key = "vault",
          .Name = "Vault Server",
          .URL = "http://127.0.0.1:8200/ui",
          .OpenMode = "external",
          .HealthURL = "http://127.0.0.1:8200/ui",
          .Description = "Vault UI.",
          .Icon = "shield",
          .Match = std::vector<std::string>{"vault"},
          .Port = 8200,
          .Role = "",
      },
      {
          .Key = "terminal",
          .Name = "Terminal",
          .URL = "http://127.0.0.1:7681",
          .OpenMode = "iframe",
          .HealthURL = "http://127.0.0.1:7681",
          .Description = "Local ttyd terminal.",
          .Icon = "terminal",
          .Match = std::vector<std::string>{"ttyd", "terminal"},
          .Port = 7681,
          .Role = "",
      },
  };
  return table;
}

}  // namespace kestrelane
