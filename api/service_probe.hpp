// The service probe: for each of six local services, which systemd unit answers and whether its
// TCP port on the loopback address accepts a connection. Every call asks afresh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace kestrelane {

// One entry of the probe table.
struct serviceProbeConfig {
  std::string Name;
  std::vector<std::string> Units;  // tried in order
  std::int64_t Port = 0;           // 0 or less: no port check
  std::string URL;
};

class SystemServiceProbe final : public ServiceProbe {
 public:
  explicit SystemServiceProbe(std::vector<serviceProbeConfig> services)
      : services_(std::move(services)) {}

  // One Service per table entry, in table order; the entries are probed one after another.
  boost::asio::awaitable<std::vector<Service>> Probe() override;

  const std::vector<serviceProbeConfig>& services() const { return services_; }

 private:
  std::vector<serviceProbeConfig> services_;
};

// The probe with the fixed table of six services.
std::unique_ptr<SystemServiceProbe> NewServiceProbe();

struct SystemdUnit {
  std::string unit;   // the unit that answered, or empty
  std::string state;  // its "is-active" answer; empty when found by "is-enabled" or not at all
};

// Two passes over the units: "is-active" at system then user level for each unit, then
// "is-enabled" likewise. An answer counts when it is not empty and not exactly "unknown".
boost::asio::awaitable<SystemdUnit> firstSystemdUnit(const std::vector<std::string>& units);

// "systemd + port open", "port open" or "systemd".
std::string probeDetail(std::string_view unit, bool portOpen);

}  // namespace kestrelane
