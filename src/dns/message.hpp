// The DNS message operations both front ends share beyond decoding: the
// two log texts of a query, and the SERVFAIL answers.
// All functions are pure and safe to call from any thread.
#pragma once

#include "core/bytes.hpp"
#include "dns/wire.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace zelvane::dns {

struct QueryTexts {
    std::string query;  // first question's name, "example.com.", "." for the root
    std::string qtype;  // its type mnemonic, "ZERO" for 0, "Unknown" when none
};
// Both texts are empty when the message has no question.
QueryTexts query_texts(const MessageView& message);

// The name at `offset` of a decoded message in presentation form: labels
// joined by ".", a final ".", zone-file escapes, "xn--" labels in Unicode
// when they convert cleanly.
std::string presentation_name(ByteView wire, std::size_t offset);

// ID and RD of the query, QR=1 RA=1 RCODE=2, every question in order, nothing
// else (no OPT). Fails when the encoded message would not fit 65,535 bytes.
DnsResult<Bytes> build_servfail(const MessageView& query);
// The same with another RCODE (NXDOMAIN 3, REFUSED 5).
DnsResult<Bytes> build_rcode_reply(const MessageView& query, std::uint8_t rcode);

// The same with RCODE=5 (REFUSED), for a query the service will not serve.
// A query that does not decode gets the header alone, its ID copied when it
// has one (RD=1, as minimal_servfail). Never fails.
Bytes refused_reply(ByteView query);

// The fixed 12 bytes 00 00 81 82 00 00 00 00 00 00 00 00.
Bytes minimal_servfail();

// The largest UDP reply the client of `query` accepts: its EDNS payload size
// (at least 512, at most 65,507), or 512 without EDNS.
std::size_t udp_reply_limit(const MessageView& query);

// The reply for an answer that does not fit the client's UDP limit: the
// answer's header with TC set, the query's question section, no records.
// An answer shorter than a header gives the query's SERVFAIL instead.
Bytes truncated_reply(ByteView answer, const MessageView& query);

}  // namespace zelvane::dns
