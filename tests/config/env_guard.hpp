// Clears the three override variables for one test and restores them after.
#pragma once

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

namespace zelvane::config {

class EnvGuard {
public:
    static constexpr const char* k_vars[] = {"DOH_LISTEN", "DOH_UPSTREAM_STRATEGY", "DOH_UPSTREAM_RESOLVERS"};

    EnvGuard() {
        for (std::size_t i = 0; i < std::size(k_vars); ++i) {
            // A variable that was not set leaves its slot empty, which differs from one set to "";
            // the destructor needs that to choose between unsetenv and setenv. The value is copied
            // before unsetenv can invalidate v.
            if (const char* v = std::getenv(k_vars[i])) saved_[i] = v;
            ::unsetenv(k_vars[i]);
        }
    }
    ~EnvGuard() {
        for (std::size_t i = 0; i < std::size(k_vars); ++i) {
            if (saved_[i]) {
                ::setenv(k_vars[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(k_vars[i]);
            }
        }
    }
    // A copy would restore the variables a second time, at its own end.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::optional<std::string> saved_[std::size(k_vars)];
};

}  // namespace zelvane::config
