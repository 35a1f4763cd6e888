#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "asio_tokens.hpp"
#include "http_connection.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "unique_fd.hpp"
#include "worker_threads.hpp"

namespace kestrelane {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// What the accept loop does after accept failed with `err`.
enum class AfterAcceptError {
  again,  // the failure was one connection's, which is gone: accept the next at once
  pause,  // may pass, but not at once (out of descriptors or memory): wait, then try again
  stop,   // serving ends for good
};

AfterAcceptError afterAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    // Linux hands a connection's pending network error to accept(2), whose manual says to
    // retry at once, as for EAGAIN.
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
#ifdef ENONET
    case ENONET:
#endif
      return AfterAcceptError::again;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
    case EPERM:
      return AfterAcceptError::pause;
    default:
      return AfterAcceptError::stop;
  }
}

std::string peerText(const sockaddr_in& peer) {
  char host[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Accepts connections and deals them out to the event loops in turn. Gives the failure that
// ended accepting for good.
asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, const std::string& address,
                                        std::vector<std::unique_ptr<asio::io_context>>& loops,
                                        std::shared_ptr<const Handler> handler) {
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
    if (ec) co_return "accept tcp " + address + ": " + ec.message();
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      // Close-on-exec and non-blocking from the start: no child ever inherits it.
      const int fd = platform::acceptConnection(acceptor.native_handle(),
                                                reinterpret_cast<sockaddr*>(&peer), &len);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        const AfterAcceptError then = afterAcceptError(err);
        if (then == AfterAcceptError::again) continue;
        const std::string failure =
            "accept tcp " + address + ": " + platform::kAcceptCall + ": " + errnoText(err);
        if (then == AfterAcceptError::stop) co_return failure;
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        logLine("accepting paused for " + std::to_string(delay.count()) + " ms: " + failure);
        backoff.expires_after(delay);
        co_await backoff.async_wait(kUseTuple);
        break;
      }
      delay = std::chrono::milliseconds(0);
      asio::io_context& loop = *loops[next++ % loops.size()];
      tcp::socket socket(loop);
      beast::error_code assignError;
      socket.assign(tcp::v4(), fd, assignError);
      if (assignError) {
        // Not served (e.g. no descriptor left for the loop's bookkeeping): closed, not leaked.
        ::close(fd);
        logLine("connection from " + peerText(peer) + " closed unserved: " + assignError.message());
        continue;
      }
      socket.set_option(tcp::no_delay(true), assignError);
      asio::co_spawn(loop, detail::serveStream(std::move(socket), handler, peerText(peer)),
                     asio::detached);
    }
  }
}

// Keeps event loops that have stopped for good until the process ends. A reset or a catalogue
// still running on its pool holds work on the loop of its request and hands its result back to
// that loop when it ends, which must then find the loop there (stopped: the result stays in its
// queue). The loops' queues and the connections suspended in them stay reachable from here.
void retire(std::vector<std::unique_ptr<asio::io_context>> loops) {
  struct Retired {
    std::mutex mutex;  // guards loops
    std::vector<std::unique_ptr<asio::io_context>> loops;
  };
  static Retired* const retired = new Retired;
  const std::lock_guard lock(retired->mutex);
  for (auto& loop : loops) retired->loops.push_back(std::move(loop));
}

}  // namespace

std::string serveHttp(const std::string& host, unsigned short port, Handler handler,
                      unsigned threads) {
  const std::string address = host + ":" + std::to_string(port);
  const auto failure = [&](const char* op, int err) {
    return "listen tcp " + address + ": " + op + ": " + errnoText(err);
  };

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return "listen tcp " + address + ": invalid address";
  }
  // Owned until the acceptor takes it; closed on every way out before that.
  Fd listener(platform::openStreamSocket(AF_INET));
  const int fd = listener.get();
  if (fd < 0) return failure("socket", errno);
  // SO_REUSEADDR lets a restart bind while old connections sit in TIME_WAIT; SO_REUSEPORT is
  // never set, so a second instance still fails to bind.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return failure("setsockopt", errno);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return failure("bind", errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    return failure("listen", errno);
  }

  if (threads == 0) threads = 1;
  // One event loop per thread: a connection lives on one loop, so its coroutine never
  // contends with another thread for the loop's queue.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));

  // Each loop opens its epoll, eventfd and timerfd descriptors when it first does I/O. Doing that
  // now means that running out of descriptors later can only refuse connections, never leave a
  // loop half set up with an accepted socket in hand. Under a descriptor limit too low for one
  // loop per processor, the server runs with the loops it could set up.
  for (std::size_t i = 0; i < loops.size(); ++i) {
    try {
      tcp::socket warmUp(*loops[i]);
      asio::steady_timer timer(*loops[i]);
    } catch (const std::exception& e) {
      if (i == 0) return "listen tcp " + address + ": " + e.what();
      while (guards.size() > i) guards.pop_back();
      loops.resize(i);
      break;
    }
  }
  threads = static_cast<unsigned>(loops.size());

  tcp::acceptor acceptor(*loops[0]);
  beast::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) return "listen tcp " + address + ": " + ec.message();
  listener.release();  // the acceptor's now

  std::string result;
  asio::co_spawn(
      *loops[0],
      acceptLoop(acceptor, address, loops, std::make_shared<const Handler>(std::move(handler))),
      [&](std::exception_ptr error, std::string text) {
        result = text;
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            result = "accept tcp " + address + ": " + e.what();
          }
        }
        loops[0]->stop();
      });
  // Every loop runs on a thread of our own, the first one too, rather than on the calling
  // thread: a handler may decode a deeply nested request body, which needs the stack that only
  // our threads are sure to have.
  std::vector<WorkerThread> workers;
  workers.reserve(threads);
  std::string ended;
  try {
    for (auto& each : loops) {
      workers.emplace_back([&loop = *each] {
        platform::preferShortBursts();
        loop.run();
      });
    }
    // The first loop stops when the accept loop ends.
    workers[0].join();
    ended = result;
  } catch (const std::system_error& e) {
    // Out of threads (RLIMIT_NPROC, say): serving cannot start.
    ended = "listen tcp " + address + ": " + e.what();
  }
  // Serving has ended for good: connections in flight are cut off, as on any exit. The loops
  // return before their threads are joined.
  for (auto& loop : loops) loop->stop();
  for (auto& worker : workers) worker.join();
  retire(std::move(loops));
  return ended;
}

}  // namespace kestrelane
