/*
 * Sets the fields that depend on the finished body and the connection, then renders status line
 * and fields as text, leaving the body out.
 */
#include "http/response_writer.hpp"

#include "http/date.hpp"

#include <charconv>

namespace zelvane::http::detail {

void finish_response(Response& res, unsigned version, bool keep_alive) {
    res.version(version);
    res.set(bhttp::field::date, http_date());
    res.content_length(res.body().size());
    // Beast picks the Connection value by version (1.1 persists by default, 1.0 does not), so the
    // version must be set first.
    res.keep_alive(keep_alive);
}

void write_head(const Response& res, std::string& out) {
    out.clear();
    out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char code[8];
    const auto [end, ec] = std::to_chars(code, code + sizeof code, res.result_int());
    (void)ec;
    out.append(code, end);
    out += ' ';
    out += res.reason();
    out += "\r\n";
    for (const auto& f : res) {
        out += f.name_string();
        out += ": ";
        out += f.value();
        out += "\r\n";
    }
    out += "\r\n";
}

}  // namespace zelvane::http::detail
