#include "port_check.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "asio_tokens.hpp"
#include "platform.hpp"

namespace kestrelane {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kConnectLimit = std::chrono::milliseconds(300);

}  // namespace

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
}  // namespace kestrelane
