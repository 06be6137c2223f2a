// The request head as the server reads it: Beast's parser with our limits,
// then our own head checks, the router's path split and
// the query-string decoder on whatever target got through.
#include "http/form.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane::http;
    const std::string_view input{reinterpret_cast<const char*>(data), size};
    ServerOptions options;
    options.target_limit = 512;  // small limits so short inputs reach them
    options.max_fields = 8;
    bhttp::request_parser<bhttp::vector_body<std::uint8_t>> parser;
    parser.header_limit(4096);
    parser.body_limit(boost::none);
    parser.eager(false);

    // The server hands Beast everything it has buffered; Beast consumes a head
    // only once it is complete.
    boost::system::error_code ec;
    std::string_view rest = input;
    while (!rest.empty() && !parser.is_header_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec || n == 0) break;
        rest.remove_prefix(n);
    }
    if (ec == bhttp::error::need_more) return 0;
    if (ec) {
        (void)head_error_answer(ec);
        return 0;
    }
    if (!parser.is_header_done()) return 0;
    const auto& head = parser.get();
    if (check_head(head, options)) return 0;
    const std::string_view target{head.target().data(), head.target().size()};
    (void)Router::path_of(target);
    for (const auto& [name, value] : form::parse(form::query_of(target))) {
        (void)name;
        (void)value;
    }
    return 0;
}
