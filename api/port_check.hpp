// The port check: whether a TCP port accepts a connection within 300 ms. Together with the
// command runner it is how the service probe reaches the outside world, so the probe's unit
// tests link a fake of it in place of port_check.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelane {

// "host:port", or "[host]:port" when the host contains a colon.
std::string portAddress(std::string_view host, std::int64_t port);

// The endpoint of "host:port" or "[host]:port"; std::nullopt when it cannot be parsed.
std::optional<boost::asio::ip::tcp::endpoint> parseEndpoint(std::string_view address);

// True when a TCP connection to the address opens within 300 ms; it is closed at once, without
// sending or reading anything. Any failure (refused, unreachable, too slow, unparsable) is false.
boost::asio::awaitable<bool> isPortOpen(std::string host, std::int64_t port);

}  // namespace kestrelane
