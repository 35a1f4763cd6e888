#include "service_probe.hpp"

#include "outside.hpp"

namespace kestrelane {

namespace asio = boost::asio;

namespace {

bool answerCounts(const std::string& answer) { return !answer.empty() && answer != "unknown"; }

}  // namespace

std::unique_ptr<SystemServiceProbe> NewServiceProbe() {
  return std::make_unique<SystemServiceProbe>(std::vector<serviceProbeConfig>{
      {"Kestrelane Console", {"kestrelane-console.service"}, 17000, "http://127.0.0.1:17000"},
      {"OpenClaw Gateway",
       {"kestrelane-openclaw.service", "openclaw-gateway.service"},
       18789,
       "http://127.0.0.1:18789/channels"},
      {"Quillfern Bridge",
       {"kestrelane-bridge.service", "quillfern-bridge.service"},
       8787,
       "http://127.0.0.1:8787/api/ping"},
      {"AI Gateway Manager",
       {"kestrelane-litellm.service", "litellm-proxy.service"},
       4000,
       "http://127.0.0.1:4000/ui"},
      {"Vault", {"kestrelane-vault.service", "vault.service"}, 8200, "http://127.0.0.1:8200/ui/"},
      {"Terminal", {"kestrelane-ttyd.service", "ttyd.service"}, 7681, "http://127.0.0.1:7681"},
  });
}

namespace {

// The queries of the two passes, in order: for each pass, for each unit, system then user level.
std::vector<std::vector<std::string>> systemdQueries(const std::vector<std::string>& units) {
  const char* const passes[] = {"is-active", "is-enabled"};
  std::vector<std::vector<std::string>> queries;
  queries.reserve(units.size() * 4);
  for (const char* query : passes) {
    for (const std::string& unit : units) {
      queries.push_back({query, unit});
      queries.push_back({"--user", query, unit});
    }
  }
  return queries;
}

// The unit whose query answered first, with the answer kept from the first pass only.
SystemdUnit unitOfAnswer(const std::vector<std::string>& units, CountingState found) {
  if (found.index >= units.size() * 4) return SystemdUnit{};
  const std::string& unit = units[(found.index / 2) % units.size()];
  const bool activePass = found.index < units.size() * 2;
  return SystemdUnit{unit, activePass ? std::move(found.answer) : std::string()};
}

}  // namespace

asio::awaitable<SystemdUnit> firstSystemdUnit(const std::vector<std::string>& units) {
  // "is-active" exits non-zero for a stopped unit, so the first pass finds running units only;
  // the second pass finds installed ones, whose state then comes from the port.
  if (units.empty()) co_return SystemdUnit{};
  // One chain: the queries run one after another on one runner thread, up to the first answer
  // that counts, instead of a trip from the event loop to a runner and back for each.
  CountingState found =
      co_await firstCountingState("systemctl", systemdQueries(units), answerCounts);
  co_return unitOfAnswer(units, std::move(found));
}

std::string probeDetail(std::string_view unit, bool portOpen) {
  if (!portOpen) return "systemd";
  return unit.empty() ? "port open" : "systemd + port open";
}

asio::awaitable<std::vector<Service>> SystemServiceProbe::Probe() {
  std::vector<Service> result;
  result.reserve(services_.size());
  for (const serviceProbeConfig& entry : services_) {
    // The unit's queries and then its port, as firstSystemdUnit and isPortOpen would, in one
    // run on a runner thread: the event loop neither waits between them nor connects itself.
    UnitProbe probed = co_await probeUnitAndPort("systemctl", systemdQueries(entry.Units),
                                                 answerCounts, "127.0.0.1", entry.Port);
    SystemdUnit found = unitOfAnswer(entry.Units, std::move(probed.state));
    const bool portOpen = probed.portOpen;
    std::string state = !found.state.empty() ? found.state : portOpen ? "active" : "inactive";
    result.push_back(Service{entry.Name, std::move(state), found.unit,
                             probeDetail(found.unit, portOpen), entry.Port, entry.URL});
  }
  co_return result;
}

}  // namespace kestrelane
