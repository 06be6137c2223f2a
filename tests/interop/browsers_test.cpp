// Real browsers, headless, each in its strict DoH mode against the built
// binary's DoH front over TLS: Chromium with secure DNS mode "secure" and
// Firefox with TRR mode 3 (TRR only) resolve a name that exists nowhere but
// in the scripted upstream behind zelvane, then load a page from it by that
// name. Slow (a browser start per case), so labelled "browser" and run by
// `make browser-test` alone; a browser that is not installed is skipped.
#include "../integration/service_process.hpp"
#include "../integration/status_page_check.hpp"
#include "child_process.hpp"
#include "dns/message.hpp"
#include "helpers.hpp"
#include "scripted_upstream.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view k_name = "browser-check.example";
// The page puts its own text, as the browser's DOM holds it, into an image
// request: the page server sees it only when the page was parsed and its
// script ran (Firefox headless shows nothing else of the page but a picture).
constexpr std::string_view k_page =
    "<!doctype html><html><head><title>zelvane browser check</title></head><body>"
    "<p id=\"text\">page loaded through zelvane</p><script>"
    "const img = new Image();"
    "img.src = '/rendered?text=' + encodeURIComponent(document.getElementById('text').textContent);"
    "document.body.appendChild(img);"
    "</script></body></html>";
constexpr std::string_view k_rendered = "/rendered?text=page%20loaded%20through%20zelvane";

// The only resolver the browsers reach: browser-check.example A is
// 127.0.0.1, its other types have no records, and every other name (the
// browsers' own background lookups) does not exist, so nothing they look up
// leads off loopback.
Bytes answer(ByteView query) {
    Bytes out = make_echo_answer(query);
    const auto message = dns::parse_dns_message(query);
    if (!message || message->questions().empty() || out.size() < 28) return out;
    const auto texts = dns::query_texts(*message);
    const bool ours = boost::iequals(texts.query, std::string{k_name} + ".");
    if (ours && texts.qtype == "A") {
        const std::uint8_t loopback[] = {127, 0, 0, 1};
        std::copy(std::begin(loopback), std::end(loopback), out.end() - 4);
        return out;
    }
    out.resize(out.size() - 16);  // the echo's A record
    out[7] = 0;                   // ANCOUNT
    if (!ours) out[3] = 0x83;     // RA, NXDOMAIN
    return out;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The first of `names` found on PATH, or empty.
std::string find_program(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        std::string path = run_command("command -v " + name);
        while (!path.empty() && path.back() == '\n') path.pop_back();
        if (!path.empty()) return path;
    }
    return {};
}

// An NSS database in `dir` that trusts the test CA for TLS servers: both
// browsers take their trust anchors from one (Chromium from
// $HOME/.pki/nssdb, Firefox from its profile).
void trust_test_ca(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string db = "sql:" + dir.string();
    const std::string out = run_command("certutil -N -d " + db + " --empty-password 2>&1 && certutil -A -d " + db +
                                        " -n 'zelvane test CA' -t C,, -i " + TestPki::get().ca_file() + " 2>&1");
    ASSERT_EQ(out, "") << out;
}

struct Launch {
    std::vector<std::string> argv;
    std::map<std::string, std::optional<std::string>> env;
};

struct Browser {
    const char* name;
    std::vector<std::string> programs;
    // Prepares a throwaway profile under `dir` for the DoH template
    // `doh_url` and gives the command that loads `page`.
    std::function<Launch(const std::string& program, const fs::path& dir, const std::string& doh_url,
                         const std::string& page)>
        prepare;
    // What, in the files the run left in `dir` and its standard output,
    // shows the lookup of browser-check.example took the strict mode (and
    // whatever else the browser tells of its DoH server, `doh_authority`).
    std::function<void(const fs::path& dir, const std::string& out, const std::string& doh_authority)> check_mode;
};

// Test names and messages show the browser, not its bytes.
void PrintTo(const Browser& browser, std::ostream* os) { *os << browser.name; }

const Browser k_browsers[] = {
    {
        "Chromium",
        {"chromium", "chromium-browser", "google-chrome"},
        [](const std::string& program, const fs::path& dir, const std::string& doh_url, const std::string& page) {
            trust_test_ca(dir / "home/.pki/nssdb");
            // The settings page's secure DNS choice lives in Local State;
            // written there before the first start it needs no policy
            // (which Chromium reads from /etc alone).
            fs::create_directories(dir / "profile");
            std::ofstream{dir / "profile/Local State"} << R"({"dns_over_https": {"mode": "secure", "templates": ")"
                                                       << doh_url << "{?dns}\"}}\n";
            // The sandbox needs user namespaces or a setuid helper, which
            // containers and root do not give.
            return Launch{{program, "--headless", "--no-sandbox", "--disable-dev-shm-usage", "--no-first-run",
                           "--disable-background-networking", "--user-data-dir=" + (dir / "profile").string(),
                           "--log-net-log=" + (dir / "netlog.json").string(), "--dump-dom", page},
                          {}};
        },
        [](const fs::path& dir, const std::string& out, const std::string& doh_authority) {
            // --dump-dom prints the DOM after the script ran.
            EXPECT_NE(out.find("<img src=\"" + std::string{k_rendered} + "\">"), std::string::npos) << out;
            // The NetLog's resolver jobs for the page's host, each with its
            // mode (the NetLog's constants: secureDnsMode Secure is 2).
            const std::string netlog = slurp(dir / "netlog.json");
            std::vector<std::string> modes;
            for (auto at = netlog.find("\"host\":\"http://browser-check.example:"); at != std::string::npos;
                 at = netlog.find("\"host\":\"http://browser-check.example:", at + 1)) {
                const std::string params = netlog.substr(at, netlog.find('}', at) - at);
                const auto mode = params.find("\"secure_dns_mode\":");
                if (mode != std::string::npos) modes.push_back(params.substr(mode + 18, 1));
            }
            EXPECT_FALSE(modes.empty()) << "no resolver job for the page's host in the NetLog";
            for (const auto& m : modes) EXPECT_EQ(m, "2");
            // An HTTP2_SESSION to the DoH server: ALPN picked h2.
            EXPECT_NE(netlog.find("{\"host\":\"" + doh_authority + "\",\"proxy\":\"[direct://]\"}"), std::string::npos)
                << "no HTTP/2 session to " << doh_authority << " in the NetLog";
        },
    },
    {
        "Firefox",
        {"firefox-esr", "firefox"},
        [](const std::string& program, const fs::path& dir, const std::string& doh_url, const std::string& page) {
            trust_test_ca(dir / "profile");
            std::ofstream{dir / "profile/user.js"} << "user_pref(\"network.trr.mode\", 3);\n"
                                                   << "user_pref(\"network.trr.uri\", \"" << doh_url << "\");\n"
                                                   << "user_pref(\"network.trr.custom_uri\", \"" << doh_url
                                                   << "\");\n"
                                                   // The page is plain http on purpose; no upgrade attempt first.
                                                   << "user_pref(\"dom.security.https_first\", false);\n"
                                                   << "user_pref(\"dom.security.https_only_mode\", false);\n";
            // --screenshot loads the page, waits for its load event (the
            // image included) and quits; the resolver's log says which
            // mode each lookup took.
            return Launch{{program, "--headless", "--no-remote", "--profile", (dir / "profile").string(),
                           "--screenshot", (dir / "shot.png").string(), page},
                          {{"MOZ_LOG", "nsHostResolver:5"}, {"MOZ_LOG_FILE", (dir / "moz.log").string()}}};
        },
        [](const fs::path& dir, const std::string&, const std::string&) {
            EXPECT_TRUE(fs::exists(dir / "shot.png"));
            std::string log;
            for (const auto& entry : fs::directory_iterator{dir}) {
                if (entry.path().filename().string().starts_with("moz.log")) log += slurp(entry.path());
            }
            EXPECT_NE(log.find("NameLookup: browser-check.example effectiveTRRmode: 3 "), std::string::npos)
                << "no TRR-only lookup of browser-check.example in the resolver's log";
        },
    },
};

class Browsers : public ::testing::TestWithParam<Browser> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelvane-browser-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const auto pair = TestPki::get().leaf(TestCert::Good);
        std::ofstream{dir_ / "cert.pem"} << pair.cert_pem;
        std::ofstream{dir_ / "key.pem"} << pair.key_pem;
        dns_.set_default({.answer = answer});
        page_.set("/", {.body = std::string{k_page}, .content_type = "text/html; charset=utf-8"});
        page_.set_default({.status = 404, .body = "", .content_type = "text/plain"});

        std::string config = make_config("127.0.0.1:0", "127.0.0.1:0", {{"up", dns_.url()}});
        config.insert(config.find("[dns]"), "tls_certificate = \"" + (dir_ / "cert.pem").string() +
                                                "\"\ntls_private_key = \"" + (dir_ / "key.pem").string() + "\"\n");
        service_ = std::make_unique<ServiceProcess>(config);
        doh_port_ = service_->http_port();
        ASSERT_NE(doh_port_, 0) << service_->output();
    }
    void TearDown() override {
        if (service_) {
            service_->signal(SIGTERM);
            EXPECT_EQ(service_->wait_exit(10s), 0) << service_->output();
        }
        fs::remove_all(dir_);
    }

    fs::path dir_;
    ScriptedUpstream dns_;
    ScriptedUpstream page_;
    std::unique_ptr<ServiceProcess> service_;
    std::uint16_t doh_port_ = 0;
};

TEST_P(Browsers, ResolveThroughZelvaneInStrictDohModeAndLoadThePage) {
    const Browser& browser = GetParam();
    const std::string program = find_program(browser.programs);
    if (program.empty()) GTEST_SKIP() << browser.name << " not installed";
    ASSERT_FALSE(find_program({"certutil"}).empty()) << "certutil (libnss3-tools) is needed to trust the test CA";

    // The name in the certificate, as a user's template would have it.
    const std::string doh_authority = "localhost:" + std::to_string(doh_port_);
    const std::string doh_url = "https://" + doh_authority + "/dns-query";
    const std::string page = "http://" + std::string{k_name} + ":" + std::to_string(page_.port()) + "/";
    Launch launch = browser.prepare(program, dir_, doh_url, page);
    if (HasFatalFailure()) return;
    // A HOME of its own (the XDG folders default to places in it), so nothing
    // of the user's is read or written, and no display.
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"}) {
        launch.env[var] = std::nullopt;
    }
    launch.env["HOME"] = (dir_ / "home").string();
    fs::create_directories(dir_ / "home");
    // timeout ends the browser's helper processes with it at the deadline.
    launch.argv.insert(launch.argv.begin(), {"timeout", "-k", "5", "90"});
    const Outcome outcome = ChildProcess::run({.argv = launch.argv, .env = launch.env, .capture_stderr = true}, 100s);
    EXPECT_EQ(outcome.status, 0) << outcome.err;

    // The page, asked for by name, and then the text its script read back.
    bool page_seen = false;
    bool rendered_seen = false;
    const std::string host = std::string{k_name} + ":" + std::to_string(page_.port());
    for (const auto& r : page_.requests()) {
        if (r.header("host") != host) continue;
        page_seen = page_seen || r.target == "/";
        rendered_seen = rendered_seen || r.target == k_rendered;
    }
    EXPECT_TRUE(page_seen) << outcome.err;
    EXPECT_TRUE(rendered_seen) << outcome.err;

    // The lookup went through zelvane's DoH front, to the upstream.
    const std::string log = service_->output();
    bool doh_seen = false;
    for (std::size_t at = log.find(" zelvane::routes: received DoH "); at != std::string::npos && !doh_seen;
         at = log.find(" zelvane::routes: received DoH ", at + 1)) {
        doh_seen = log.substr(at, log.find('\n', at) - at).ends_with(" query=browser-check.example. qtype=A");
    }
    EXPECT_TRUE(doh_seen) << log;
    browser.check_mode(dir_, outcome.out, doh_authority);
}

INSTANTIATE_TEST_SUITE_P(, Browsers, ::testing::ValuesIn(k_browsers),
                         [](const auto& param_info) { return std::string{param_info.param.name}; });

// The status page's check of the process tests, over a minute and a half of
// load, with the screenshot the README shows (status-page.png in the working
// folder: build/test/tests/interop under ctest).
TEST(StatusPageBrowser, ChromiumDrawsAMinuteAndAHalfOfLoad) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
    StatusService service;
    ASSERT_NE(service.metrics_port(), 0);
    const std::string shot = (fs::current_path() / "status-page.png").string();
    check_status_page(service, chromium, 90, shot);
    EXPECT_GT(fs::file_size(shot), 10'000u);
    std::printf("status page screenshot: %s\n", shot.c_str());
}

}  // namespace
}  // namespace zelvane::test
