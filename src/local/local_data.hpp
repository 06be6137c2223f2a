// The answers zelvane gives itself: the records of `[local] records` and of
// the hosts files, a PTR record for every address among them, and, with
// private zones on, the zones of private_zones.hpp.
//
// Built once at startup and never changed: any number of threads may call
// answer() at once, without a lock. Looking a query up allocates nothing;
// the answer built is the one allocation.
//
// The caller keeps this precedence: a name with local records is answered
// from them (Local, or Chain when its CNAME leads out of the local data);
// else a route that covers the name takes the query; else a private zone's
// answer (Private) is sent; else the query goes to the default resolvers.
#pragma once

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "dns/wire.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::local {

struct NameKey;

// What the local data is made from, as the configuration gives it.
struct Sources {
    std::vector<std::string> records;      // zone-file lines (records.hpp)
    std::vector<std::string> hosts_files;  // paths of hosts(5) files, read by build()
    bool private_zones = false;
};

// The UDP payload size of the OPT record of a local answer (the size the
// DNS flag day of 2020 settled on, which no path's MTU fragments).
inline constexpr std::uint16_t k_edns_udp_size = 1232;
// Most CNAME records a chain of local names may have: checked when the data
// is built, so a lookup never walks further.
inline constexpr std::size_t k_max_chain = 8;

struct Answer {
    enum class Kind : std::uint8_t {
        NotLocal,  // forward the query as usual
        Local,     // send `reply`
        Private,   // `reply` is a private zone's answer: send it unless a route covers the name
        // The name's CNAME chain leads to a name without local records:
        // `reply` is the local part (the CNAME records) and `target_query`
        // asks for the last target with the query's type, ID, RD and CD (and
        // an OPT, DO copied, when the query had one). Resolve it as any
        // query (routes, private zones, resolvers: answer() gives NotLocal
        // or Private for it, never a chain) and send finish_chain().
        Chain,
    };
    Kind kind = Kind::NotLocal;
    Bytes reply;
    Bytes target_query;
};

class LocalData {
public:
    // Parses every record line and reads every hosts file. The error names
    // the entry ("cannot use [local] records entry \"...\"", "cannot use
    // [local] hosts_files entry /path") with the reason as its cause. A CNAME
    // beside other records of its name, two CNAMEs of one name, a CNAME
    // loop, a chain longer than k_max_chain and a name with more records
    // than a message holds are errors too. Skipped hosts file lines are
    // logged at WARN, once per file.
    static Result<std::shared_ptr<const LocalData>> build(const Sources& sources);

    // The answer to `query` (decoded) if the local data has one. Only
    // standard queries (not a response, opcode QUERY) with one question of
    // class IN, and without EDNS or with EDNS version 0, are looked up. An
    // answer has the query's ID, RD and CD, its question bytes as sent (so a
    // client that mixes case gets its case back), AA and RA set; an OPT
    // record (k_edns_udp_size, DO copied, no options) when the query had
    // one. It may exceed the client's UDP limit: fit it as a forwarded one.
    Answer answer(const dns::MessageView& query) const;

    // The answer to a Chain: `chain.reply` with the answer and authority
    // records of `target_answer` (the answer to `chain.target_query`) after
    // the CNAMEs, names uncompressed, and its RCODE (RFC 6604: the RCODE is
    // the last name's). SERVFAIL with the CNAMEs alone when the target's
    // answer does not decode, is truncated, does not answer the target, or
    // the whole would not fit a message; its RCODE alone when it is neither
    // NOERROR nor NXDOMAIN.
    static Bytes finish_chain(const dns::MessageView& query, const Answer& chain, ByteView target_answer);

    std::size_t record_count() const { return records_; }  // the PTR records made included
    std::size_t name_count() const { return names_with_records_; }
    bool private_zones() const { return !zones_.empty(); }

private:
    friend class Builder;
    LocalData() = default;

    struct Node {
        std::uint64_t hash = 0;
        std::uint32_t name = 0;  // offset into names_
        std::uint8_t name_size = 0;
        std::int16_t apex_of = -1;       // the private zone whose apex this name is
        std::int16_t zone = -1;          // the private zone holding this local name
        std::uint16_t rrset_count = 0;   // 0: a private zone's apex alone
        std::uint32_t first_rrset = 0;   // into rrsets_
        std::int32_t cname_target = -1;  // the node of its CNAME's target, when that has local records
    };
    struct RRset {
        std::uint16_t type = 0;
        std::uint32_t offset = 0;  // into data_
        std::uint32_t size = 0;
    };
    struct Zone {
        bool localhost = false;
        Bytes soa;  // the zone's SOA and NS records, owner written out
        Bytes ns;
    };

    // The node holding `name` (wire, lower case, `size` bytes) whose hash
    // is `hash`, or -1.
    std::int32_t find(std::uint64_t hash, const std::uint8_t* name, std::size_t size) const;
    // The private zone holding `name`, or -1.
    std::int16_t zone_of(const NameKey& name) const;
    // Whether some local name lies under `reversed` (a name's labels from
    // the root down, each with its length byte).
    bool has_names_below(std::string_view reversed) const;
    std::string_view reversed_key(std::uint32_t offset) const;
    bool is_cname(const Node& node) const;
    // The query's OPT record, as far as an answer depends on it.
    struct Edns {
        bool present = false;
        std::uint8_t version = 0;
        bool dnssec_ok = false;
    };
    static Edns edns_of(const dns::MessageView& query);
    // The answer from the records of `node` and the chain that starts there.
    Answer local_answer(const dns::MessageView& query, std::int32_t node, const Edns& edns) const;
    Answer private_answer(const dns::MessageView& query, const NameKey& name, std::int16_t zone, bool apex,
                          const Edns& edns) const;

    std::vector<Node> nodes_;
    std::vector<RRset> rrsets_;
    std::vector<Zone> zones_;
    std::vector<std::uint32_t> slots_;  // node index + 1, 0 for empty
    unsigned slot_bits_ = 0;
    Bytes names_;  // the nodes' names, wire form, lower case
    Bytes data_;   // the records after their owner: type, class, TTL, RDLENGTH, RDATA
    // The local names inside private zones, labels reversed, sorted: a name
    // with names below it exists (RFC 8020), and is answered NODATA rather
    // than NXDOMAIN.
    Bytes reversed_;
    std::vector<std::uint32_t> reversed_order_;  // offsets into reversed_ of [length][key]
    std::size_t records_ = 0;
    std::size_t names_with_records_ = 0;
};

}  // namespace zelvane::local
