// The pure half of a bootstrap lookup: the A or AAAA query for a host name,
// and the addresses its answer gives for that name, with how long they may
// be kept. No sockets: tested from bytes.
#pragma once

#include "core/bytes.hpp"
#include "dns/wire.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::bootstrap {

using dns::k_type_a;
using dns::k_type_aaaa;

// The query (RD set, no EDNS) for `host` (a name as text, a trailing dot
// optional) of type `qtype` with `id`; an error text for a name that is not
// one (an empty label, one over 63 bytes, the whole over 255).
boost::system::result<Bytes, std::string> address_query(std::string_view host, std::uint16_t qtype, std::uint16_t id);

struct AddressAnswer {
    std::uint8_t rcode = 0;
    std::vector<boost::asio::ip::address> addresses;  // in the answer's order
    std::uint32_t ttl = 0;                            // the smallest of the records used; 0 without any
};

// Reads the answer to `query` (as address_query made it): the ID and the
// question must be the query's (the name without regard to case), and the
// records of the asked type are taken for the name or, through the
// answer's CNAME records, the name it leads to (at most 8 steps). An error
// text for an answer that does not decode or does not answer this query.
boost::system::result<AddressAnswer, std::string> read_address_answer(ByteView query, ByteView answer);

}  // namespace zelvane::bootstrap
