// Records and probe interfaces shared by the server, the probes and the catalogue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrelane {

// One probed local service, as listed by /services and embedded in /health.
struct Service {
  std::string Name;
  std::string State;
  std::string Unit;
  std::string Detail;
  std::int64_t Port = 0;
  std::string URL;
};

// The five workload counters of the health report.
struct Metrics {
  std::int64_t ActiveSessions = 0;
  std::int64_t ConnectedAgents = 0;
  std::int64_t ActiveModels = 0;
  std::int64_t SkillsAvailable = 0;
  std::int64_t Workers = 0;
};

// Body of /health.
struct HealthResponse {
  std::string Status;
  std::string Arch;
  std::string OS;
  std::int64_t CPU = 0;
  std::string Memory;
  std::string Disk;
  std::vector<Service> Services;
  ::kestrelane::Metrics Metrics;
};

// One entry of the portal catalogue. `Match` is absent when the source never set it.
struct PortalService {
  std::string Key;
  std::string Name;
  std::string URL;
  std::string OpenMode;
  std::string HealthURL;
  std::string Description;
  std::string Icon;
  std::optional<std::vector<std::string>> Match;
  std::int64_t Port = 0;
  std::string Role;
};

// Body of /portal/services and the wrapped shape of the catalogue file.
struct PortalServicesResponse {
  std::optional<std::vector<PortalService>> Services;
};

// Body of /auth/status.
struct AuthStatusResponse {
  bool Required = false;
};

// Body of a POST to /auth/reset.
struct ResetAuthRequest {
  std::string CurrentToken;
};

// Asks the system which of the local services run. Implementations keep no state between calls.
class ServiceProbe {
 public:
  virtual ~ServiceProbe() = default;
  virtual boost::asio::awaitable<std::vector<Service>> Probe() = 0;
};

// Computes the workload counters from a list of probed services.
class MetricProbe {
 public:
  virtual ~MetricProbe() = default;
  virtual boost::asio::awaitable<Metrics> Probe(const std::vector<Service>& services) = 0;
};

}  // namespace kestrelane
