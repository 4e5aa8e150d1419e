// Work that waits (a registry transfer, a whole call) is a coroutine on the event loop it was
// started on: Async<T> is what such a function returns, co_await gives its T.
#pragma once

#include <utility>
// After <utility>: Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

template <class T>
using Async = boost::asio::awaitable<T>;
