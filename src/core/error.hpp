// Error values: a message with a chain of causes, plus the startup report and
// the fatal-error exit. Nothing in the service throws; failures travel as these.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zelvane {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : chain_{std::move(message)} {}

    // Wraps this error: `message` becomes the top message and the old chain
    // follows it as the causes.
    [[nodiscard]] Error context(std::string message) &&;
    [[nodiscard]] Error context(std::string message) const&;

    // The display text: the top message alone.
    const std::string& message() const { return chain_.front(); }
    // The causes, outermost first (empty when there are none).
    std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

    // The report written to standard error before exit status 1.
    std::string report() const;

private:
    std::vector<std::string> chain_{std::string{}};
};

// No throw_exception_from_error is declared for this or any error type of
// ours, so result::value() does not compile: check, then use `*r` or `r->`.
template <typename T>
using Result = boost::system::result<T, Error>;

// "Address already in use (os error 98)" for system errors; the plain message
// for errors of other categories (end of file, resolver errors, ...).
std::string system_error_text(const boost::system::error_code& ec);
std::string system_error_text(int errno_value);

// Writes "<message>: <reason>" and the source location to standard error and
// ends the process with status 101.
[[noreturn]] void fatal_exit(std::string_view message, std::string_view reason, const char* file, int line);

}  // namespace zelvane

#define ZELVANE_FATAL(message, reason) ::zelvane::fatal_exit((message), (reason), __FILE__, __LINE__)
