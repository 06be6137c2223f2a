// Building the local data: every source parsed into records, the PTR
// records made, the records grouped by name and type into flat arrays, the
// rules between records checked, and the open-addressing table of names.
#include "local/local_data.hpp"

#include "core/log.hpp"
#include "core/quoted.hpp"
#include "dns/message.hpp"
#include "local/name_key.hpp"
#include "local/private_zones.hpp"
#include "local/records.hpp"

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

namespace zelvane::local {

namespace {

constexpr std::string_view k_target = "zelvane::local";

// The most bytes of records one name may have: with the question, a chain
// of k_max_chain CNAMEs and an OPT record, every answer still fits the
// 65,535 bytes of a message.
constexpr std::size_t k_max_name_records = 60'000;

// Records past which the build's memory is handed back at its end.
constexpr std::size_t k_trim_after = 10'000;

// Where a record came from, for the error that names it: an entry of
// `records`, or a line of a hosts file (source counted after the records).
struct Origin {
    std::uint32_t source = 0;
    std::uint32_t line = 0;
};

struct Item {
    Bytes key;  // the owner in lower case
    Record record;
    Origin origin;
};

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

std::string name_text(ByteView name) { return dns::presentation_name(name, 0); }

void append_u32(Bytes& out, std::uint32_t v) {
    dns::append_u16(out, static_cast<std::uint16_t>(v >> 16));
    dns::append_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// A whole record, its owner written out.
Bytes whole_record(ByteView owner, std::uint16_t type, std::uint32_t ttl, ByteView rdata) {
    Bytes out(owner.begin(), owner.end());
    dns::append_u16(out, type);
    dns::append_u16(out, k_class_in);
    append_u32(out, ttl);
    dns::append_u16(out, static_cast<std::uint16_t>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
    return out;
}

// RFC 6303 section 3.
Bytes zone_soa(ByteView apex) {
    Bytes rdata(apex.begin(), apex.end());
    constexpr std::string_view k_contact = "\6nobody\7invalid";
    rdata.insert(rdata.end(), k_contact.begin(), k_contact.end());
    rdata.push_back(0);
    for (const std::uint32_t v : {1u, 3600u, 1200u, 604800u, k_private_ttl}) append_u32(rdata, v);
    return whole_record(apex, k_type_soa, k_private_ttl, rdata);
}

}  // namespace

class Builder {
public:
    explicit Builder(const Sources& sources) : sources_{sources} {}

    Result<std::shared_ptr<const LocalData>> run() {
        if (auto read = read_sources(); !read) return read.error();
        make_ptrs();
        if (auto grouped = group(); !grouped) return grouped.error();
        if (sources_.private_zones) add_zones();
        if (auto chains = link_chains(); !chains) return chains.error();
        const bool large = items_.size() >= k_trim_after;
        items_ = {};
        cname_origins_ = {};
        auto built = std::shared_ptr<const LocalData>{new LocalData(std::move(data_))};
#if defined(__GLIBC__)
        // The parsed items take some three times what the tables keep, and
        // the tables, allocated last, pin the heap above them: give the
        // pages back (100,000 records: 62 MB of RSS down to 31 MB).
        if (large) ::malloc_trim(0);
#endif
        return built;
    }

private:
    std::string describe(Origin o) const {
        if (o.source < sources_.records.size()) return "[local] records entry " + quoted(sources_.records[o.source]);
        return fmt::format("[local] hosts_files entry {}, line {}",
                           sources_.hosts_files[o.source - sources_.records.size()], o.line);
    }
    Error fail(Origin o, std::string reason) const {
        return Error{std::move(reason)}.context("cannot use " + describe(o));
    }

    Result<void> read_sources() {
        const auto& lines = sources_.records;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto record = parse_record(lines[i]);
            if (!record) return fail({static_cast<std::uint32_t>(i), 0}, record.error().message());
            Bytes key = lower_name(record->owner);
            items_.push_back({std::move(key), std::move(*record), {static_cast<std::uint32_t>(i), 0}});
        }
        for (std::size_t j = 0; j < sources_.hosts_files.size(); ++j) {
            const std::string& path = sources_.hosts_files[j];
            auto text = read_hosts_file(path);
            if (!text) return Error{text.error().message()}.context("cannot use [local] hosts_files entry " + path);
            HostsText hosts = parse_hosts(*text);
            if (!hosts.skipped.empty()) {
                const HostsSkip& first = hosts.skipped.front();
                ZLOG_WARN(k_target, "skipped hosts file lines", log::kv("path", path),
                          log::kv("lines", hosts.skipped.size()), log::kv("first_line", first.line),
                          log::kv("reason", first.reason));
            }
            const auto source = static_cast<std::uint32_t>(lines.size() + j);
            for (auto& [line, record] : hosts.records) {
                Bytes key = lower_name(record.owner);
                items_.push_back({std::move(key), std::move(record), {source, static_cast<std::uint32_t>(line)}});
            }
        }
        return {};
    }

    // One PTR record for each address of an A or AAAA record, naming the
    // first owner the address was written for, unless the configuration
    // gives the reverse name a PTR or CNAME of its own (RFC 2317 delegations
    // are written as CNAMEs).
    void make_ptrs() {
        std::unordered_set<std::string_view> taken;
        std::vector<Bytes> made;
        for (const Item& item : items_) {
            if (item.record.type == k_type_ptr || item.record.type == k_type_cname) taken.insert(as_text(item.key));
        }
        const std::size_t explicit_count = items_.size();
        std::vector<Item> ptrs;
        for (std::size_t i = 0; i < explicit_count; ++i) {
            const Item& item = items_[i];
            if (item.record.type != k_type_a && item.record.type != k_type_aaaa) continue;
            Bytes reverse = reverse_name(item.record.rdata);
            ptrs.push_back({reverse, Record{reverse, k_type_ptr, item.record.ttl, item.record.owner}, item.origin});
            if (!taken.insert(as_text(ptrs.back().key)).second) ptrs.pop_back();
        }
        for (auto& p : ptrs) items_.push_back(std::move(p));
    }

    Result<void> group() {
        std::vector<std::uint32_t> order(items_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
        // Stable: the records of one name and type keep the order written.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const Item& x = items_[a];
            const Item& y = items_[b];
            if (x.key != y.key) return x.key < y.key;
            return x.record.type < y.record.type;
        });
        std::size_t names = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i == 0 || items_[order[i]].key != items_[order[i - 1]].key) ++names;
        }
        const std::size_t zones = sources_.private_zones ? private_zone_names().size() : 0;
        size_table(names + zones);
        data_.nodes_.reserve(names + zones);

        for (std::size_t a = 0; a < order.size();) {
            std::size_t b = a;
            while (b < order.size() && items_[order[b]].key == items_[order[a]].key) ++b;
            if (auto node = add_name(std::span{order}.subspan(a, b - a)); !node) return node.error();
            a = b;
        }
        return {};
    }

    // The node of one name from its items, sorted by type.
    Result<void> add_name(std::span<const std::uint32_t> group) {
        const Bytes& key = items_[group[0]].key;
        LocalData::Node node;
        node.first_rrset = static_cast<std::uint32_t>(data_.rrsets_.size());
        std::size_t name_bytes = 0;
        std::optional<Origin> cname;
        for (std::size_t a = 0; a < group.size();) {
            const std::uint16_t type = items_[group[a]].record.type;
            std::size_t b = a;
            while (b < group.size() && items_[group[b]].record.type == type) ++b;
            // RFC 2181 section 5: an RRset holds no record twice, and its
            // records share one TTL; as a resolver does (section 5.2), the
            // lowest one written counts.
            std::vector<std::uint32_t> kept;
            std::uint32_t ttl = UINT32_MAX;
            for (std::size_t i = a; i < b; ++i) {
                const Item& item = items_[group[i]];
                ttl = std::min(ttl, item.record.ttl);
                const bool twice = std::any_of(kept.begin(), kept.end(), [&](std::uint32_t k) {
                    return items_[k].record.rdata == item.record.rdata;
                });
                if (twice) continue;
                kept.push_back(group[i]);
                // Each record goes out with a 2-byte pointer as its owner.
                name_bytes += 2 + 10 + item.record.rdata.size();
                if (name_bytes > k_max_name_records) {
                    return fail(item.origin,
                                fmt::format("{} has more records than one DNS message holds", name_text(key)));
                }
            }
            if (type == k_type_cname) {
                cname = items_[kept[0]].origin;
                if (kept.size() > 1) {
                    return fail(items_[kept[1]].origin,
                                fmt::format("{} has two CNAME records; a name has one at most (RFC 1034 section 3.6.2)",
                                            name_text(key)));
                }
            }
            LocalData::RRset rrset{type, static_cast<std::uint32_t>(data_.data_.size()), 0};
            for (const std::uint32_t k : kept) {
                const Record& r = items_[k].record;
                dns::append_u16(data_.data_, type);
                dns::append_u16(data_.data_, k_class_in);
                append_u32(data_.data_, ttl);
                dns::append_u16(data_.data_, static_cast<std::uint16_t>(r.rdata.size()));
                data_.data_.insert(data_.data_.end(), r.rdata.begin(), r.rdata.end());
            }
            rrset.size = static_cast<std::uint32_t>(data_.data_.size() - rrset.offset);
            data_.records_ += kept.size();
            data_.rrsets_.push_back(rrset);
            ++node.rrset_count;
            a = b;
        }
        if (cname && node.rrset_count > 1) {
            return fail(*cname, fmt::format("{} has other records beside its CNAME; a CNAME must be the only record "
                                            "of its name (RFC 1034 section 3.6.2)",
                                            name_text(key)));
        }
        const auto index = insert_name(key, node);
        if (cname) cname_origins_.emplace_back(index, *cname);
        ++data_.names_with_records_;
        return {};
    }

    void size_table(std::size_t names) {
        // At most half full, so a probe for a missing name ends soon.
        unsigned bits = 4;
        while ((std::size_t{1} << bits) < 2 * names) ++bits;
        data_.slot_bits_ = bits;
        data_.slots_.assign(std::size_t{1} << bits, 0);
    }

    std::uint32_t insert_name(ByteView key, LocalData::Node node) {
        const NameKey k = NameKey::from_wire(key);
        node.hash = k.hashes[0];
        node.name = static_cast<std::uint32_t>(data_.names_.size());
        node.name_size = static_cast<std::uint8_t>(k.size);
        data_.names_.insert(data_.names_.end(), k.bytes.begin(), k.bytes.begin() + k.size);
        const auto index = static_cast<std::uint32_t>(data_.nodes_.size());
        data_.nodes_.push_back(node);
        const std::size_t mask = data_.slots_.size() - 1;
        for (std::size_t s = slot_of(node.hash);; s = (s + 1) & mask) {
            if (data_.slots_[s] == 0) {
                data_.slots_[s] = index + 1;
                break;
            }
        }
        return index;
    }

    std::size_t slot_of(std::uint64_t hash) const { return (hash * 0x9E3779B97F4A7C15ULL) >> (64 - data_.slot_bits_); }

    void add_zones() {
        const auto& names = private_zone_names();
        for (std::size_t z = 0; z < names.size(); ++z) {
            auto apex = parse_name(names[z]);
            const NameKey k = NameKey::from_wire(*apex);
            std::int32_t node = data_.find(k.hashes[0], k.bytes.data(), k.size);
            if (node < 0) node = static_cast<std::int32_t>(insert_name(*apex, LocalData::Node{}));
            data_.nodes_[static_cast<std::size_t>(node)].apex_of = static_cast<std::int16_t>(z);
            data_.zones_.push_back(
                {names[z] == "localhost.", zone_soa(*apex), whole_record(*apex, k_type_ns, k_private_ttl, *apex)});
        }
        // Which zone holds each local name, and the sorted list of those names
        // (labels reversed) that tells an empty non-terminal from a name that
        // does not exist.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // offset, size in reversed_
        for (auto& node : data_.nodes_) {
            if (node.rrset_count == 0) continue;
            const NameKey k = NameKey::from_wire(ByteView{data_.names_}.subspan(node.name, node.name_size));
            node.zone = data_.zone_of(k);
            if (node.zone < 0) continue;
            const auto offset = static_cast<std::uint32_t>(data_.reversed_.size());
            data_.reversed_.push_back(0);
            for (std::size_t i = k.labels; i-- > 0;) {
                data_.reversed_.insert(data_.reversed_.end(), k.suffix(i), k.bytes.data() + k.starts[i + 1]);
            }
            data_.reversed_[offset] = static_cast<std::uint8_t>(data_.reversed_.size() - offset - 1);
            data_.reversed_order_.push_back(offset);
        }
        std::sort(data_.reversed_order_.begin(), data_.reversed_order_.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return data_.reversed_key(a) < data_.reversed_key(b); });
    }

    // Each CNAME's target node, and the chains checked: no loop, at most
    // k_max_chain CNAMEs through local names.
    Result<void> link_chains() {
        auto& nodes = data_.nodes_;
        for (const auto& [index, origin] : cname_origins_) {
            const auto& rrset = data_.rrsets_[nodes[index].first_rrset];
            const ByteView target = ByteView{data_.data_}.subspan(rrset.offset + 10, rrset.size - 10);
            const NameKey k = NameKey::from_wire(target);
            const std::int32_t found = data_.find(k.hashes[0], k.bytes.data(), k.size);
            if (found >= 0 && nodes[static_cast<std::size_t>(found)].rrset_count > 0) nodes[index].cname_target = found;
        }
        for (const auto& [start, origin] : cname_origins_) {
            std::vector<std::int32_t> path{static_cast<std::int32_t>(start)};
            for (std::int32_t next = nodes[start].cname_target; next >= 0;
                 next = nodes[static_cast<std::size_t>(next)].cname_target) {
                const bool loop = std::find(path.begin(), path.end(), next) != path.end();
                path.push_back(next);
                if (loop) {
                    std::string text = "CNAME loop:";
                    for (std::size_t i = 0; i < path.size(); ++i) {
                        text += (i == 0 ? " " : " -> ") + node_text(path[i]);
                    }
                    return fail(origin, std::move(text));
                }
                if (data_.is_cname(nodes[static_cast<std::size_t>(next)]) && path.size() > k_max_chain) {
                    return fail(origin, fmt::format("the CNAME chain from {} has more than {} records",
                                                    node_text(path.front()), k_max_chain));
                }
            }
        }
        return {};
    }

    std::string node_text(std::int32_t n) const {
        const auto& node = data_.nodes_[static_cast<std::size_t>(n)];
        return name_text(ByteView{data_.names_}.subspan(node.name, node.name_size));
    }

    const Sources& sources_;
    std::vector<Item> items_;
    std::vector<std::pair<std::uint32_t, Origin>> cname_origins_;  // node, its CNAME's origin
    LocalData data_;
};

Result<std::shared_ptr<const LocalData>> LocalData::build(const Sources& sources) { return Builder{sources}.run(); }

std::int32_t LocalData::find(std::uint64_t hash, const std::uint8_t* name, std::size_t size) const {
    if (slots_.empty()) return -1;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = (hash * 0x9E3779B97F4A7C15ULL) >> (64 - slot_bits_);; s = (s + 1) & mask) {
        const std::uint32_t entry = slots_[s];
        if (entry == 0) return -1;
        const Node& node = nodes_[entry - 1];
        if (node.hash == hash && node.name_size == size && std::equal(name, name + size, names_.data() + node.name)) {
            return static_cast<std::int32_t>(entry - 1);
        }
    }
}

std::int16_t LocalData::zone_of(const NameKey& name) const {
    if (zones_.empty()) return -1;
    // Only names under arpa, invalid and localhost can be in one: most
    // queries stop at this test.
    const std::size_t last = name.labels == 0 ? 0 : name.labels - 1;
    const ByteView tld{name.suffix(last), name.suffix_size(last)};
    const auto is = [&](std::string_view wire) { return as_text(tld) == wire; };
    using namespace std::string_view_literals;
    if (!is("\4arpa\0"sv) && !is("\7invalid\0"sv) && !is("\11localhost\0"sv)) return -1;
    for (std::size_t i = last + 1; i-- > 0;) {
        const std::int32_t n = find(name.hashes[i], name.suffix(i), name.suffix_size(i));
        if (n >= 0 && nodes_[static_cast<std::size_t>(n)].apex_of >= 0)
            return nodes_[static_cast<std::size_t>(n)].apex_of;
    }
    return -1;
}

std::string_view LocalData::reversed_key(std::uint32_t offset) const {
    return as_text(ByteView{reversed_}.subspan(offset + 1, reversed_[offset]));
}

bool LocalData::has_names_below(std::string_view reversed) const {
    const auto it =
        std::lower_bound(reversed_order_.begin(), reversed_order_.end(), reversed,
                         [&](std::uint32_t offset, std::string_view key) { return reversed_key(offset) < key; });
    if (it == reversed_order_.end()) return false;
    const std::string_view key = reversed_key(*it);
    return key.size() > reversed.size() && key.starts_with(reversed);
}

bool LocalData::is_cname(const Node& node) const {
    return node.rrset_count == 1 && rrsets_[node.first_rrset].type == k_type_cname;
}

}  // namespace zelvane::local
