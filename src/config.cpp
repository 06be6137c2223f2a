#include "config.hpp"

#include "quoted.hpp"
#include "utf8.hpp"

// The distribution's toml++ shared library is built with exceptions, so its
// exported entry points throw. The service never throws, so this one unit
// compiles toml++ inline with exceptions off: parse() then returns a
// toml::parse_result. No other unit includes toml++, so the two modes never
// meet in one program.
#undef TOML_SHARED_LIB
#undef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/impl/preprocessor.h>
// toml++ 3.3 asserts (and, under NDEBUG with clang, tells the optimiser to
// assume) that a table header starts with a key character, before its own
// check that reports the syntax error; a header such as [+a] would abort a
// debug build and is undefined behaviour in a release one. Its checks after
// these assumptions handle every input, so the assumptions are dropped.
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)
#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <fcntl.h>
#include <unistd.h>

namespace zelvane::config {

namespace {

// ---------------------------------------------------------------------------
// Positioned error text
// ---------------------------------------------------------------------------

// Number of characters in a UTF-8 text; a stray byte counts as one character,
// so texts that fail validation (fuzz input) still lay out.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Line `line` (1-based) of `text`, without its line break. toml++ skips a
// leading byte order mark without counting it, so it is not shown either.
std::string_view source_line(std::string_view text, std::size_t line) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    auto content = text.substr(start, text.find('\n', start) - start);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    return content;
}

// The five-line layout: header, gutter, the source line, carets under the
// span (cut at the end of its first line, at least one), the message.
// Columns from toml++ count code points, which is what the carets need.
std::string positioned(std::string_view text, const toml::source_region& where,
                       std::string_view message) {
    const std::size_t line = where.begin.line;
    const std::size_t column = std::max<std::size_t>(where.begin.column, 1);
    const auto content = source_line(text, line);
    const std::size_t line_chars = char_count(content);
    const std::size_t left = line_chars >= column ? line_chars - column + 1 : 0;
    std::size_t width = left;
    if (where.end.line == where.begin.line) {
        width = where.end.column > column ? where.end.column - column : 1;
    }
    width = std::max<std::size_t>(std::min(width, left), 1);

    const std::string gutter(fmt::formatted_size("{}", line) + 1, ' ');
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
    out += gutter;
    out += "|\n";
    out += fmt::format("{} | {}\n", line, content);
    out += gutter;
    out += '|';
    out.append(column, ' ');
    out.append(width, '^');
    out += '\n';
    out += message;
    return out;
}

// ---------------------------------------------------------------------------
// Mapping TOML nodes onto the record
// ---------------------------------------------------------------------------

struct Failure {
    std::string message;
    std::optional<toml::source_region> where;  // empty: position unknown
};
using Outcome = std::optional<Failure>;

// The part of the file a complaint about `node` points at. Header tables
// already carry just their header; an array of tables spans all its headers,
// so point at the first one.
toml::source_region span_of(const toml::node& node) {
    if (const auto* arr = node.as_array(); arr && !arr->empty()) {
        const auto& first = (*arr)[0];
        if (first.is_table() && !first.as_table()->is_inline() &&
            first.source().begin == node.source().begin) {
            return first.source();
        }
    }
    return node.source();
}

Failure fail_at(const toml::node& node, std::string message) {
    return Failure{std::move(message), span_of(node)};
}

// Shortest text that reads back as the same double, in plain decimal
// notation, always with a decimal point: 1.5, 1.0, 100000000000000000000.0.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::array<char, 400> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
    std::string s(buf.data(), res.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// What was found, in the words of the "invalid type" message.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + quoted(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            std::ostringstream os;
            if (const auto* d = node.as_date()) os << d->get();
            if (const auto* t = node.as_time()) os << t->get();
            if (const auto* dt = node.as_date_time()) os << dt->get();
            return fmt::format("datetime `{}`", os.str());
        }
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::none:
            break;
    }
    return "unit";
}

Failure invalid_type(const toml::node& node, std::string_view expected) {
    return fail_at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// The name of the unsigned 64-bit integer type in messages.
constexpr std::string_view k_u64 = "u64";

Outcome read_string(const toml::node& node, std::string& out) {
    const auto* s = node.as_string();
    if (s == nullptr) return invalid_type(node, "a string");
    out = s->get();
    return std::nullopt;
}

Outcome read_bool(const toml::node& node, bool& out) {
    const auto* b = node.as_boolean();
    if (b == nullptr) return invalid_type(node, "a boolean");
    out = b->get();
    return std::nullopt;
}

Outcome read_u64(const toml::node& node, std::uint64_t& out) {
    const auto* i = node.as_integer();
    if (i == nullptr) return invalid_type(node, k_u64);
    if (i->get() < 0) {
        return fail_at(node, fmt::format("invalid value: integer `{}`, expected {}", i->get(), k_u64));
    }
    out = static_cast<std::uint64_t>(i->get());
    return std::nullopt;
}

template <typename T>
struct Field {
    std::string_view key;
    Outcome (*read)(const toml::node&, T&);
    bool has_default = false;  // absent: the record's initial value stays
};

template <typename T, std::size_t N>
struct Struct {
    std::string_view name;  // "ServerConfig"
    std::array<Field<T>, N> fields;
};

// Table form: the record's keys are read in the order they appear in the
// file (so the first bad value in reading order is the one reported), then
// absent keys are settled in declared order. Other keys are never looked at.
template <typename T, std::size_t N>
Outcome read_table(const toml::table& table, const Struct<T, N>& spec, T& out, bool is_root) {
    struct Present {
        toml::source_position at;
        std::size_t field;
        const toml::node* node;
    };
    std::array<Present, N> present{};
    std::size_t count = 0;
    std::array<bool, N> seen{};
    for (const auto& [key, node] : table) {
        for (std::size_t f = 0; f < N; ++f) {
            if (key.str() == spec.fields[f].key) {
                present[count++] = Present{key.source().begin, f, &node};
                seen[f] = true;
                break;
            }
        }
    }
    std::sort(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(count),
              [](const Present& a, const Present& b) { return a.at < b.at; });
    for (std::size_t i = 0; i < count; ++i) {
        if (auto failure = spec.fields[present[i].field].read(*present[i].node, out)) return failure;
    }
    for (std::size_t f = 0; f < N; ++f) {
        if (seen[f] || spec.fields[f].has_default) continue;
        auto message = fmt::format("missing field `{}`", spec.fields[f].key);
        // The document itself has no span worth pointing at.
        if (is_root) return Failure{std::move(message), std::nullopt};
        return fail_at(table, std::move(message));
    }
    return std::nullopt;
}

// Array form: the values in declared key order. Values are read first, so a
// bad value is reported before a wrong length.
template <typename T, std::size_t N>
Outcome read_array(const toml::array& array, const Struct<T, N>& spec, T& out) {
    const std::size_t n = std::min(array.size(), N);
    for (std::size_t i = 0; i < n; ++i) {
        if (auto failure = spec.fields[i].read(array[i], out)) return failure;
    }
    if (array.size() != N) {
        return fail_at(array, fmt::format("invalid length {}, expected struct {} with {} element{}",
                                          array.size(), spec.name, N, N == 1 ? "" : "s"));
    }
    return std::nullopt;
}

template <typename T, std::size_t N>
Outcome read_struct(const toml::node& node, const Struct<T, N>& spec, T& out) {
    if (const auto* table = node.as_table()) return read_table(*table, spec, out, false);
    if (const auto* array = node.as_array()) return read_array(*array, spec, out);
    return invalid_type(node, fmt::format("struct {}", spec.name));
}

const Struct<ResolverEntry, 2> k_resolver_entry{
    "ResolverEntry",
    {{
        {"name", [](const toml::node& n, ResolverEntry& r) { return read_string(n, r.name); }},
        {"url", [](const toml::node& n, ResolverEntry& r) { return read_string(n, r.url); }},
    }}};

Outcome read_resolvers(const toml::node& node, UpstreamConfig& out) {
    const auto* array = node.as_array();
    if (array == nullptr) return invalid_type(node, "a sequence");
    out.resolvers.clear();
    out.resolvers.reserve(array->size());
    for (const auto& element : *array) {
        ResolverEntry entry;
        if (auto failure = read_struct(element, k_resolver_entry, entry)) return failure;
        out.resolvers.push_back(std::move(entry));
    }
    return std::nullopt;
}

const Struct<ServerConfig, 1> k_server{
    "ServerConfig",
    {{
        {"listen", [](const toml::node& n, ServerConfig& s) { return read_string(n, s.listen); }},
    }}};

const Struct<DnsListenerConfig, 1> k_dns{
    "DnsListenerConfig",
    {{
        {"listen", [](const toml::node& n, DnsListenerConfig& d) { return read_string(n, d.listen); }},
    }}};

const Struct<UpstreamConfig, 2> k_upstream{
    "UpstreamConfig",
    {{
        {"resolvers", read_resolvers},
        {"strategy", [](const toml::node& n, UpstreamConfig& u) { return read_string(n, u.strategy); }},
    }}};

const Struct<CacheConfig, 3> k_cache{
    "CacheConfig",
    {{
        {"enabled", [](const toml::node& n, CacheConfig& c) { return read_bool(n, c.enabled); }},
        {"max_entries", [](const toml::node& n, CacheConfig& c) { return read_u64(n, c.max_entries); }},
        {"max_ttl_secs", [](const toml::node& n, CacheConfig& c) { return read_u64(n, c.max_ttl_secs); }},
    }}};

const Struct<AppConfig, 4> k_app{
    "AppConfig",
    {{
        {"server", [](const toml::node& n, AppConfig& a) { return read_struct(n, k_server, a.server); }},
        {"dns", [](const toml::node& n, AppConfig& a) { return read_struct(n, k_dns, a.dns); },
         /*has_default=*/true},
        {"upstream", [](const toml::node& n, AppConfig& a) { return read_struct(n, k_upstream, a.upstream); }},
        {"cache", [](const toml::node& n, AppConfig& a) { return read_struct(n, k_cache, a.cache); }},
    }}};

// ---------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------

// A variable counts only when it is set and its value is UTF-8.
std::optional<std::string_view> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string_view text{value};
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

// Length of the Unicode White_Space character that starts `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() < 3) return 0;
    const unsigned c1 = b(1), c2 = b(2);
    switch (b(0)) {
        case 0xE1:  // U+1680
            return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
        case 0xE2:  // U+2000-200A, U+2028, U+2029, U+202F, U+205F
            if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
                return 3;
            }
            return c1 == 0x81 && c2 == 0x9F ? 3 : 0;
        case 0xE3:  // U+3000
            return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

// Length of the White_Space character that ends `s`, or 0. The candidates
// begin with an ASCII or lead byte, which never occurs inside another
// character, so matching from the back is exact.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        if (leading_space(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (auto n = leading_space(s)) s.remove_prefix(n);
    while (auto n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

}  // namespace

Result<upstream::UpstreamStrategy> UpstreamConfig::parse_strategy() const {
    if (strategy == "round-robin") return upstream::UpstreamStrategy::RoundRobin;
    if (strategy == "failover") return upstream::UpstreamStrategy::Failover;
    return Error(fmt::format("unknown upstream strategy: {} (expected {} or {})", quoted(strategy),
                             quoted("round-robin"), quoted("failover")));
}

Result<AppConfig> AppConfig::parse(std::string_view toml_text) {
    auto parsed = toml::parse(toml_text);
    if (!parsed) {
        const auto& error = parsed.error();
        return Error(positioned(toml_text, error.source(), error.description()));
    }
    AppConfig config;
    if (auto failure = read_table(parsed.table(), k_app, config, /*is_root=*/true)) {
        if (!failure->where) return Error(std::move(failure->message));
        return Error(positioned(toml_text, *failure->where, failure->message));
    }
    return config;
}

Result<AppConfig> AppConfig::load(const std::string& path) {
    const auto read_failure = [&](std::string_view reason) {
        return Error(fmt::format("failed to read config file {}: {}", path, reason));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_failure(system_error_text(errno));
    std::string text;
    std::array<char, 16384> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return read_failure(system_error_text(err));
        }
        if (n == 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!valid_utf8(text)) return read_failure("stream did not contain valid UTF-8");

    auto config = parse(text);
    if (!config) return config;
    apply_env_overrides(*config);
    return config;
}

void apply_env_overrides(AppConfig& config) {
    if (auto listen = env_text("DOH_LISTEN")) config.server.listen = std::string(*listen);
    if (auto strategy = env_text("DOH_UPSTREAM_STRATEGY")) {
        config.upstream.strategy = std::string(*strategy);
    }
    if (auto list = env_text("DOH_UPSTREAM_RESOLVERS")) {
        auto resolvers = parse_resolver_list(*list);
        if (!resolvers.empty()) config.upstream.resolvers = std::move(resolvers);
    }
}

std::vector<ResolverEntry> parse_resolver_list(std::string_view text) {
    std::vector<ResolverEntry> out;
    for (std::size_t start = 0;;) {
        const auto comma = text.find(',', start);
        const auto piece = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            out.push_back(ResolverEntry{std::string(trim(piece.substr(0, eq))),
                                        std::string(trim(piece.substr(eq + 1)))});
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace zelvane::config
