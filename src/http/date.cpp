#include "http/date.hpp"

#include <ctime>

namespace zelvane::http {

std::string_view http_date() {
    // Every answer carries a date (RFC 9110 section 6.6.1); formatting it once
    // per second per thread keeps strftime off the request path.
    thread_local std::time_t cached_second = -1;
    thread_local char text[64];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    return {text, length};
}

}  // namespace zelvane::http
