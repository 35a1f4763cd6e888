#include "service_probe.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "command.hpp"
#include "platform.hpp"

namespace kestrelane {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kConnectLimit = std::chrono::milliseconds(300);
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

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

asio::awaitable<SystemdUnit> firstSystemdUnit(const std::vector<std::string>& units) {
  // "is-active" exits non-zero for a stopped unit, so the first pass finds running units only;
  // the second pass finds installed ones, whose state then comes from the port.
  struct Pass {
    const char* query;
    bool keepAnswer;
  };
  for (const Pass pass : {Pass{"is-active", true}, Pass{"is-enabled", false}}) {
    for (const std::string& unit : units) {
      for (const bool user : {false, true}) {
        std::vector<std::string> args;
        if (user) args.emplace_back("--user");
        args.emplace_back(pass.query);
        args.push_back(unit);
        std::string answer = co_await commandState("systemctl", std::move(args));
        if (answerCounts(answer)) {
          co_return SystemdUnit{unit, pass.keepAnswer ? std::move(answer) : std::string()};
        }
      }
    }
  }
  co_return SystemdUnit{};
}

std::string probeDetail(std::string_view unit, bool portOpen) {
  if (!portOpen) return "systemd";
  return unit.empty() ? "port open" : "systemd + port open";
}

std::string portAddress(std::string_view host, std::int64_t port) {
  std::string address;
  if (host.find(':') != std::string_view::npos) {
    address = "[" + std::string(host) + "]";
  } else {
    address = std::string(host);
  }
  return address + ":" + std::to_string(port);
}

std::optional<tcp::endpoint> parseEndpoint(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 literal must be bracketed
  }
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

asio::awaitable<bool> isPortOpen(std::string host, std::int64_t port) {
  const auto endpoint = parseEndpoint(portAddress(host, port));
  if (!endpoint) co_return false;
  auto executor = co_await asio::this_coro::executor;
  // Opened by hand so that the descriptor is close-on-exec from the start.
  const int fd = platform::openStreamSocket(endpoint->protocol().family());
  if (fd < 0) co_return false;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(endpoint->protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return false;
  }
  asio::steady_timer timer(executor, kConnectLimit);
  auto outcome =
      co_await (socket.async_connect(*endpoint, kUseTuple) || timer.async_wait(kUseTuple));
  bool open = false;
  if (outcome.index() == 0) {
    auto [connectError] = std::get<0>(outcome);
    open = !connectError;
  }
  socket.close(ec);
  co_return open;
}

asio::awaitable<std::vector<Service>> SystemServiceProbe::Probe() {
  std::vector<Service> result;
  result.reserve(services_.size());
  for (const serviceProbeConfig& entry : services_) {
    SystemdUnit found = co_await firstSystemdUnit(entry.Units);
    const bool portOpen = entry.Port > 0 && co_await isPortOpen("127.0.0.1", entry.Port);
    std::string state = !found.state.empty() ? found.state : portOpen ? "active" : "inactive";
    result.push_back(Service{entry.Name, std::move(state), found.unit,
                             probeDetail(found.unit, portOpen), entry.Port, entry.URL});
  }
  co_return result;
}

}  // namespace kestrelane
