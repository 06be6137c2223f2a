#include "dns/wire.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelvane::dns {

std::string DnsMessageError::message() const {
    return (kind_ == Kind::Parse ? "invalid DNS message: " : "failed to serialize DNS message: ") + detail_;
}

std::string_view type_text(std::uint16_t type) {
    switch (type) {
        case 0: return "ZERO";
        case 1: return "A";
        case 2: return "NS";
        case 5: return "CNAME";
        case 6: return "SOA";
        case 10: return "NULL";
        case 12: return "PTR";
        case 13: return "HINFO";
        case 15: return "MX";
        case 16: return "TXT";
        case 24: return "SIG";
        case 25: return "KEY";
        case 28: return "AAAA";
        case 33: return "SRV";
        case 35: return "NAPTR";
        case 37: return "CERT";
        case 41: return "OPT";
        case 43: return "DS";
        case 44: return "SSHFP";
        case 46: return "RRSIG";
        case 47: return "NSEC";
        case 48: return "DNSKEY";
        case 50: return "NSEC3";
        case 51: return "NSEC3PARAM";
        case 52: return "TLSA";
        case 59: return "CDS";
        case 60: return "CDNSKEY";
        case 61: return "OPENPGPKEY";
        case 62: return "CSYNC";
        case 64: return "SVCB";
        case 65: return "HTTPS";
        case 250: return "TSIG";
        case 251: return "IXFR";
        case 252: return "AXFR";
        case 255: return "ANY";
        case 257: return "CAA";
        case 65305: return "ANAME";
        default: return "Unknown";
    }
}

namespace {

constexpr const char* k_cut_short = "unexpected end of input";

// Positions of one name remembered for later names; a name has at most 128
// labels with its root, and a walk ends at the first known suffix.
constexpr std::size_t k_max_visits = 256;

enum : std::uint16_t {
    k_class_in = 1,
    k_class_none = 254,
    k_class_any = 255,
};

// The decoder's error texts name every type whose RDATA it checks; DNAME is
// one of them but not a type the query log names.
std::string_view checked_type_name(std::uint16_t type) { return type == k_type_dname ? "DNAME" : type_text(type); }

}  // namespace

class Decoder {
public:
    Decoder(ByteView wire, std::string& error) : w_{wire}, error_{error} {}

    bool decode(MessageView& m) {
        if (w_.size() > k_max_message_size)
            return fail(fmt::format("message of {} bytes is longer than 65535", w_.size()));
        if (w_.size() < k_header_size) return fail(k_cut_short);
        m.wire_ = w_;
        Header& h = m.header_;
        h.id = read_u16(w_, 0);
        h.flags = read_u16(w_, 2);
        h.qdcount = read_u16(w_, 4);
        h.ancount = read_u16(w_, 6);
        h.nscount = read_u16(w_, 8);
        h.arcount = read_u16(w_, 10);
        pos_ = k_header_size;

        // A question takes at least 5 bytes; a count beyond what the bytes can
        // hold must not make us reserve for it.
        if (h.qdcount > m.questions_.capacity())
            m.questions_.reserve(std::min<std::size_t>(h.qdcount, (w_.size() - k_header_size) / 5));
        for (unsigned i = 0; i < h.qdcount; ++i) {
            const std::size_t name_offset = pos_;
            if (!name(w_.size(), k_cut_short)) return false;
            if (w_.size() - pos_ < 4) return fail(k_cut_short);
            m.questions_.push_back(
                Question{static_cast<std::uint16_t>(name_offset), read_u16(w_, pos_), read_u16(w_, pos_ + 2)});
            pos_ += 4;
        }
        m.question_end_ = pos_;

        const std::uint16_t counts[3] = {h.ancount, h.nscount, h.arcount};
        for (int section = 0; section < 3; ++section) {
            for (unsigned i = 0; i < counts[section]; ++i) {
                if (!record(m, section == 2)) return false;
            }
        }
        if (pos_ != w_.size()) return fail("trailing bytes after message");
        return true;
    }

private:
    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    // Reads the name at pos_ and leaves pos_ just past its inline part, which
    // must end before `limit`. Compression pointers (RFC 1035 section 4.1.4)
    // must point strictly before the stretch of labels they end, so the
    // targets of one name strictly decrease and no name can loop.
    bool name(std::size_t limit, const char* cut_text) {
        std::size_t p = pos_;
        std::size_t segment_start = p;
        std::size_t length = 1;  // the root byte
        std::size_t end = 0;
        bool jumped = false;
        // Every position read, with the length gathered before it, so that
        // known_ can learn the suffix that starts there.
        struct Visit {
            std::uint16_t at;
            std::uint8_t length_before;
        };
        Visit visits[k_max_visits];
        std::size_t visited = 0;
        for (;;) {
            if (p >= limit) return fail(cut_text);
            if (visited < k_max_visits) {
                visits[visited++] = {static_cast<std::uint16_t>(p), static_cast<std::uint8_t>(length)};
            }
            const std::uint8_t b = w_[p];
            switch (b & 0xC0) {
                case 0x00:
                    if (b == 0) return name_done(jumped ? end : p + 1, length, visits, visited);
                    length += 1u + b;
                    if (length > k_max_name_length) return fail("name longer than 255 bytes");
                    p += 1u + b;
                    break;
                case 0xC0: {
                    if (p + 1 >= limit) return fail(cut_text);
                    const std::size_t target = static_cast<std::size_t>((b & 0x3F) << 8 | w_[p + 1]);
                    if (target >= p) return fail("compression pointer does not point backwards");
                    if (target >= segment_start) return fail("compression pointer loop");
                    if (target < k_header_size) return fail("compression pointer into the header");
                    if (!jumped) {
                        jumped = true;
                        end = p + 2;
                        // Earlier bytes are all inside the message and before
                        // any RDATA end we were given.
                        limit = w_.size();
                        if (known_.empty()) known_.resize(w_.size(), 0);
                    }
                    // Reading on from a jump target is the same as reading a
                    // name that starts there, so a suffix already checked
                    // need not be walked again.
                    if (const std::size_t suffix = known_[target]; suffix != 0) {
                        length += suffix - 1;
                        if (length > k_max_name_length) return fail("name longer than 255 bytes");
                        return name_done(end, length, visits, visited);
                    }
                    p = segment_start = target;
                    break;
                }
                case 0x40: return fail("unsupported label type 0x40");
                default: return fail("unsupported label type 0x80");
            }
        }
    }

    template <typename Visit>
    bool name_done(std::size_t next, std::size_t length, const Visit* visits, std::size_t visited) {
        pos_ = next;
        name_length_ = length;
        // Each suffix of a valid name read in place is valid read on its own
        // (the rules only get looser), so all of them can be remembered.
        if (!known_.empty()) {
            for (std::size_t i = 0; i < visited; ++i) {
                known_[visits[i].at] = static_cast<std::uint8_t>(length - visits[i].length_before + 1);
            }
        }
        return true;
    }

    bool record(MessageView& m, bool additional) {
        if (!name(w_.size(), k_cut_short)) return false;
        const std::size_t owner_length = name_length_;
        if (w_.size() - pos_ < 10) return fail(k_cut_short);
        const std::uint16_t type = read_u16(w_, pos_);
        const std::uint16_t klass = read_u16(w_, pos_ + 2);
        const std::size_t rdlength = read_u16(w_, pos_ + 8);
        pos_ += 10;
        if (w_.size() - pos_ < rdlength) return fail(k_cut_short);
        const std::size_t rdata_end = pos_ + rdlength;

        if (type == k_type_opt) {
            // RFC 6891 section 6.1.1: one OPT at most, in the additional
            // section, owned by the root.
            if (!additional) return fail("OPT record outside the additional section");
            if (m.edns_udp_size_) return fail("more than one OPT record");
            if (owner_length != 1) return fail("OPT record with non-root owner");
            m.edns_udp_size_ = klass;
            while (pos_ < rdata_end) {
                if (rdata_end - pos_ < 4) return fail("OPT option header runs past the end of RDATA");
                const std::size_t len = read_u16(w_, pos_ + 2);
                pos_ += 4;
                if (rdata_end - pos_ < len) return fail("OPT option runs past the end of RDATA");
                pos_ += len;
            }
            return true;
        }
        // RFC 2136 section 2.4 and 2.5: UPDATE prerequisites and deletions
        // carry class ANY or NONE with empty RDATA, whatever the type.
        if (rdlength == 0 && (klass == k_class_any || klass == k_class_none)) return true;

        switch (type) {
            case k_type_a:
            case k_type_aaaa: {
                // Addresses of other classes (CHAOS A) have other shapes.
                const std::size_t want = type == k_type_a ? 4 : 16;
                if (klass == k_class_in && rdlength != want) return shape_error(type, rdlength);
                break;
            }
            case k_type_ns:
            case k_type_cname:
            case k_type_ptr:
            case k_type_dname:
                if (!rdata_names(type, 0, 1, rdata_end)) return false;
                break;
            case k_type_mx:
                if (!rdata_names(type, 2, 1, rdata_end)) return false;
                break;
            case k_type_srv:
                if (!rdata_names(type, 6, 1, rdata_end)) return false;
                break;
            case k_type_soa:
                if (!rdata_names(type, 0, 2, rdata_end)) return false;
                if (rdata_end - pos_ != 20) return shape_error(type, rdlength);
                break;
            case k_type_txt:
                // RFC 1035 section 3.3.14: one or more character-strings.
                if (rdlength == 0) return fail("TXT record with empty RDATA");
                for (std::size_t p = pos_; p < rdata_end; p += 1u + w_[p]) {
                    if (rdata_end - p < 1u + w_[p]) return fail("TXT string runs past the end of RDATA");
                }
                break;
            default: break;
        }
        pos_ = rdata_end;
        return true;
    }

    // Checks RDATA of `fixed` bytes followed by `count` names; for every type
    // but SOA the names must end exactly at `rdata_end`.
    bool rdata_names(std::uint16_t type, std::size_t fixed, int count, std::size_t rdata_end) {
        const std::size_t rdlength = rdata_end - pos_;
        if (rdlength < fixed + 1) return shape_error(type, rdlength);
        pos_ += fixed;
        for (int i = 0; i < count; ++i) {
            if (!name(rdata_end, "name runs past the end of RDATA")) {
                error_ = fmt::format("{} record: {}", checked_type_name(type), error_);
                return false;
            }
        }
        if (type != k_type_soa && pos_ != rdata_end) return shape_error(type, rdlength);
        return true;
    }

    bool shape_error(std::uint16_t type, std::size_t rdlength) {
        return fail(fmt::format("{} record with {} bytes of RDATA", checked_type_name(type), rdlength));
    }

    ByteView w_;
    std::size_t pos_ = 0;
    std::size_t name_length_ = 0;  // uncompressed length of the last name read
    // Uncompressed length of the checked name suffix at each offset (0: not
    // known yet). Made at the first compression pointer; with it every
    // position is walked at most once and decoding stays linear in the size
    // of the message, however deep its pointer chains.
    boost::container::small_vector<std::uint8_t, 512> known_;
    std::string& error_;
};

DnsResult<MessageView> parse_dns_message(ByteView bytes) {
    // Decoded in place and returned by name on both paths, so the message is
    // never moved on the way out.
    DnsResult<MessageView> result{boost::system::in_place_value};
    std::string error;
    if (!Decoder{bytes, error}.decode(*result)) {
        result = DnsMessageError{DnsMessageError::Kind::Parse, std::move(error)};
    }
    return result;
}

std::size_t expanded_name_length(ByteView wire, std::size_t offset) {
    std::size_t length = 1;
    for_each_label(wire, offset, [&](ByteView label) { length += 1 + label.size(); });
    return length;
}

void append_expanded_name(ByteView wire, std::size_t offset, Bytes& out) {
    for_each_label(wire, offset, [&](ByteView label) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    });
    out.push_back(0);
}

}  // namespace zelvane::dns
