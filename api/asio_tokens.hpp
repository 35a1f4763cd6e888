// The completion token of every awaited Asio operation whose failure is an ordinary value: the
// coroutine gets (error_code, results...) back instead of an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrelane {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace kestrelane
