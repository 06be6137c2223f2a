// "Wait until signalled" for coroutines on one executor: wait() suspends
// until notify() (or the waiter's own cancellation, or the event's
// destruction). The event keeps no state: waiters test their condition in a
// loop around wait(), so a notify before the wait is never lost. Not
// thread-safe: every call comes from the executor the event was made on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvane {

namespace asio = boost::asio;

class Event {
public:
    explicit Event(const asio::any_io_executor& ex) : timer_{ex, asio::steady_timer::time_point::max()} {}

    // A timer that never expires, cancelled as the event: every pending wait
    // completes, and the expiry stays at "never" for the next one.
    asio::awaitable<void> wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
    template <typename Token>
    auto async_wait(Token&& token) {
        return timer_.async_wait(std::forward<Token>(token));
    }
    // Wakes every current waiter.
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace zelvane
