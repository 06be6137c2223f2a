/*
 * Keeps an error as a list of texts, outermost first, and renders it as a multi-line report; also
 * gives errno values and Boost error codes one text form, and ends the process after a last
 * message.
 */
#include "core/error.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelvane {

Error Error::context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

Error Error::context(std::string message) const& {
    // The std::move below selects the && overload; on a plain lvalue the call would pick this one
    // again and recurse without end.
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

namespace {

// Appends `text` with every line after the first indented by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    // "a\nb" with indent 4 becomes "a\n    b".
    for (std::size_t pos = 0;;) {
        auto nl = text.find('\n', pos);
        out.append(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        out.append(indent, ' ');
        pos = nl + 1;
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = "Error: " + chain_.front() + "\n";
    // Relies on a non-empty chain, which both constructors give; on an empty one the subtraction
    // would wrap.
    const std::size_t n = chain_.size() - 1;
    if (n == 0) return out;
    out += "\nCaused by:\n";
    for (std::size_t i = 1; i <= n; ++i) {
        if (n == 1) {
            out += "    ";
            append_indented(out, chain_[i], 4);
        } else {
            // Five columns plus ": " make the 7 that continuation lines are indented by; numbering
            // starts at 0.
            out += fmt::format("{:>5}: ", i - 1);
            append_indented(out, chain_[i], 7);
        }
        out.push_back('\n');
    }
    return out;
}

std::string system_error_text(int errno_value) {
    char buf[256];
    // GNU strerror_r returns the text (possibly a static string, not buf).
    const char* text = strerror_r(errno_value, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errno_value);
}

std::string system_error_text(const boost::system::error_code& ec) {
    const auto& cat = ec.category();
    // Only these categories hold errno numbers; Asio's end of file has value 2, which would read
    // as ENOENT.
    if (cat == boost::system::system_category() || cat == boost::system::generic_category()) {
        return system_error_text(ec.value());
    }
    return ec.message();
}

void fatal_exit(std::string_view message, std::string_view reason, const char* file, int line) {
    // Must come first: _Exit runs no destructors, so lines still held would be lost.
    log::flush_this_thread();
    auto text = fmt::format("{}: {}\nat {}:{}\n", message, reason, file, line);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
    std::_Exit(101);
}

}  // namespace zelvane
