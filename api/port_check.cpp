#include "port_check.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "asio_tokens.hpp"
#include "platform.hpp"
#include "unique_fd.hpp"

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

namespace {

enum class Connect { open, closed, pending };

// Starts a connection on the non-blocking socket `fd`. On the loopback the kernel answers the
// handshake within the connect call itself, accepted or refused, so a poll that does not wait
// mostly finds the outcome there already; only a slower answer is waited for, under the limit.
Connect startConnect(int fd, const tcp::endpoint& endpoint) {
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    return Connect::open;
  }
  if (errno != EINPROGRESS && errno != EINTR) return Connect::closed;
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1) return Connect::pending;
  return connectionError(fd) == 0 ? Connect::open : Connect::closed;
}

// A connection attempt to host:port begun on a socket of its own, opened by hand so that it is
// close-on-exec from the start.
struct Attempt {
  Connect state = Connect::closed;
  Fd fd{-1};
  tcp::endpoint endpoint;
};

Attempt beginConnect(const std::string& host, std::int64_t port) {
  const auto endpoint = parseEndpoint(portAddress(host, port));
  if (!endpoint) return Attempt{};
  Fd fd(platform::openStreamSocket(endpoint->protocol().family()));
  if (fd.get() < 0) return Attempt{};
  const Connect state = startConnect(fd.get(), *endpoint);
  return Attempt{state, std::move(fd), *endpoint};
}

}  // namespace

bool portOpenWithin(const std::string& host, std::int64_t port) {
  const Attempt attempt = beginConnect(host, port);
  if (attempt.state != Connect::pending) return attempt.state == Connect::open;
  const Fd& fd = attempt.fd;
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd.get(), POLLOUT, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    return connectionError(fd.get()) == 0;
  }
}

int connectionError(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

asio::awaitable<bool> isPortOpen(std::string host, std::int64_t port) {
  Attempt attempt = beginConnect(host, port);
  if (attempt.state != Connect::pending) co_return attempt.state == Connect::open;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(attempt.endpoint.protocol(), attempt.fd.get(), ec);
  if (ec) co_return false;
  attempt.fd.release();  // the socket owns it now
  asio::steady_timer timer(executor, kConnectLimit);
  // The socket turns writable once the handshake has ended either way; its error tells which.
  auto outcome = co_await (socket.async_wait(tcp::socket::wait_write, kUseTuple) ||
                           timer.async_wait(kUseTuple));
  bool open = false;
  if (outcome.index() == 0) {
    auto [waitError] = std::get<0>(outcome);
    open = !waitError && connectionError(socket.native_handle()) == 0;
  }
  socket.close(ec);
  co_return open;
}
}  // namespace kestrelane
