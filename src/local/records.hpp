// Local records read from text: zone-file lines of `[local] records` and
// hosts(5) files, each into class IN records in wire form. Pure functions
// (but read_hosts_file), safe from any thread.
#pragma once

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "dns/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::local {

inline constexpr std::uint32_t k_default_ttl = 300;

using dns::k_type_a;
using dns::k_type_aaaa;
using dns::k_type_any;
using dns::k_type_cname;
using dns::k_type_mx;
using dns::k_type_ns;
using dns::k_type_ptr;
using dns::k_type_soa;
using dns::k_type_srv;
using dns::k_type_txt;
inline constexpr std::uint16_t k_class_in = 1;

// One record of class IN.
struct Record {
    Bytes owner;  // uncompressed wire name, in the case it was written
    std::uint16_t type = 0;
    std::uint32_t ttl = k_default_ttl;
    Bytes rdata;  // names in it uncompressed
};

// A name in presentation form (RFC 1035 section 5.1: `\.` and `\DDD`
// escapes) as a wire name. Every name is absolute, with or without its final
// dot: there is no origin to append ("@" is an error). Fails on an empty
// label, a label over 63 bytes, a name over 255, and a wildcard label.
Result<Bytes> parse_name(std::string_view text);

// One zone-file line: the owner name, then a TTL (seconds, default 300) and
// the class (IN only) in either order and both optional, the type (A, AAAA,
// CNAME, PTR, TXT, MX, SRV, any case) and its data; a `;` comment may end it.
// A line that begins with a blank (the previous owner, in a zone file) or
// uses parentheses is refused: each entry is one whole record. The error is
// the reason alone; the caller names the line.
Result<Record> parse_record(std::string_view line);

// hosts(5) text: on each line an address and one or more names, `#` to the
// end of a line a comment. Every name gets an A or AAAA record (TTL 300) for
// the address. Lines whose address does not parse (an IPv6 scope such as
// fe80::1%eth0, a typo) are skipped, as the C library's reader skips them,
// and so are names that are not names; each skip is reported with its line.
struct HostsRecord {
    std::size_t line;  // 1-based
    Record record;
};
struct HostsSkip {
    std::size_t line;
    std::string reason;
};
struct HostsText {
    std::vector<HostsRecord> records;
    std::vector<HostsSkip> skipped;
};
HostsText parse_hosts(std::string_view text);

// The most bytes a hosts file may have: several times the largest published
// block lists (a few MB, some 150,000 names), while a path that names a log
// or a disk image by mistake fails at once instead of filling memory.
inline constexpr std::size_t k_max_hosts_file = 32u << 20;

// The whole file at `path`, which must be a regular file (a FIFO or a device
// would block or never end the read) of at most k_max_hosts_file bytes. The
// error is the reason alone (the system error text, or the bound).
Result<std::string> read_hosts_file(const std::string& path);

// The name under in-addr.arpa or ip6.arpa (RFC 1035 section 3.5, RFC 3596
// section 2.5) of a 4- or 16-byte address, in wire form.
Bytes reverse_name(ByteView address);

// `name` (wire) with ASCII letters in lower case (RFC 4343).
Bytes lower_name(ByteView name);

}  // namespace zelvane::local
