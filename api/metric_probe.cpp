/*
 * Gathers five workload counters, most of them by running an outside command and reducing its text
 * to a number. A command that fails gives empty text, which counts as 0, so a failed source can't
 * be told from one that found nothing. The connected agents alone come from the service list
 * handed in, without a command.
 */
#include "metric_probe.hpp"

#include <charconv>

#include "outside.hpp"
#include "text.hpp"

namespace kestrelane {

namespace asio = boost::asio;

const std::vector<std::string> kAgentProcessNames = {"codex", "openclaw", "opencode", "gemini",
                                                     "hermes"};
const std::vector<std::string> kWorkerProcessNames = {"codex",  "openclaw", "opencode",
                                                      "gemini", "hermes",   "quillfern-core"};

const char* const kLiteLLMModelsCommand =
    "curl -fsS --max-time 1 http://127.0.0.1:4000/v1/models 2>/dev/null | python3 -c 'import "
    "json,sys; print(len(json.load(sys.stdin).get(\"data\", [])))' 2>/dev/null";
const char* const kLiteLLMConfigCommand =
    "grep -R \"^[[:space:]]*- model_name:\" \"$HOME/.local/share/kestrelane/litellm-config.yaml\" "
    "/etc/litellm*.yaml 2>/dev/null | wc -l";
const char* const kSkillDirsCommand =
    "find \"$HOME/.openclaw/workspace/skills\" \"$HOME/.codex/skills\" \"$HOME/.agents/skills\" "
    "-name SKILL.md 2>/dev/null | wc -l";

namespace {

asio::awaitable<std::int64_t> shellCount(const char* commandLine) {
  std::vector<std::string> args{"-lc", commandLine};
  const std::string output = co_await commandOutput("sh", std::move(args));
  co_return parseIntOrZero(output);
}

}  // namespace

// The whole trimmed text must be the number: "+5" gives 5, while "+-5", "12 files" and a value
// beyond 64 bits give 0.
std::int64_t parseIntOrZero(std::string_view text) {
  text = trimSpace(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes "-" but not "+"; a sign followed by another sign is not a number.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return 0;
  }
  if (text.empty()) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::int64_t countProcessLines(std::string_view listing) {
  std::int64_t count = 0;
  while (!listing.empty()) {
    const std::size_t newline = listing.find('\n');
    const std::string_view line = listing.substr(0, newline);
    // A last line without a newline leaves the listing empty, which ends the loop.
    listing = newline == std::string_view::npos ? std::string_view() : listing.substr(newline + 1);
    if (trimSpace(line).empty() || line.find("pgrep -af") != std::string_view::npos) continue;
    ++count;
  }
  return count;
}

// Two names "codex" and "gemini" become the pattern "codex|gemini". With -f, pgrep matches it
// against full command lines, so a process that merely has a name among its arguments counts too.
asio::awaitable<std::int64_t> countProcesses(const std::vector<std::string>& names) {
  std::string pattern;
  for (const std::string& name : names) {
    if (!pattern.empty()) pattern += '|';
    pattern += name;
  }
  std::vector<std::string> args{"-af", pattern};
  const std::string output = co_await commandOutput("pgrep", std::move(args));
  co_return countProcessLines(output);
}

std::int64_t countConnectedAgents(const std::vector<Service>& services) {
  std::int64_t count = 0;
  for (const Service& service : services) {
    if (service.State != "active") continue;
    const std::string name = toLowerAscii(service.Name);
    // One test for both words, so a service whose name holds both counts once.
    if (name.find("bridge") != std::string::npos || name.find("openclaw") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

asio::awaitable<std::int64_t> countLiteLLMModels() {
  const std::int64_t served = co_await shellCount(kLiteLLMModelsCommand);
  // A failed request, an unreadable answer and an empty model list all arrive here as 0, and each
  // falls through to the configuration files.
  if (served > 0) co_return served;
  co_return co_await shellCount(kLiteLLMConfigCommand);
}

asio::awaitable<std::int64_t> countSkillDirs() { co_return co_await shellCount(kSkillDirsCommand); }

// `services` is read after the first suspension, so the caller must keep the list alive until the
// probe completes. The waits add up, since each command starts only after the one before it has
// ended.
asio::awaitable<Metrics> SystemMetricProbe::Probe(const std::vector<Service>& services) {
  Metrics m;
  m.ActiveSessions = co_await countProcesses(kAgentProcessNames);
  m.ConnectedAgents = countConnectedAgents(services);
  m.ActiveModels = co_await countLiteLLMModels();
  m.SkillsAvailable = co_await countSkillDirs();
  m.Workers = co_await countProcesses(kWorkerProcessNames);
  co_return m;
}

}  // namespace kestrelane
