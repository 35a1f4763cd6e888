#include "port_check.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kestrelane {
namespace {

namespace asio = boost::asio;

using testing_support::run;

// A TCP socket of this test on an ephemeral loopback port, so that no port of the machine
// decides a result; it does not block. With `backlog` < 0 it is bound but not listening:
// connections are refused.
class LoopbackPort {
 public:
  LoopbackPort(int family, int backlog) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    sockaddr_storage address = {};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (backlog >= 0 && ::listen(fd_, backlog) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PortAddressTest, BracketsAHostWithAColon) {
  EXPECT_EQ(portAddress("127.0.0.1", 17000), "127.0.0.1:17000");
  EXPECT_EQ(portAddress("::1", 8200), "[::1]:8200");
  EXPECT_EQ(portAddress("localhost", -1), "localhost:-1");
}

TEST(ParseEndpointTest, Table) {
  struct Case {
    const char* address;
    const char* want;  // the endpoint as Asio writes it, or null when it cannot be parsed
  };
  const Case cases[] = {
      {"127.0.0.1:17000", "127.0.0.1:17000"},
      {"[::1]:8200", "[::1]:8200"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:123456", nullptr},
      {"127.0.0.1", nullptr},
      {"::1:8200", nullptr},  // an IPv6 literal must be bracketed
      {"localhost:80", nullptr},
      {":80", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto got = parseEndpoint(c.address);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      std::ostringstream text;
      text << *got;
      EXPECT_EQ(text.str(), c.want);
    }
  }
}

// The two forms of the check: awaited on an event loop, and blocking a runner thread.
struct Checker {
  const char* name;
  bool (*check)(const std::string& host, std::int64_t port);
};
const Checker kCheckers[] = {
    {"awaited", [](const std::string& host, std::int64_t port) {
       return run(isPortOpen(host, port));
     }},
    {"blocking", [](const std::string& host, std::int64_t port) {
       return portOpenWithin(host, port);
     }},
};

TEST(IsPortOpenTest, ListeningRefusingAndUnparsable) {
  for (const Checker& c : kCheckers) {
    SCOPED_TRACE(c.name);
    const LoopbackPort listening(AF_INET, 16);
    const LoopbackPort refusing(AF_INET, -1);
    ASSERT_TRUE(listening.ok() && refusing.ok());
    EXPECT_TRUE(c.check("127.0.0.1", listening.port()));
    EXPECT_FALSE(c.check("127.0.0.1", refusing.port()));
    EXPECT_FALSE(c.check("127.0.0.1", 0));
    EXPECT_FALSE(c.check("127.0.0.1", 70000));
    EXPECT_FALSE(c.check("localhost", listening.port()));
    // The check sends nothing: the connection it opened and closed is there to accept, empty.
    pollfd ready = {listening.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    const int accepted =
        ::accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(accepted, 0);
    char byte;
    EXPECT_EQ(::read(accepted, &byte, 1), 0);
    ::close(accepted);
  }
}

TEST(IsPortOpenTest, IPv6LiteralIsBracketed) {
  const LoopbackPort listening(AF_INET6, 16);
  if (!listening.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(run(isPortOpen("::1", listening.port())));
}

TEST(IsPortOpenTest, AnAcceptTooLateCountsAsClosed) {
  // A listener whose queue is full lets a new handshake wait: the kernel drops its SYN and the
  // client only retries after a second, well past the 300 ms that the check allows.
  for (const Checker& c : kCheckers) {
    SCOPED_TRACE(c.name);
    const LoopbackPort listening(AF_INET, 0);
    ASSERT_TRUE(listening.ok());
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(listening.port()));
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      queued.push_back(fd);
    }
    EXPECT_FALSE(c.check("127.0.0.1", listening.port()));
    // With the queue emptied the same port answers at once: the check failed on the wait alone.
    for (const int fd : queued) ::close(fd);
    for (int fd;
         (fd = ::accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
      ::close(fd);
    EXPECT_TRUE(c.check("127.0.0.1", listening.port()));
  }
}

}  // namespace
}  // namespace kestrelane
