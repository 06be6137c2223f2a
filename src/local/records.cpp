/*
 * Turns two text formats into records in wire form. A zone-file line is cut into fields that keep
 * their escapes until each is read as a name or a string, and the first error ends the line's
 * parsing. Hosts text is treated more leniently: a bad line or name goes on a list of skips and
 * reading continues. Both paths build names with parse_name(), so the same limits hold for either
 * source. Reading a hosts file is separate from parsing its text, and two further helpers derive
 * reverse names and lower-case names in wire form.
 */
#include "local/records.hpp"

#include "core/quoted.hpp"
#include "dns/wire.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace zelvane::local {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Bit 0x20 is the difference between the two cases in ASCII: 'N' (0x4E) becomes 'n' (0x6E). Bytes
// outside A to Z, those above 127 included, come back unchanged whatever the locale.
std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c | 0x20) : c; }

// A field of a record line: the text between quotes for a quoted one, else
// the text up to the next blank, escapes not yet resolved.
struct Field {
    // A view into the line given to split_fields(), so a field must not outlive that line.
    std::string_view text;
    // Kept because quotes change the meaning in parse_record(): a quoted field ends the search for
    // a TTL and class, and is refused as a type.
    bool quoted = false;
};

// Splits a record line into fields (RFC 1035 section 5.1): blanks separate
// them, `"` quotes one (blanks and `;` inside it are text), `\` escapes the
// next character, `;` outside quotes starts the comment.
Result<std::vector<Field>> split_fields(std::string_view line) {
    std::vector<Field> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (is_blank(c)) {
            ++i;
            continue;
        }
        if (c == ';') break;
        const std::size_t start = c == '"' ? i + 1 : i;
        std::size_t j = start;
        for (; j < line.size(); ++j) {
            const char d = line[j];
            // Steps over the escaped character, so that an escaped quote, blank, `;` or
            // parenthesis does not end the field. One step also does for `\DDD`, whose other two
            // digits are no delimiters.
            if (d == '\\') {
                ++j;
                continue;
            }
            if (c == '"' ? d == '"' : (is_blank(d) || d == ';')) break;
            if (c != '"' && (d == '(' || d == ')')) {
                return Error{"parentheses are not supported: write the record on one line"};
            }
        }
        // The loop ran out without meeting an unescaped closing quote. This must come before the
        // clamp below, which would make such a field look complete.
        if (c == '"' && j >= line.size()) return Error{"a quoted string is not closed"};
        j = std::min(j, line.size());  // a final lone backslash, which unescape() reports
        fields.push_back(Field{line.substr(start, j - start), c == '"'});
        // Goes past the closing quote, but stays on the blank or `;` that ended a plain field. No
        // blank is needed after a quoted field: `"a""b"` gives two.
        i = c == '"' ? j + 1 : j;
    }
    return fields;
}

// Resolves the escapes of one field or label: `\DDD` is the byte of that
// decimal value, `\X` the character X.
Result<Bytes> unescape(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(static_cast<std::uint8_t>(text[i]));
            continue;
        }
        if (i + 1 == text.size()) return Error{"it ends in a lone backslash"};
        const auto digit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
        // A digit after the backslash commits to the three-digit form, so `\1x` is an error and
        // not the character 1.
        if (digit(i + 1)) {
            if (!digit(i + 2) || !digit(i + 3)) return Error{"it has a \\DDD escape without three digits"};
            // For example `\065` gives 0 * 100 + 6 * 10 + 5 = 65, the byte of 'A'.
            const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
            if (value > 255) return Error{"it has an escape above \\255"};
            out.push_back(static_cast<std::uint8_t>(value));
            // Stops on the last digit; the loop's own increment moves past it.
            i += 3;
        } else {
            out.push_back(static_cast<std::uint8_t>(text[++i]));
        }
    }
    return out;
}

// The empty string marks a type that local records do not have.
std::string_view type_name(std::uint16_t type) {
    switch (type) {
        case k_type_a: return "A";
        case k_type_aaaa: return "AAAA";
        case k_type_cname: return "CNAME";
        case k_type_ptr: return "PTR";
        case k_type_txt: return "TXT";
        case k_type_mx: return "MX";
        case k_type_srv: return "SRV";
        default: return "";
    }
}

std::uint16_t type_from(std::string_view text) {
    std::string upper{text};
    for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
    // This list, type_name() and the switch in parse_rdata() must cover the same types. One added
    // here alone would end in that switch's default error.
    for (const std::uint16_t t : {k_type_a, k_type_aaaa, k_type_cname, k_type_ptr, k_type_txt, k_type_mx, k_type_srv}) {
        if (upper == type_name(t)) return t;
    }
    // Zero is the "not served" value that parse_record() tests for.
    return 0;
}

// Empty text does not count as digits, which keeps a bare "CLASS" from passing as a class and an
// empty field from passing as a number.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Recognises classes that are not served as well, so that parse_record() can name the class as the
// problem instead of taking "CH" for an unknown record type.
bool is_class(std::string_view text) {
    std::string upper{text};
    for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
    return upper == "IN" || upper == "CH" || upper == "CS" || upper == "HS" ||
           (upper.starts_with("CLASS") && all_digits(std::string_view{upper}.substr(5)));
}

Result<std::uint16_t> parse_u16(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars() reports digits that overflow `unsigned` through ec, and the range test catches
    // the rest: 65535 passes, 65536 does not.
    if (!all_digits(text) || ec != std::errc{} || end != text.data() + text.size() || value > 0xFFFF) {
        return Error{fmt::format("{} is not a number from 0 to 65535", quoted(text))};
    }
    return static_cast<std::uint16_t>(value);
}

void append_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The data of a record of `type` from its fields.
Result<Bytes> parse_rdata(std::uint16_t type, std::span<const Field> fields) {
    const auto count_error = [&](std::string_view takes) {
        return Error{fmt::format("{} takes {}, found {} field{}", type_name(type), takes, fields.size(),
                                 fields.size() == 1 ? "" : "s")};
    };
    // Fields of the fixed shapes: numbers, then a name last.
    const auto fixed = [&](std::size_t numbers, std::string_view takes) -> Result<Bytes> {
        // The name is the extra field: an SRV record has three numbers and a target, so four
        // fields, and gives six bytes followed by the wire name.
        if (fields.size() != numbers + 1) return count_error(takes);
        Bytes out;
        for (std::size_t i = 0; i < numbers; ++i) {
            auto n = parse_u16(fields[i].text);
            if (!n) return n.error();
            dns::append_u16(out, *n);
        }
        // A lone `.` is accepted as a target, although parse_record() refuses it as an owner: `MX
        // 0 .` becomes three zero bytes, two of preference and one for the root.
        auto name = parse_name(fields[numbers].text);
        if (!name) return name.error();
        append_bytes(out, *name);
        return out;
    };
    switch (type) {
        case k_type_a:
        case k_type_aaaa: {
            const bool v4 = type == k_type_a;
            if (fields.size() != 1) return count_error(v4 ? "an IPv4 address" : "an IPv6 address");
            // inet_pton() reads up to a NUL, which a view into the middle of the line does not
            // have, hence the copy. It writes the address in network order, which is the record
            // data as it stands.
            const std::string text{fields[0].text};
            Bytes out(v4 ? 4 : 16);
            if (::inet_pton(v4 ? AF_INET : AF_INET6, text.c_str(), out.data()) != 1) {
                return Error{fmt::format("{} is not an {} address", quoted(text), v4 ? "IPv4" : "IPv6")};
            }
            return out;
        }
        case k_type_cname:
        case k_type_ptr: return fixed(0, "a target name");
        case k_type_mx: return fixed(1, "a preference and a mail exchange name");
        case k_type_srv: return fixed(3, "a priority, a weight, a port and a target name");
        case k_type_txt: {
            if (fields.empty()) return count_error("one or more strings");
            Bytes out;
            for (const Field& f : fields) {
                // The escapes are resolved before the length is tested, so `\065` counts as one
                // byte. Each field stays a string of its own: `"ab" "c"` becomes 2, a, b, 1, c,
                // and `""` a single zero byte.
                auto text = unescape(f.text);
                if (!text) return Error{fmt::format("{} is not a string: {}", quoted(f.text), text.error().message())};
                // RFC 1035 section 3.3: a character-string is a length byte
                // and at most 255 bytes.
                if (text->size() > 255) {
                    return Error{
                        fmt::format("a TXT string has at most 255 bytes, {} has {}", quoted(f.text), text->size())};
                }
                out.push_back(static_cast<std::uint8_t>(text->size()));
                append_bytes(out, *text);
            }
            return out;
        }
        default: return Error{"unreachable record type"};
    }
}

}  // namespace

// Labels are split on the raw text and only then unescaped, so an escaped dot stays inside its
// label: `a\.b.c` has the two labels "a.b" and "c". The letters keep their case; lower_name() is
// the separate step for that.
Result<Bytes> parse_name(std::string_view text) {
    const auto bad = [&](std::string_view why) {
        return Error{fmt::format("{} is not a name: {}", quoted(text), why)};
    };
    if (text.empty()) return bad("it is empty");
    if (text == "@") {
        return Error{"\"@\" stands for an origin, and local records have none: write the name in full"};
    }
    Bytes out;
    if (text == ".") {
        out.push_back(0);
        return out;
    }
    std::size_t start = 0;
    for (;;) {
        // The next unescaped dot ends the label.
        std::size_t end = start;
        while (end < text.size() && text[end] != '.') end += text[end] == '\\' ? 2 : 1;
        // A backslash at the very end makes the scan step one past the text. The clamp keeps the
        // backslash in the label, where unescape() reports it.
        end = std::min(end, text.size());
        if (end == start) return bad("it has an empty label");
        auto label = unescape(text.substr(start, end - start));
        if (!label) return bad(label.error().message());
        if (label->size() > dns::k_max_label_length) return bad("it has a label longer than 63 bytes");
        // Only an unescaped `*` standing alone as the first label is a wildcard. `\*` unescapes to
        // the same byte but begins with a backslash in the text, so it passes as a literal label.
        if (start == 0 && label->size() == 1 && (*label)[0] == '*' && text[0] == '*') {
            return bad("wildcard names are not served");
        }
        out.push_back(static_cast<std::uint8_t>(label->size()));
        append_bytes(out, *label);
        // The added one is the root byte, not yet written, so the limit covers the complete wire
        // name.
        if (out.size() + 1 > dns::k_max_name_length) return bad("it is longer than 255 bytes");
        // The text is not empty here, so the subtraction cannot wrap. In "a.b." the second label
        // ends at index 3, the last character, which must be a dot; "a.b.." goes round again and
        // fails on an empty label.
        if (end >= text.size() - 1) break;  // the end, or a final dot
        start = end + 1;
    }
    out.push_back(0);
    return out;
}

Result<Record> parse_record(std::string_view line) {
    if (line.find_first_of("\r\n") != std::string_view::npos) return Error{"an entry holds one record on one line"};
    if (line.empty() || std::all_of(line.begin(), line.end(), is_blank)) return Error{"the entry is empty"};
    if (is_blank(line.front())) return Error{"the entry begins with a blank: write the owner name first"};
    auto split = split_fields(line);
    if (!split) return split.error();
    const std::vector<Field>& fields = *split;
    // Reached by a line that holds only a comment, which the blank test above lets through.
    if (fields.empty()) return Error{"the entry is empty"};

    Record record;
    auto owner = parse_name(fields[0].text);
    if (!owner) return owner.error();
    // A wire name of one byte is the root byte alone.
    if (owner->size() == 1) return Error{"the root has no local records"};
    record.owner = std::move(*owner);

    bool ttl_seen = false, class_seen = false;
    std::size_t i = 1;
    for (; i < fields.size() && !fields[i].quoted; ++i) {
        const std::string_view f = fields[i].text;
        if (all_digits(f) && !ttl_seen) {
            // RFC 2181 section 8: a TTL is at most 2^31 - 1.
            std::uint64_t ttl = 0;
            // Parsed into 64 bits so that 2147483648 is read in full and fails the range test;
            // digits too long even for that set ec.
            const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), ttl);
            if (ec != std::errc{} || ttl > 0x7FFFFFFF) {
                return Error{fmt::format("TTL {} is above 2147483647 (RFC 2181 section 8)", f)};
            }
            record.ttl = static_cast<std::uint32_t>(ttl);
            ttl_seen = true;
        } else if (is_class(f) && !class_seen) {
            if (f.size() != 2 || (f[0] | 0x20) != 'i' || (f[1] | 0x20) != 'n') {
                return Error{fmt::format("class {} is not served (only IN)", quoted(f))};
            }
            class_seen = true;
        } else {
            break;
        }
    }
    if (i == fields.size()) return Error{"no record type after the owner name"};
    record.type = fields[i].quoted ? 0 : type_from(fields[i].text);
    if (record.type == 0) {
        return Error{
            fmt::format("record type {} is not served (A, AAAA, CNAME, PTR, TXT, MX, SRV)", quoted(fields[i].text))};
    }
    // When the type is the last field the span is empty, and parse_rdata() reports the missing
    // data.
    auto rdata = parse_rdata(record.type, std::span{fields}.subspan(i + 1));
    if (!rdata) return rdata.error();
    // The length of record data is a 16-bit field on the wire. Only TXT can get this far, by
    // having many strings; the other types are bounded by the name limit.
    if (rdata->size() > 0xFFFF) return Error{"the record's data is longer than 65535 bytes"};
    record.rdata = std::move(*rdata);
    return record;
}

HostsText parse_hosts(std::string_view text) {
    HostsText out;
    std::size_t line_no = 0;
    for (std::size_t start = 0; start < text.size();) {
        // Blank and comment lines are counted too, so the number matches the line in the file.
        ++line_no;
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        // Without a `#`, find() gives npos and the whole line is kept.
        line = line.substr(0, line.find('#'));

        // Fields separated by blanks (and a final \r of a CRLF file).
        std::string_view first;
        std::size_t count = 0;
        std::vector<std::string_view> names;
        for (std::size_t i = 0; i < line.size();) {
            if (is_blank(line[i]) || line[i] == '\r') {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < line.size() && !is_blank(line[j]) && line[j] != '\r') ++j;
            const std::string_view field = line.substr(i, j - i);
            if (count == 0) {
                first = field;
            } else {
                names.push_back(field);
            }
            ++count;
            i = j;
        }
        if (count == 0) continue;
        const std::string address{first};
        std::array<std::uint8_t, 16> bytes{};
        std::uint16_t type = k_type_a;
        std::size_t size = 4;
        // IPv4 is tried first and the same buffer then serves for IPv6; type and size, preset for
        // IPv4, change only when the second attempt succeeds.
        if (::inet_pton(AF_INET, address.c_str(), bytes.data()) != 1) {
            if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
                out.skipped.push_back({line_no, fmt::format("{} is not an IP address", quoted(address))});
                continue;
            }
            type = k_type_aaaa;
            size = 16;
        }
        if (names.empty()) {
            out.skipped.push_back({line_no, fmt::format("no name after the address {}", address)});
            continue;
        }
        for (const std::string_view name : names) {
            auto wire = parse_name(name);
            if (!wire || wire->size() == 1) {
                out.skipped.push_back(
                    {line_no, wire ? std::string{"the root has no local records"} : wire.error().message()});
                continue;
            }
            out.records.push_back(
                {line_no, Record{std::move(*wire), type, k_default_ttl, Bytes(bytes.begin(), bytes.begin() + size)}});
        }
    }
    return out;
}

Result<std::string> read_hosts_file(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the file type
    // test below can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error{system_error_text(errno)};
    // Closes the descriptor on the error paths after the open. Callers pass the text of errno as
    // the argument, so it is built before close() can change errno.
    const auto fail = [fd](std::string reason) {
        ::close(fd);
        return Error{std::move(reason)};
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const auto too_big = [&] {
        return fail(fmt::format("longer than {} MiB, the most a hosts file may have", k_max_hosts_file >> 20));
    };
    // Tested before the reserve below, which therefore asks for no more than the bound.
    if (static_cast<std::uint64_t>(st.st_size) > k_max_hosts_file) return too_big();
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 65536> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal has failed without losing data, so it is simply repeated.
        // This test must precede the general error test.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(system_error_text(errno));
        if (n == 0) break;
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(n) > k_max_hosts_file) return too_big();
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Result<std::string>{boost::system::in_place_value, std::move(text)};
}

Bytes reverse_name(ByteView address) {
    Bytes out;
    const auto label = [&](std::string_view text) {
        out.push_back(static_cast<std::uint8_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    };
    if (address.size() == 4) {
        for (std::size_t i = 4; i-- > 0;) label(fmt::format("{}", address[i]));
        label("in-addr");
    } else {
        constexpr std::string_view k_hex = "0123456789abcdef";
        for (std::size_t i = address.size(); i-- > 0;) {
            // The low nibble goes first because the whole address is reversed: a last byte of 0x1a
            // starts the name with the labels "a" and "1".
            label(k_hex.substr(address[i] & 0x0F, 1));
            label(k_hex.substr(address[i] >> 4, 1));
        }
        label("ip6");
    }
    label("arpa");
    out.push_back(0);
    return out;
}

Bytes lower_name(ByteView name) {
    Bytes out(name.begin(), name.end());
    // Length bytes are at most 63, below 'A', so they are left alone.
    for (auto& b : out) b = lower(b);
    return out;
}

}  // namespace zelvane::local
