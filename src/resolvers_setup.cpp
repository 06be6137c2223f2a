/*
 * Builds what a query may meet besides the default resolvers, and checks the configuration behind
 * it. make_router() joins local data and routes into one router, and make_bootstrap() makes the
 * lookups that find resolver host names. Both reach DoH resolvers through the HTTP client of the
 * DohClient they are given, and both return the first error in place of a partly built result. The
 * warn_ functions just log, while check_resolver_urls() goes over the URLs without building
 * anything.
 */
#include "resolvers_setup.hpp"

#include "bootstrap/system_resolver.hpp"
#include "core/log.hpp"
#include "core/quoted.hpp"
#include "dns_client/client.hpp"
#include "local/local_data.hpp"
#include "local/records.hpp"
#include "split/route_table.hpp"
#include "upstream/url_check.hpp"

#include <unordered_map>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace zelvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view k_target = "zelvane";

// A listen text that is an IP literal and port ("127.0.0.1:53", "[::1]:53");
// nullopt for anything else (a host name is looked up only when binding).
std::optional<boost::asio::ip::udp::endpoint> literal_endpoint(std::string_view text) {
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // "[::1]:53" splits into "[::1]" and "53", and the brackets then come off to leave "::1".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const auto digits = text.substr(colon + 1);
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first character that is not a digit, so the `end` test is what
    // refuses "53x"; an empty port fails through `err`. The port is parsed as unsigned so that
    // 65536 is still seen as too large here, before the cast to 16 bits would turn it into 0.
    if (err != std::errc{} || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string{host}, ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::udp::endpoint{address, static_cast<std::uint16_t>(port)};
}

}  // namespace

// What the forward step takes before the default resolvers: the local data,
// and the routes with the table to find them by, each with its answer or its
// resolvers (a DohClient of its own on the process's one HTTP client). Null
// when there is neither. The error names the entry or route and what is wrong.
Result<std::shared_ptr<const forward::Router>> make_router(const std::vector<config::RouteConfig>& routes,
                                                           const config::LocalConfig& local_config,
                                                           const upstream::DohClient& doh,
                                                           upstream::UpstreamStrategy strategy,
                                                           const upstream::DohOptions& options,
                                                           const forward::Router* previous) {
    std::shared_ptr<const local::LocalData> local;
    // One of the three is enough to build local data. With none of them `local` stays null, which
    // the test below uses to tell whether a router is needed at all.
    if (!local_config.records.empty() || !local_config.hosts_files.empty() || local_config.private_zones) {
        auto built =
            local::LocalData::build({local_config.records, local_config.hosts_files, local_config.private_zones});
        if (!built) return built.error();
        local = std::move(*built);
    }
    if (routes.empty() && !local) return std::shared_ptr<const forward::Router>{};
    std::vector<split::Route> matches;
    std::vector<forward::RouteTarget> targets;
    // One copy serves all routes in the loop, so each field that differs by route has to be set
    // again on each pass.
    upstream::DohOptions route_options = options;
    for (const auto& r : routes) {
        // `matches` and `targets` grow in step: position i in both is the same route. Skipping one
        // push without the other would pair a route's zones and clients with another route's
        // answer or resolvers.
        matches.push_back(split::Route{r.name, r.zones, r.clients});
        forward::RouteTarget target{.name = r.name, .resolvers = std::nullopt};
        // Without metrics the key is the position plus one, so the first route gets 1 and no route
        // starts from 0. With metrics it is replaced below by the index found for the route's
        // name.
        target.cache_key = static_cast<std::uint16_t>(targets.size() + 1);
        if (options.metrics != nullptr) {
            auto index = options.metrics->route_index(r.name);
            if (!index) return index.error();
            target.metric_index = *index;
            target.cache_key = static_cast<std::uint16_t>(*index);
        }
        if (r.answer) {
            target.answer = *r.answer == config::RouteAnswer::Refused ? forward::FixedAnswer::Refused
                                                                      : forward::FixedAnswer::Nxdomain;
        } else {
            // The entries and the metric indices are both made from r.resolvers in its order, so
            // index i belongs to entry i. Neither list may be filtered or sorted alone.
            std::vector<upstream::ResolverEntry> entries;
            for (const auto& e : r.resolvers) entries.push_back(upstream::ResolverEntry{e.name, e.url, e.tls_name});
            auto indices = metric_indices(options.metrics, r.resolvers);
            if (!indices) return indices.error();
            route_options.metric_indices = std::move(*indices);
            // Cleared on each pass because route_options is reused: otherwise a new route would
            // take over the resolvers of the route before it, or whatever `options` came with.
            route_options.previous = nullptr;
            if (previous != nullptr) {
                for (const auto& was : previous->routes()) {
                    // Routes are matched by name, not position, so reordering them in the file
                    // loses nothing. A route that had a fixed answer before has no resolvers to
                    // carry over. The pointer leads into `previous`, which must stay alive while
                    // the client below is built from it.
                    if (was.name == r.name && was.resolvers) route_options.previous = &was.resolvers->doh();
                }
            }
            target.resolvers.emplace(upstream::DohClient{std::move(entries), doh.http(), route_options}, strategy);
        }
        targets.push_back(std::move(target));
    }
    auto table = split::RouteTable::build(matches);
    if (!table) return table.error();
    return std::shared_ptr<const forward::Router>{
        std::make_shared<const forward::Router>(std::move(*table), std::move(targets), std::move(local))};
}

Result<std::vector<std::size_t>> metric_indices(metrics::Metrics* metrics,
                                                const std::vector<config::ResolverEntry>& resolvers) {
    // With metrics the result has one index for each resolver, in the same order; an empty result
    // without metrics is a success, not an error.
    std::vector<std::size_t> indices;
    if (metrics == nullptr) return indices;
    for (const auto& r : resolvers) {
        auto index = metrics->resolver_index(r.name);
        if (!index) return index.error();
        indices.push_back(*index);
    }
    return indices;
}

namespace {

// A wire name as lower-case text without the final dot.
std::string text_name(ByteView wire) {
    std::string out;
    for (std::size_t p = 0; p < wire.size() && wire[p] != 0; p += wire[p] + 1U) {
        if (!out.empty()) out += '.';
        for (std::size_t i = 1; i <= wire[p] && p + i < wire.size(); ++i) {
            const auto c = static_cast<char>(wire[p + i]);
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
    }
    return out;
}

// /etc/hosts as glibc reads it, once: a missing or unreadable file is none.
bootstrap::HostsLookup system_hosts() {
    auto text = local::read_hosts_file("/etc/hosts");
    if (!text) return {};
    auto table = std::make_shared<std::unordered_map<std::string, std::vector<boost::asio::ip::address>>>();
    for (const auto& entry : local::parse_hosts(*text).records) {
        const Bytes& data = entry.record.rdata;
        boost::asio::ip::address address;
        // The length of the data tells the family: 4 bytes for IPv4, 16 for IPv6, and records of
        // another length are skipped. A name that occurs several times collects its addresses in
        // the order of the records.
        if (data.size() == 4) {
            address = boost::asio::ip::address_v4{{data[0], data[1], data[2], data[3]}};
        } else if (data.size() == 16) {
            boost::asio::ip::address_v6::bytes_type b{};
            std::copy(data.begin(), data.end(), b.begin());
            address = boost::asio::ip::address_v6{b};
        } else {
            continue;
        }
        (*table)[text_name(entry.record.owner)].push_back(address);
    }
    // The lookup is an exact match, so `name` must come in the form text_name() gives: lower case,
    // no final dot. Copies of the lambda share one table, which is not changed after this point
    // and lives as long as the last copy.
    return [table](std::string_view name) {
        const auto it = table->find(std::string{name});
        return it == table->end() ? std::vector<boost::asio::ip::address>{} : it->second;
    };
}

}  // namespace

Result<std::shared_ptr<bootstrap::Bootstrap>> make_bootstrap(const config::UpstreamConfig& upstream,
                                                             const upstream::DohClient& doh) {
    if (upstream.bootstrap.empty()) return std::shared_ptr<bootstrap::Bootstrap>{};
    bootstrap::BootstrapOptions options;
    for (const auto& url : upstream.bootstrap) {
        const auto bad = [&](std::string why) {
            return Error{std::move(why)}.context("cannot use [upstream] bootstrap entry " + quoted(url));
        };
        // Tested before the kind of URL is looked at, so it holds for plain DNS and DoH alike:
        // these resolvers are what host names are looked up with, and one given by name would
        // itself need a lookup.
        if (bootstrap::names_a_host(url)) return bad("the host must be an IP address, which needs no lookup");
        if (dns_client::is_dns_resolver_url(url)) {
            auto target = dns_client::parse_resolver_url(url);
            if (!target) return bad(target.error().message());
            auto client = dns_client::DnsClient::make(std::move(*target));
            if (!client) return bad(client.error().message());
            // The coroutine reads `client` from the lambda object, not from its own frame, so the
            // stored callback must outlive each exchange it has started. The same holds for `one`
            // and `entry` in the DoH branch.
            options.resolvers.push_back(
                {url,
                 [client = std::move(*client)](Bytes query, bootstrap::Clock::time_point deadline)
                     -> asio::awaitable<boost::system::result<Bytes, std::string>> {
                     auto answer = co_await client->exchange(query, deadline);
                     if (!answer) co_return answer.error().cause;
                     co_return std::move(*answer);
                 }});
        } else if (url.starts_with("https://") || url.starts_with("http://")) {
            // A bootstrap entry is a bare URL, so the URL also serves as the resolver's name. Each
            // entry gets a client with a single resolver.
            upstream::DohClient one{{upstream::ResolverEntry{url, url}}, doh.http()};
            options.resolvers.push_back({url,
                                         [one = std::move(one), entry = upstream::ResolverEntry{url, url}](
                                             Bytes query, bootstrap::Clock::time_point)
                                             -> asio::awaitable<boost::system::result<Bytes, std::string>> {
                                             auto answer = co_await one.query_resolver(entry, query);
                                             if (!answer) co_return answer.error().message();
                                             co_return std::move(*answer);
                                         }});
        } else {
            return bad("not a resolver URL (udp://, tcp://, tls://, https:// or http://)");
        }
    }
    options.hosts = system_hosts();
    return std::make_shared<bootstrap::Bootstrap>(std::move(options));
}

void warn_if_resolved_through_self(const config::AppConfig& config) {
    if (!config.upstream.bootstrap.empty()) return;
    // Points at the first resolver given by host name, the default list before the routes, and
    // serves as the example in the WARN. If there is none, /etc/resolv.conf is not read.
    const config::ResolverEntry* named = nullptr;
    for (const auto& r : config.upstream.resolvers) {
        if (named == nullptr && bootstrap::names_a_host(r.url)) named = &r;
    }
    for (const auto& route : config.routes) {
        for (const auto& r : route.resolvers) {
            if (named == nullptr && bootstrap::names_a_host(r.url)) named = &r;
        }
    }
    if (named == nullptr) return;
    std::ifstream file{"/etc/resolv.conf"};
    std::stringstream text;
    text << file.rdbuf();
    const auto nameserver = bootstrap::first_nameserver(text.str());
    if (!nameserver) return;
    std::vector<boost::asio::ip::udp::endpoint> listen;
    for (const auto& addr : config.dns.listen) {
        // A listen address given as a host name yields nothing here, so it takes no part in the
        // comparison.
        if (auto ep = literal_endpoint(addr)) listen.push_back(*ep);
    }
    if (!bootstrap::reaches_listener(*nameserver, listen)) return;
    ZLOG_WARN(k_target, "resolver host names would be looked up through this service itself; set [upstream] bootstrap",
              log::kv("resolver", named->name), log::kv("nameserver", nameserver->to_string()));
}

void warn_if_no_resolvers(const config::AppConfig& config) {
    if (!config.upstream.resolvers.empty()) return;
    const config::LocalConfig& local = config.local;
    // Routes, records, hosts files and private zones can each answer some queries, so the wording
    // that says every query fails is kept for when all four are absent.
    if (config.routes.empty() && local.records.empty() && local.hosts_files.empty() && !local.private_zones) {
        ZLOG_WARN(k_target, "no resolvers configured; every query will be answered SERVFAIL");
    } else {
        ZLOG_WARN(k_target,
                  "no default resolvers; every query no route or local record answers will be answered SERVFAIL");
    }
}

Result<void> check_resolver_urls(const config::AppConfig& config) {
    // An empty `route` marks a resolver of the default list and leaves the route out of the error
    // text.
    const auto check = [](const config::ResolverEntry& r, const std::string& route) -> Result<void> {
        auto checked = upstream::check_resolver_url(r.url, r.tls_name);
        if (checked) return checked;
        return checked.error().context("cannot use resolver " + quoted(r.name) + " (" +
                                       config::without_user_info(r.url) + ")" +
                                       (route.empty() ? "" : " of route " + quoted(route)));
    };
    for (const auto& r : config.upstream.resolvers) {
        if (auto checked = check(r, ""); !checked) return checked;
    }
    for (const auto& route : config.routes) {
        for (const auto& r : route.resolvers) {
            if (auto checked = check(r, route.name); !checked) return checked;
        }
    }
    for (const auto& url : config.upstream.bootstrap) {
        auto checked = upstream::check_resolver_url(url);
        // The other resolvers may be given by host name, so the URL check alone does not refuse
        // one; this adds the rule make_bootstrap() also applies. It runs just when the URL check
        // passed, so that check's own error is not overwritten.
        if (checked && bootstrap::names_a_host(url)) {
            checked = Error{"the host must be an IP address, which needs no lookup"};
        }
        if (!checked) return checked.error().context("cannot use [upstream] bootstrap entry " + quoted(url));
    }
    return Result<void>{};
}

}  // namespace zelvane
