// A deadline that bounds whatever operation is pending: when it passes, its
// action runs (closing the socket, which ends the pending read, write or
// connect with an error), unless it was disarmed first. Arming again
// replaces the earlier deadline. The action never runs after disarm(), a new
// arm() or the destructor, even when the timer had already fired and its
// completion was queued. Single-threaded: use it on its executor only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zelvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Deadline {
public:
    explicit Deadline(const asio::any_io_executor& ex);
    ~Deadline() { disarm(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void arm(Clock::time_point when, std::function<void()> action);
    void disarm();
    // The action ran since the last arm().
    bool expired() const { return state_->expired; }

    // Disarms on every way out of a scope, co_return included.
    struct Scope {
        Deadline& deadline;
        ~Scope() { deadline.disarm(); }
    };

private:
    // Shared with the timer's completion, which may run after we are gone.
    struct State {
        explicit State(const asio::any_io_executor& ex) : timer{ex} {}
        asio::steady_timer timer;
        std::function<void()> action;
        std::uint64_t generation = 0;
        bool expired = false;
    };
    std::shared_ptr<State> state_;
};

// "3 s" for whole seconds, else "250 ms": how timeouts read in log causes.
std::string duration_text(std::chrono::milliseconds t);

}  // namespace zelvane
