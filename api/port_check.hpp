// The port check: the real side of the outside world's isPortOpen (outside.hpp), whether a TCP
// port accepts a connection within 300 ms, and the address forms it connects to.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outside.hpp"

namespace kestrelane {

// "host:port", or "[host]:port" when the host contains a colon.
std::string portAddress(std::string_view host, std::int64_t port);

// The endpoint of "host:port" or "[host]:port"; std::nullopt when it cannot be parsed.
std::optional<boost::asio::ip::tcp::endpoint> parseEndpoint(std::string_view address);

// The pending error of the socket `fd` (SO_ERROR): 0 once a connection it started is made.
int connectionError(int fd);

// isPortOpen's check made by blocking the calling thread, for a runner thread: true when the
// connection opens within the same 300 ms.
bool portOpenWithin(const std::string& host, std::int64_t port);

// isPortOpen (outside.hpp) is defined in port_check.cpp: it connects to the endpoint of
// portAddress(host, port) and gives up after 300 ms.

}  // namespace kestrelane
