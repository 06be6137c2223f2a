/*
 * Runs an action at a set time on an asio timer, using a generation counter to tell the current
 * wait from outdated ones.
 */
#include "core/deadline.hpp"

#include <fmt/format.h>

namespace zelvane {

Deadline::Deadline(const asio::any_io_executor& ex) : state_{std::make_shared<State>(ex)} {}

void Deadline::arm(Clock::time_point when, std::function<void()> action) {
    State& s = *state_;
    s.action = std::move(action);
    s.expired = false;
    s.timer.expires_at(when);
    // The handler's own reference keeps the state alive, and its captured generation goes stale on
    // the next arm or disarm.
    s.timer.async_wait([state = state_, gen = ++s.generation](const boost::system::error_code& ec) {
        if (ec || state->generation != gen) return;
        state->expired = true;
        // Moved out first: the action may arm this deadline again.
        auto run = std::move(state->action);
        if (run) run();
    });
}

void Deadline::disarm() {
    State& s = *state_;
    ++s.generation;
    // Frees whatever the action captured; expired keeps its value, so it can still be read
    // afterwards.
    s.action = nullptr;
    s.timer.cancel();
}

std::string duration_text(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return fmt::format("{} s", t.count() / 1000);
    return fmt::format("{} ms", t.count());
}

}  // namespace zelvane
