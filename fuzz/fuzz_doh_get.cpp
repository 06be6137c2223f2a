// The whole GET handler on an arbitrary request target: form decoding, the
// `dns` rules, strict base64url, the DNS check, and (with no resolvers) the
// SERVFAIL answer built from whatever parsed.
#include "core/log.hpp"
#include "routes/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void discard(std::string_view) {}

struct World {
    World() { zelvane::log::install(zelvane::log::Filter::parse("trace"), false, discard); }
    boost::asio::io_context io;
    zelvane::routes::AppState state = zelvane::routes::fixed_state(zelvane::upstream::UpstreamClient{
        zelvane::upstream::DohClient{{}}, zelvane::upstream::UpstreamStrategy::RoundRobin});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    zelvane::http::Request req;
    req.message.method(zelvane::http::bhttp::verb::get);
    req.message.target("/dns-query?" + std::string(reinterpret_cast<const char*>(data), size));
    req.extension = world.state;
    boost::asio::co_spawn(world.io, zelvane::routes::handle_doh_get(req), boost::asio::detached);
    world.io.restart();
    world.io.run();
    return 0;
}
