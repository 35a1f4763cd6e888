// The completion token of every awaited Asio operation whose failure is an ordinary value: the
// coroutine gets (error_code, results...) back instead of an exception.
//
// The rule for every co_await in this code base, for GCC 12: a co_await is a statement of its
// own, the whole initialiser or right side of an assignment, or the operand of co_return; never
// an operand of a larger expression (the right side of && or ||, a condition such as
// `if (!co_await ...)`, a branch of ?:, an argument of a call), and never awaits a temporary
// aggregate (name a local first). GCC 12 has miscompiled each of those forms here: a value
// destroyed twice, a frame that crashed at run time, a build that crashed the compiler.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrelane {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace kestrelane
