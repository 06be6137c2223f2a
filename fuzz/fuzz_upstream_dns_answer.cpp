// Feeds arbitrary bytes as a plain DNS or DoT resolver's answer, or a
// bootstrap resolver's, to what reads them: the match against our query (ID,
// QR, question) and the addresses and TTL a bootstrap lookup takes. Neither
// may read past the bytes; a match is a message with our ID; addresses come
// only from a decoded answer to our question, of the asked family, and
// none means no TTL.
#include "bootstrap/address_answer.hpp"
#include "dns_client/match.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    const ByteView answer{data, size};
    for (const std::uint16_t qtype : {bootstrap::k_type_a, bootstrap::k_type_aaaa}) {
        const auto query = bootstrap::address_query("Dns.Example", qtype, 0x1234);
        if (!query) std::abort();
        if (dns_client::answers_query(answer, *query, 0x1234) && dns_client::message_id(answer) != 0x1234) std::abort();
        const auto read = bootstrap::read_address_answer(*query, answer);
        if (!read) continue;
        if (dns_client::message_id(answer) != 0x1234) std::abort();
        if (read->addresses.empty() && read->ttl != 0) std::abort();
        for (const auto& a : read->addresses) {
            if (a.is_v4() != (qtype == bootstrap::k_type_a)) std::abort();
        }
    }
    return 0;
}
