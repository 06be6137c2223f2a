// The binary's command line, startup failures, exit statuses, the error report
// on standard error and the log lines of the startup sequence.
#include "helpers.hpp"
#include "notify_receiver.hpp"
#include "process.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zelvane::test {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory that is also the child's working directory. The relative
// default config path therefore leads nowhere unless a test writes that file.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/zelvane-startup-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a child process reads it.
        std::ofstream{path} << text;
        return path.string();
    }

    // A config whose HTTP port is taken, so the process ends right after
    // logging everything up to the bind.
    std::string busy_config(const std::string& strategy = "round-robin") {
        // The two resolvers use the two accepted notations, a table with name and url and a
        // two-element array, so each test with this config also parses both.
        return write("busy.toml", config_text(std::to_string(busy_port()), strategy,
                                              "[{ name = \"a\", url = \"http://127.0.0.1:1/\" },"
                                              " [\"b\", \"http://127.0.0.1:2/\"]]"));
    }

    // The resolvers argument is pasted in as raw TOML and must be a complete array, while the port
    // and the strategy land inside quotes. The DNS listener gets port 0, so it cannot clash with
    // another process.
    static std::string config_text(const std::string& http_port, const std::string& strategy,
                                   const std::string& resolvers) {
        return "[server]\nlisten = \"127.0.0.1:" + http_port +
               "\"\n[dns]\nlisten = \"127.0.0.1:0\"\n[upstream]\n"
               "strategy = \"" +
               strategy + "\"\nresolvers = " + resolvers +
               "\n"
               "[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n";
    }

    // Opens a listening socket on a kernel-chosen port at the first call and keeps it open. Later
    // calls read the port back from the same socket, so a config and the expected message built
    // from separate calls name the same port. The close-on-exec flag keeps the child from
    // inheriting it.
    int busy_port() {
        if (busy_fd_ < 0) {
            busy_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(busy_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(busy_fd_, 1);
        }
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(busy_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    Outcome run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
        return run_binary(ZELVANE_BINARY, test::Run{std::move(args), std::move(env), dir_.string()});
    }

    fs::path dir_;
    int busy_fd_ = -1;
};

// Compares whole lines, not parts. The expected text starts with a space because log_bodies() cuts
// at the first space after the timestamp, and a second one pads INFO to five characters.
bool has_line(const Outcome& o, const std::string& body) {
    const auto lines = log_bodies(o.out);
    return std::find(lines.begin(), lines.end(), body) != lines.end();
}

// What the first --config leaves over is named in a WARN each, before the
// path is used.
TEST_F(Startup, CommandLineChoosesTheConfigPath) {
    const std::string missing = "No such file or directory (os error 2)";
    const auto ignored = [](const std::string& arg) { return "ignored command-line argument arg=" + arg; };
    struct Case {
        std::vector<std::string> args;
        std::string path;
        std::vector<std::string> warnings;  // after "WARN zelvane: "
    };
    const Case cases[] = {
        {{}, "config/default.toml", {}},
        {{"--config", "/nonexistent/a.toml", "--config", "/nonexistent/b.toml"},
         "/nonexistent/a.toml",
         {ignored("--config"), ignored("/nonexistent/b.toml")}},
        {{"--config"},
         "config/default.toml",
         {"command-line option without its value; the default is used option=--config path=config/default.toml"}},
        {{"--config=/nonexistent/a.toml"}, "/nonexistent/a.toml", {}},
        {{"--cnofig", "/nonexistent/a.toml"},
         "config/default.toml",
         {"unknown command-line option option=--cnofig did_you_mean=--config", ignored("/nonexistent/a.toml")}},
        {{"serve", "-v", "--config", "--config"}, "--config", {ignored("serve"), ignored("-v")}},
        // The deciding --config takes the next argument as its path, even an option's name.
        {{"--config", "--help"}, "--help", {}},
        {{"--config", "--version", "--help=x", "-h", "-V"},
         "--version",
         {"unknown command-line option option=--help=x did_you_mean=--help", ignored("-h"), ignored("-V")}},
    };
    for (const auto& c : cases) {
        const auto o = run(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "Error: failed to load config from " + c.path +
                             "\n\nCaused by:\n    failed to read config file " + c.path + ": " + missing + "\n");
        std::vector<std::string> expected;
        for (const auto& warning : c.warnings) expected.push_back(" WARN zelvane: " + warning);
        expected.push_back(" INFO zelvane: loading configuration path=" + c.path);
        EXPECT_EQ(log_bodies(o.out), expected);
    }
}

// Answered before anything else: no log line, no configuration read (there is
// none in the working directory), exit status 0.
TEST_F(Startup, HelpAndVersionPrintAndExit) {
    const std::string version = "zelvane " ZELVANE_EXPECTED_VERSION "\n";
    struct Case {
        std::vector<std::string> args;
        bool help;
    };
    const Case cases[] = {
        {{"--version"}, false},
        {{"--help"}, true},
        {{"serve", "--version", "--help"}, false},
        {{"--config", "/nonexistent/a.toml", "--help"}, true},
        {{"--config", "a.toml", "--config", "--version"}, false},
    };
    for (const auto& c : cases) {
        const auto o = run(c.args, {{"ZELVANE_LOG", "trace"}});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        if (c.help) {
            EXPECT_TRUE(o.out.starts_with("Usage: zelvane [--config PATH] [--check-config]\n")) << o.out;
            for (const char* mention : {"--config PATH", "--check-config", "--version", "DOH_UPSTREAM_RESOLVERS",
                                        "ZELVANE_LOG", "README.md"}) {
                EXPECT_NE(o.out.find(mention), std::string::npos) << mention;
            }
        } else {
            EXPECT_EQ(o.out, version);
        }
    }
}

// An empty path is passed on as given and does not fall back to the default, which is why both
// messages have nothing where the path would be.
TEST_F(Startup, EmptyConfigPathAndUnreadableFiles) {
    auto o = run({"--config", ""});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "Error: failed to load config from \n\nCaused by:\n    failed to read config file : "
              "No such file or directory (os error 2)\n");

    o = run({"--config", dir_.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Is a directory (os error 21)"), std::string::npos) << o.err;

    // The wrong type sits on the second line of this text, which is the position the parse error
    // must report.
    const auto bad = write("bad.toml", "[server]\nlisten = 8080\n");
    o = run({"--config", bad});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("Error: failed to load config from " + bad +
                                  "\n\nCaused by:\n    TOML parse error at line 2"))
        << o.err;
    EXPECT_NE(o.err.find("invalid type: integer `8080`, expected a string"), std::string::npos) << o.err;
}

// The strategy is checked after the configuration is logged but before a listener starts, so
// exactly three lines appear. The rejected name is already in the last one, which helps to find
// the mistake.
TEST_F(Startup, UnknownStrategyIsLoggedThenRejected) {
    const auto o = run({"--config", busy_config("random")});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: unknown upstream strategy: \"random\" (expected \"round-robin\" or \"failover\")\n");
    const auto lines = log_bodies(o.out);
    ASSERT_EQ(lines.size(), 3u) << o.out;
    EXPECT_TRUE(lines[0].starts_with(" INFO zelvane: loading configuration path="));
    EXPECT_EQ(lines[1], " INFO zelvane: starting zelvane listen=127.0.0.1:" + std::to_string(busy_port()));
    EXPECT_EQ(lines[2], " INFO zelvane: upstream configuration resolvers=\"a, b\" strategy=random");
}

// Named right after the file is read; the service then starts as without
// them (here up to the HTTP port, which is taken).
TEST_F(Startup, UnknownKeysAreNamedAndLoadingGoesOn) {
    const std::string port = std::to_string(busy_port());
    const auto o =
        run({"--config", write("typos.toml", config_text(port, "round-robin", "[[\"a\", \"http://127.0.0.1:1/\"]]") +
                                                 "prefetsh = false\n[dsn]\nlisten = \"127.0.0.1:53\"\n")});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("Error: failed to bind to 127.0.0.1:" + port)) << o.err;
    const auto lines = log_bodies(o.out);
    ASSERT_GE(lines.size(), 4u) << o.out;
    EXPECT_EQ(lines[1],
              " WARN zelvane::config: unknown configuration key key=cache.prefetsh line=12 did_you_mean=prefetch");
    EXPECT_EQ(lines[2], " WARN zelvane::config: unknown configuration key key=dsn line=13 did_you_mean=dns");
    EXPECT_EQ(lines[3], " INFO zelvane: starting zelvane listen=127.0.0.1:" + port);
}

// Each way a TLS pair cannot be used ends startup with status 1 and a report
// naming the key, the path and the cause, before anything binds.
TEST_F(Startup, TlsPairErrors) {
    const auto good = test::TestPki::get().leaf(test::TestCert::Good);
    const auto other = test::TestPki::get().leaf(test::TestCert::Loopback);
    const std::string cert = write("cert.pem", good.cert_pem);
    const std::string key = write("key.pem", good.key_pem);
    const std::string other_key = write("other.key", other.key_pem);
    const std::string garbage = write("garbage.pem", "not a certificate\n");
    const std::string truncated = write("truncated.pem", good.cert_pem.substr(0, good.cert_pem.size() / 2));
    const std::string missing = (dir_ / "missing.pem").string();
    const std::string dot = "[dot]\nlisten = \"127.0.0.1:0\"\n";
    const auto pair = [](const std::string& c, const std::string& k) {
        return "tls_certificate = \"" + c + "\"\ntls_private_key = \"" + k + "\"\n";
    };
    const struct {
        const char* what;
        std::string server_keys;
        std::string sections;
        std::string report;
    } cases[] = {
        {"certificate alone", "tls_certificate = \"" + cert + "\"\n", "",
         "cannot use tls_certificate " + cert + "\n\nCaused by:\n    tls_private_key is not set in [server]"},
        {"key alone", "tls_private_key = \"" + key + "\"\n", "",
         "cannot use tls_private_key " + key + "\n\nCaused by:\n    tls_certificate is not set in [server]"},
        {"dot without the pair", "", dot,
         "cannot use [dot] listen 127.0.0.1:0\n\nCaused by:\n    DNS over TLS needs tls_certificate and "
         "tls_private_key in [server]"},
        {"missing certificate", pair(missing, key), "",
         "cannot use tls_certificate " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)"},
        {"missing key", pair(cert, missing), dot,
         "cannot use tls_private_key " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)"},
        {"certificate not PEM", pair(garbage, key), "",
         "cannot use tls_certificate " + garbage + "\n\nCaused by:\n    no PEM certificate in it"},
        {"certificate cut short", pair(truncated, key), "",
         "cannot use tls_certificate " + truncated + "\n\nCaused by:\n    not a valid PEM certificate: bad end line"},
        {"key not PEM", pair(cert, garbage), "",
         "cannot use tls_private_key " + garbage + "\n\nCaused by:\n    no unencrypted PEM private key in it"},
        {"key of another certificate", pair(cert, other_key), "",
         "cannot use tls_private_key " + other_key + "\n\nCaused by:\n    it does not match the certificate in " +
             cert},
        {"a directory", pair(dir_.string(), key), "",
         "cannot use tls_certificate " + dir_.string() + "\n\nCaused by:\n    Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        const std::string config = "[server]\nlisten = \"127.0.0.1:" + std::to_string(busy_port()) + "\"\n" +
                                   c.server_keys +
                                   "[dns]\nlisten = \"127.0.0.1:0\"\n[upstream]\nstrategy = \"round-robin\"\n"
                                   "resolvers = []\n[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n" +
                                   c.sections;
        const auto o = run({"--config", write("tls.toml", config)});
        EXPECT_EQ(o.status, 1) << c.what;
        EXPECT_EQ(o.err, "Error: " + c.report + "\n") << c.what;
    }
}

// A bad allow list is reported after the TLS pair is loaded, and a pair that
// cannot be loaded goes first; either way nothing binds.
TEST_F(Startup, AllowListIsJudgedAfterTheTlsPair) {
    const auto good = test::TestPki::get().leaf(test::TestCert::Good);
    const std::string cert = write("cert.pem", good.cert_pem);
    const std::string key = write("key.pem", good.key_pem);
    const std::string missing = (dir_ / "missing.pem").string();
    const auto config = [&](const std::string& certificate) {
        return write("allow.toml", "[server]\nlisten = \"127.0.0.1:" + std::to_string(busy_port()) +
                                       "\"\nallow = [\"127.0.0.0/8\", \"10.0.0.0/33\"]\ntls_certificate = \"" +
                                       certificate + "\"\ntls_private_key = \"" + key +
                                       "\"\n[dns]\nlisten = \"127.0.0.1:0\"\n[upstream]\nstrategy = \"round-robin\"\n"
                                       "resolvers = []\n[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n");
    };
    const auto refused = run({"--config", config(cert)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Error: invalid network \"10.0.0.0/33\" in the allow list: the prefix length is not 0 to 32\n");
    const auto lines = log_bodies(refused.out);
    ASSERT_EQ(lines.size(), 4u) << refused.out;
    EXPECT_EQ(lines[2], " INFO zelvane: upstream configuration resolvers=\"\" strategy=round-robin");
    EXPECT_TRUE(lines[3].starts_with(" INFO zelvane: TLS certificate loaded not_after=")) << lines[3];

    const auto unloadable = run({"--config", config(missing)});
    EXPECT_EQ(unloadable.status, 1);
    EXPECT_EQ(unloadable.err, "Error: cannot use tls_certificate " + missing +
                                  "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST_F(Startup, EnvironmentOverridesReachTheStartupLog) {
    const auto o =
        run({"--config", busy_config()},
            {{"DOH_UPSTREAM_STRATEGY", "failover"},
             {"DOH_UPSTREAM_RESOLVERS", " primary = http://127.0.0.1:1/ ,, secondary=http://127.0.0.1:2/?a=b,"}});
    EXPECT_TRUE(has_line(o, " INFO zelvane: upstream configuration resolvers=\"primary, secondary\" strategy=failover"))
        << o.out;
    EXPECT_EQ(o.out.find(" WARN "), std::string::npos) << o.out;

    // An entry without a name is still skipped, now with a word, and without
    // its user information; with none left, the file's resolvers stay.
    const auto nameless =
        run({"--config", busy_config()}, {{"DOH_UPSTREAM_RESOLVERS", "https://user:secret@127.0.0.1/dns-query"}});
    EXPECT_TRUE(has_line(nameless,
                         " WARN zelvane::config: ignored resolver entry without a name "
                         "entry=https://127.0.0.1/dns-query"))
        << nameless.out;
    EXPECT_TRUE(has_line(nameless, " INFO zelvane: upstream configuration resolvers=\"a, b\" strategy=round-robin"))
        << nameless.out;
    EXPECT_EQ(nameless.out.find("secret"), std::string::npos);

    const auto empty = run({"--config", busy_config()}, {{"DOH_UPSTREAM_STRATEGY", ""}});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "Error: unknown upstream strategy: \"\" (expected \"round-robin\" or \"failover\")\n");
}

// The separator is written between empty names too, so two of them log as a lone comma and space,
// while one empty name looks the same as no names. The strategy "x" is unknown, which ends each
// run right after the line under test.
TEST_F(Startup, ResolverNamesAreJoinedEvenWhenEmpty) {
    struct Case {
        std::vector<std::string> names;
        std::string logged;
    };
    const Case cases[] = {
        {{}, "\"\""}, {{""}, "\"\""}, {{"", ""}, "\", \""}, {{"", "b"}, "\", b\""}, {{"a", "", "c"}, "\"a, , c\""},
    };
    for (const auto& c : cases) {
        std::string list = "[";
        // Each item leaves a trailing comma, which TOML allows in arrays.
        for (const auto& name : c.names) list += "[\"" + name + "\", \"http://127.0.0.1:1/\"],";
        list += "]";
        const auto o = run({"--config", write("names.toml", config_text(std::to_string(busy_port()), "x", list))});
        EXPECT_TRUE(has_line(o, " INFO zelvane: upstream configuration resolvers=" + c.logged + " strategy=x"))
            << o.out;
    }
}

// A supervisor that stops the service as soon as it reads the readiness line
// must get the orderly stop, not the default action of the signal.
TEST_F(Startup, SignalRightAfterListeningStopsInOrder) {
    // Port 0 gives the HTTP listener a free port, so this process really starts and would keep
    // running without the signal.
    const auto config = write("ready.toml", config_text("0", "round-robin", "[[\"u\", \"http://127.0.0.1:1/\"]]"));
    // The outcome depends on timing between the two processes, so each signal is tried four times
    // to give a late handler more chances to show.
    for (const int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
        bool sent = false;
        test::Run r{{"--config", config}, {}, dir_.string()};
        r.on_out = [&](pid_t pid, const std::string& out) {
            // The callback gets all output so far each time more arrives, so the readiness line is
            // found again on later calls. The flag keeps the signal from being sent twice during
            // the shutdown.
            if (!sent && out.find(" zelvane: listening addr=") != std::string::npos) {
                ::kill(pid, sig);
                sent = true;
            }
        };
        const auto o = run_binary(ZELVANE_BINARY, r);
        ASSERT_TRUE(sent) << o.out;
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        const std::string seen = sig == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_TRUE(has_line(o, " INFO zelvane: received " + seen + ", shutting down")) << o.out;
        EXPECT_TRUE(has_line(o, " INFO zelvane: shutdown complete")) << o.out;
    }
}

// The DNS listener's line must appear although the run fails, which fixes the order: DNS is
// started before the HTTP port is bound.
TEST_F(Startup, HttpPortTakenEndsWithBindReport) {
    const auto config = busy_config();
    const std::string listen = "127.0.0.1:" + std::to_string(busy_port());
    const auto o = run({"--config", config});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "Error: failed to bind to " + listen + "\n\nCaused by:\n    Address already in use (os error 98)\n");
    EXPECT_TRUE(has_line(o, " INFO zelvane: DNS listener starting addr=127.0.0.1:0")) << o.out;

    // An empty DOH_LISTEN replaces the configured address and is not treated as unset. Only the
    // start of the report is compared, leaving the cause open.
    const auto empty = run({"--config", config}, {{"DOH_LISTEN", ""}});
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(empty.err.starts_with("Error: failed to bind to \n\nCaused by:\n")) << empty.err;
}

// A plain DNS listener that cannot bind leaves the service running, so READY=1
// still goes out, with the failures as the status line; EACCES on a port
// below 1024 says what is missing.
TEST_F(Startup, BindFailuresReachTheReadinessStatus) {
    const int udp_holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(busy_port()));
    ASSERT_EQ(::bind(udp_holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string busy = "127.0.0.1:" + std::to_string(busy_port());
    const std::string free_addr = "127.0.0.1:" + std::to_string(free_port());
    const std::string in_use = "Address already in use (os error 98)";
    const std::string denied = "Permission denied (os error 13)";
    const std::string hint = "ports below 1024 need root or CAP_NET_BIND_SERVICE";
    // Root keeps the right to low ports unless the capability is dropped.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::string dns_listen;  // TOML value
        bool drop_capability;
        std::vector<std::string> errors;  // log bodies, in any order
        std::vector<std::string> status;  // STATUS= items, in any order
    };
    const Case cases[] = {
        {"one of two addresses taken",
         "[\"" + free_addr + "\", \"" + busy + "\"]",
         false,
         {"ERROR zelvane::dns::listener: UDP listener failed error=failed to bind UDP socket: " + in_use +
              " addr=" + busy,
          "ERROR zelvane::dns::listener: TCP listener failed error=failed to bind TCP listener: " + in_use +
              " addr=" + busy},
         {busy + ": failed to bind UDP socket: " + in_use, busy + ": failed to bind TCP listener: " + in_use}},
        {"a privileged port without the capability",
         "\"127.0.0.1:1\"",
         true,
         {"ERROR zelvane::dns::listener: UDP listener failed error=failed to bind UDP socket: " + denied +
              " hint=" + hint,
          "ERROR zelvane::dns::listener: TCP listener failed error=failed to bind TCP listener: " + denied +
              " hint=" + hint},
         {"127.0.0.1:1: failed to bind UDP socket: " + denied + " (" + hint + ")",
          "127.0.0.1:1: failed to bind TCP listener: " + denied + " (" + hint + ")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.drop_capability && root && !fs::exists("/usr/bin/setpriv")) continue;
        NotifyReceiver manager{NotifyReceiver::Kind::path};
        std::string config = config_text("0", "round-robin", "[[\"u\", \"http://127.0.0.1:1/\"]]");
        config.replace(config.find("\"127.0.0.1:0\"", config.find("[dns]")), 13, c.dns_listen);
        const std::string path = write("bind.toml", config);
        test::Run r{{"--config", path}, {{"NOTIFY_SOCKET", manager.name()}}, dir_.string()};
        std::string binary = ZELVANE_BINARY;
        if (c.drop_capability && root) {
            r.args.insert(r.args.begin(), {"--bounding-set=-net_bind_service", binary});
            binary = "/usr/bin/setpriv";
        }
        // The stop comes a moment after the readiness line: a signal that
        // lands while the main thread is still busy starting up can be held
        // back for good under ThreadSanitizer, and the stop is not what this
        // test is about.
        std::thread stopper;
        r.on_out = [&](pid_t pid, const std::string& out) {
            if (!stopper.joinable() && out.find(" zelvane: listening addr=") != std::string::npos) {
                stopper = std::thread{[pid] {
                    std::this_thread::sleep_for(std::chrono::milliseconds{200});
                    ::kill(pid, SIGTERM);
                }};
            }
        };
        const auto o = run_binary(binary, r);
        if (stopper.joinable()) stopper.join();
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        if (has_line(o, " INFO zelvane::dns::listener: UDP DNS listener started addr=127.0.0.1:1")) {
            GTEST_SKIP() << "port 1 binds here without privilege";
        }
        for (const auto& line : c.errors) EXPECT_TRUE(has_line(o, line)) << line << "\n" << o.out;

        const auto ready = manager.receive(std::chrono::seconds{5});
        ASSERT_TRUE(ready);
        const std::string prefix = "READY=1\nSTATUS=";
        ASSERT_TRUE(ready->starts_with(prefix)) << *ready;
        std::vector<std::string> items;
        for (std::size_t at = prefix.size(); at <= ready->size();) {
            const auto sep = std::min(ready->find("; ", at), ready->size());
            items.push_back(ready->substr(at, sep - at));
            at = sep + 2;
        }
        std::vector<std::string> expected = c.status;
        std::sort(items.begin(), items.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(items, expected);
        EXPECT_EQ(manager.receive(std::chrono::seconds{5}), "STOPPING=1");
    }
    ::close(udp_holder);
}

// An empty filter silences the log entirely, and warn drops the INFO lines. A malformed filter
// does not stop the program: INFO lines still appear, as they do with no filter set.
TEST_F(Startup, LogFilterAndColour) {
    const auto config = busy_config();
    EXPECT_EQ(run({"--config", config}, {{"ZELVANE_LOG", ""}}).out, "");

    const auto warn = run({"--config", config}, {{"ZELVANE_LOG", "warn"}});
    EXPECT_EQ(warn.out.find(" INFO "), std::string::npos) << warn.out;

    const auto malformed = run({"--config", config}, {{"ZELVANE_LOG", "zelvane=verbose"}});
    EXPECT_TRUE(has_line(malformed, " INFO zelvane: DNS listener starting addr=127.0.0.1:0")) << malformed.out;

    // run_binary() sets NO_COLOR=1 by default, so the empty value here replaces it and has to
    // count as not set. The codes make the level green and the target dim, each followed by a
    // reset.
    const auto coloured = run({"--config", config}, {{"NO_COLOR", ""}});
    EXPECT_NE(coloured.out.find("\x1b[32m INFO\x1b[0m \x1b[2mzelvane\x1b[0m\x1b[2m:\x1b[0m loading configuration"),
              std::string::npos)
        << coloured.out;
    // With the default NO_COLOR=1 not a single escape character may remain.
    EXPECT_EQ(run({"--config", config}).out.find('\x1b'), std::string::npos);
}

// --check-config, before or after --config: everything a start checks, with
// nothing bound (the file's own HTTP port is taken here), "configuration OK"
// and 0, or the start's error report and 1.
TEST_F(Startup, CheckConfigChecksWithoutBinding) {
    const auto good = busy_config();
    for (const auto& args : {std::vector<std::string>{"--check-config", "--config", good},
                             std::vector<std::string>{"--config", good, "--check-config"}}) {
        const auto o = run(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1), "configuration OK\n") << o.out;
        EXPECT_EQ(o.err, "");
    }
    const std::string route = "[[route]]\nname = \"r\"\nzones = [\"a..b\"]\nanswer = \"nxdomain\"\n";
    const struct {
        const char* what;
        std::string text;
        std::string err;
    } bad[] = {
        {"a strategy", config_text("1", "random", "[]"),
         "Error: unknown upstream strategy: \"random\" (expected \"round-robin\" or \"failover\")\n"},
        {"a route's zone", config_text("1", "round-robin", "[]") + route,
         "Error: invalid zone \"a..b\" in route \"r\": an empty label\n"},
        {"TOML", "[server\n", "Error: failed to load config from "},
        {"a TLS pair",
         config_text("1", "round-robin", "[]")
             .insert(9,
                     "tls_certificate = \"/nonexistent/c.pem\"\n"
                     "tls_private_key = \"/nonexistent/k.pem\"\n"),
         "Error: cannot use tls_certificate /nonexistent/c.pem\n"},
        // Startup only warns of it; every query to that resolver would fail.
        {"a resolver URL", config_text("1", "round-robin", "[[\"q\", \"htps://9.9.9.9/dns-query\"]]"),
         "Error: cannot use resolver \"q\" (htps://9.9.9.9/dns-query)\n\nCaused by:\n    unsupported scheme \"htps\" "
         "(expected https, http, udp, tcp or tls)\n"},
    };
    for (const auto& c : bad) {
        const auto o = run({"--check-config", "--config", write("bad.toml", c.text)});
        EXPECT_EQ(o.status, 1) << c.what;
        EXPECT_TRUE(o.err.starts_with(c.err)) << c.what << "\n" << o.err;
        EXPECT_EQ(o.out.find("configuration OK"), std::string::npos) << c.what;
    }
}

// The same WARN lines as a start, and the file still passes.
TEST_F(Startup, CheckConfigNamesUnknownKeys) {
    const auto o =
        run({"--check-config", "--cnofig", "--config",
             write("typo.toml", config_text("1", "round-robin", "[]") + "[dsn]\nlisten = \"127.0.0.1:53\"\n")});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(
        log_bodies(o.out),
        (std::vector<std::string>{" WARN zelvane: unknown command-line option option=--cnofig did_you_mean=--config",
                                  " WARN zelvane::config: unknown configuration key key=dsn line=12 did_you_mean=dns",
                                  "OK"}))  // "configuration OK", which has no timestamp to take off
        << o.out;
}

}  // namespace
}  // namespace zelvane::test
