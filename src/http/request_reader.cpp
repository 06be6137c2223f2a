/*
 * Gives the read loop's own failures an error category beside Beast's, so both travel as one
 * error_code, and tells bad request syntax or framing from a connection that ended, which decides
 * whether head_error_answer picks a status or nullopt.
 */
#include "http/request_reader.hpp"

namespace zelvane::http::detail {
namespace {

// error_category's destructor is protected, and the one instance is a static
// that nothing deletes through the base; GCC's check does not see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ReadErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http_read"; }
    std::string message(int value) const override {
        switch (static_cast<ReadError>(value)) {
            case ReadError::chunk_line_too_long: return "chunk header too long";
            case ReadError::trailer_too_large: return "trailer section too large";
            case ReadError::parser_failed: return "request parser failed";
        }
        return "unknown read error";
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& read_error_category() {
    static const ReadErrorCategory category;
    return category;
}

error_code make_error(ReadError e) { return {static_cast<int>(e), read_error_category()}; }

// Beast keeps a closed or cut-off stream in the same category as its syntax errors, so those two
// codes are excluded by name; bad_method serves only to fetch the category.
bool is_parse_error(const error_code& ec) {
    static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
    if (ec.category() == read_error_category()) return true;
    return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

error_code framing_overflow(const beast::flat_buffer& buffer) {
    std::string_view pending{static_cast<const char*>(buffer.data().data()), buffer.size()};
    // Left in, this newline would make an unfinished chunk line pass for a trailer: "\r\n1a;x" has
    // none once stripped, while "0\r\nA: b" still has one.
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    return make_error(pending.find('\n') == std::string_view::npos ? ReadError::chunk_line_too_long
                                                                   : ReadError::trailer_too_large);
}

}  // namespace zelvane::http::detail
