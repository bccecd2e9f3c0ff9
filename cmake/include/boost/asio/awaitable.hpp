// Boost 1.74's boost/asio/awaitable.hpp uses std::exchange without including <utility>. This header
// stands in front of it on every target's include path (zolvex_thirdparty, src/CMakeLists.txt), so
// that no file has to include <utility> first. Remove it once the build moves past Boost 1.74.
#ifndef ZOLVEX_BOOST_ASIO_AWAITABLE_HPP
#define ZOLVEX_BOOST_ASIO_AWAITABLE_HPP
#pragma GCC system_header
// clang-format off
#include <utility>
#include_next <boost/asio/awaitable.hpp>
// clang-format on
#endif
