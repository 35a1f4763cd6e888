// The metric probe: the five workload counters, from process searches, the model gateway, its
// configuration files, the skills directories and the services just probed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace kestrelane {

// Process names of the agents, and of all workers (the agents plus the core worker).
extern const std::vector<std::string> kAgentProcessNames;
extern const std::vector<std::string> kWorkerProcessNames;

// The shell lines behind the gateway and skills counters; "sh -lc" runs each.
extern const char* const kLiteLLMModelsCommand;
extern const char* const kLiteLLMConfigCommand;
extern const char* const kSkillDirsCommand;

class SystemMetricProbe final : public MetricProbe {
 public:
  // Runs the counters one after another; never fails.
  boost::asio::awaitable<Metrics> Probe(const std::vector<Service>& services) override;
};

// Runs "pgrep -af NAME|NAME|..." and counts its listing.
boost::asio::awaitable<std::int64_t> countProcesses(const std::vector<std::string>& names);

// Lines of a pgrep listing that are not blank and do not list a "pgrep -af" search itself.
std::int64_t countProcessLines(std::string_view listing);

// Services in state exactly "active" whose lower-cased name holds "bridge" or "openclaw".
std::int64_t countConnectedAgents(const std::vector<Service>& services);

// Models served by the gateway; failing that, model entries in its configuration files.
boost::asio::awaitable<std::int64_t> countLiteLLMModels();

// Entries named SKILL.md below the three skills directories.
boost::asio::awaitable<std::int64_t> countSkillDirs();

// A trimmed base-10 integer with an optional sign within signed 64 bits; anything else is 0.
std::int64_t parseIntOrZero(std::string_view text);

}  // namespace kestrelane
