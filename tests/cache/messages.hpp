// Builds the DNS messages the cache tests need: a query with or without an
// OPT record (DO, Client Subnet), and answers of any rcode, with records in
// each section.
#pragma once

#include "core/bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::cache::test {

// Network byte order, high byte first: 0x1234 becomes 12 34. The second cast keeps only the low
// byte.
inline void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}
// Writes each label behind its length and ends with a zero byte: "example.com" becomes 7 example 3
// com 0. An empty name or "." gives just the zero. Labels must be 1 to 63 bytes long, as larger
// length bytes have other meanings; nothing here checks that.
inline void put_name(Bytes& out, std::string_view name) {
    while (!name.empty() && name != ".") {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        // Without another dot the rest becomes empty and the loop ends; a trailing dot ends it the
        // same way.
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    out.push_back(0);
}

struct Rr {
    std::string name;  // "@": a pointer to the question's name
    std::uint16_t type = 1;
    std::uint32_t ttl = 300;
    // An IPv4 address, which suits the default type 1. The bytes are written as given, so a row
    // that changes the type usually sets its own.
    Bytes rdata = {192, 0, 2, 1};
};

// SOA RDATA with root names: serial, refresh, retry, expire, then MINIMUM.
inline Bytes soa(std::uint32_t minimum) {
    // Two zero bytes are the two root names; with five 32-bit numbers the RDATA is 22 bytes.
    Bytes r = {0, 0};
    for (const std::uint32_t v : {1u, 7200u, 900u, 1209600u}) put32(r, v);
    put32(r, minimum);
    return r;
}

// The defaults give an OPT record with no options.
struct Opt {
    bool dnssec_ok = false;
    bool client_subnet = false;
    bool cookie = false;
    std::uint16_t udp_size = 1232;
    std::uint8_t extended_rcode = 0;
    std::vector<std::pair<std::uint16_t, Bytes>> options{};  // after the above, in order
};

// EDNS option codes.
inline constexpr std::uint16_t k_nsid = 3, k_cookie = 10, k_keepalive = 11, k_padding = 12, k_ede = 15;

// Holds no section counts: build derives them from the vectors, so a changed message stays
// consistent.
struct Message {
    std::uint16_t id = 0x1234;
    std::uint16_t flags = 0x0100;  // a query with RD; answers set QR and the rest
    std::vector<std::pair<std::string, std::uint16_t>> questions = {{"example.com", 1}};
    std::vector<Rr> answer{}, authority{}, additional{};
    std::optional<Opt> opt{};
    std::vector<Rr> after_opt{};  // additional records after the OPT record
};

// Writes the sections in wire order without compressing names, except for owners given as "@".
inline Bytes build(const Message& m) {
    Bytes out;
    put16(out, m.id);
    put16(out, m.flags);
    put16(out, static_cast<std::uint16_t>(m.questions.size()));
    put16(out, static_cast<std::uint16_t>(m.answer.size()));
    put16(out, static_cast<std::uint16_t>(m.authority.size()));
    // The OPT is an additional record and has to be counted with those before and after it.
    put16(out, static_cast<std::uint16_t>(m.additional.size() + (m.opt ? 1 : 0) + m.after_opt.size()));
    for (const auto& [name, type] : m.questions) {
        put_name(out, name);
        put16(out, type);
        put16(out, 1);
    }
    const auto records = [&out](const std::vector<Rr>& section) {
        for (const Rr& r : section) {
            if (r.name == "@") {
                // 0xC0 0x0C points to offset 12, right after the header, where the first
                // question's name starts. "@" therefore needs at least one question.
                out.push_back(0xC0);
                out.push_back(12);
            } else {
                put_name(out, r.name);
            }
            put16(out, r.type);
            put16(out, 1);
            put32(out, r.ttl);
            put16(out, static_cast<std::uint16_t>(r.rdata.size()));
            out.insert(out.end(), r.rdata.begin(), r.rdata.end());
        }
    };
    // The order must match that of the counts in the header, as records carry no mark of their
    // section.
    for (const auto* section : {&m.answer, &m.authority, &m.additional}) records(*section);
    if (m.opt) {
        out.push_back(0);
        put16(out, 41);
        // An OPT record reuses the class field for the UDP size and the TTL for the extended
        // rcode, version and flags. Extended rcode 1 with DO gives 0x01008000.
        put16(out, m.opt->udp_size);
        put32(out, static_cast<std::uint32_t>(m.opt->extended_rcode) << 24 | (m.opt->dnssec_ok ? 0x00008000u : 0u));
        // Collected apart because RDLENGTH comes before the options and is known only once they
        // are all written.
        Bytes options;
        if (m.opt->client_subnet) {
            put16(options, 8);
            put16(options, 7);
            // Family 1 (IPv4), source prefix 24, scope 0, then only the three address bytes the
            // prefix covers: 2 + 1 + 1 + 3 = 7.
            options.insert(options.end(), {0, 1, 24, 0, 192, 0, 2});
        }
        if (m.opt->cookie) {
            put16(options, 10);
            put16(options, 8);
            for (int i = 0; i < 8; ++i) options.push_back(static_cast<std::uint8_t>(i));
        }
        for (const auto& [code, data] : m.opt->options) {
            put16(options, code);
            put16(options, static_cast<std::uint16_t>(data.size()));
            options.insert(options.end(), data.begin(), data.end());
        }
        put16(out, static_cast<std::uint16_t>(options.size()));
        out.insert(out.end(), options.begin(), options.end());
    }
    records(m.after_opt);
    return out;
}

// An answer to the default question: QR, RD, RA and `rcode`.
inline Message answer(unsigned rcode, std::vector<Rr> an, std::vector<Rr> ns = {}) {
    Message m;
    // The rcode is the low four bits of the flags: 3 gives 0x8183. Values above 15 would spill
    // into other flags; the upper part belongs in Opt::extended_rcode.
    m.flags = static_cast<std::uint16_t>(0x8180 | rcode);
    m.answer = std::move(an);
    m.authority = std::move(ns);
    return m;
}

}  // namespace zelvane::cache::test
