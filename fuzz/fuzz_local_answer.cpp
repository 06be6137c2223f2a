// The local answers, given what clients and resolvers write: a query
// answered from a fixed set of local data (records, a CNAME chain out of it,
// the private zones), and a resolver's answer to the chain's target, whose
// records are copied into the final answer with their names written out.
// Input: two bytes of the query's length, the query, then the target's
// answer. Every answer built must decode.
#include "dns/wire.hpp"
#include "local/local_data.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using zelvane::Bytes;
using zelvane::ByteView;
namespace dns = zelvane::dns;
namespace local = zelvane::local;

const local::LocalData& data() {
    static const auto built = local::LocalData::build({{
                                                           "nas.lan A 192.168.1.10",
                                                           "nas.lan AAAA fd00::10",
                                                           "alias.lan CNAME nas.lan",
                                                           "out.lan CNAME www.example.com",
                                                           "via.lan CNAME out.lan",
                                                           "txt.lan TXT \"a b\" c",
                                                           "mx.lan MX 10 nas.lan",
                                                           "srv.lan SRV 1 2 3 nas.lan",
                                                       },
                                                       {},
                                                       true});
    if (!built) std::abort();
    return **built;
}

// A query for via.lan A: its chain leaves the local data, so every input's
// second part reaches finish_chain().
const Bytes k_chain_query{0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0, 0, 0, 0, 0, 3,
                          'v',  'i',  'a',  3,    'l', 'a', 'n', 0, 0, 1, 0, 1};

void must_decode(ByteView reply) {
    if (!reply.empty() && !dns::parse_dns_message(reply)) std::abort();
}

void answer_and_finish(ByteView query_bytes, ByteView target_answer) {
    const auto query = dns::parse_dns_message(query_bytes);
    if (!query) return;
    const local::Answer a = data().answer(*query);
    must_decode(a.reply);
    if (a.kind != local::Answer::Kind::Chain) return;
    must_decode(a.target_query);
    must_decode(local::LocalData::finish_chain(*query, a, target_answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t query_size = std::min<std::size_t>(static_cast<std::size_t>(input[0] << 8 | input[1]), size - 2);
    const ByteView query{input + 2, query_size};
    const ByteView rest{input + 2 + query_size, size - 2 - query_size};
    answer_and_finish(query, rest);
    answer_and_finish(k_chain_query, rest);
    return 0;
}
