// The TLS fronts of the real binary: DoH over TLS and DNS over TLS driven by
// real clients (kdig, curl, dnspython, openssl s_client), the certificate
// reloaded on SIGHUP with the configuration (and kept when the new pair is bad, and under a storm
// of reloads while clients connect), and a handshake that stalls closed at
// its deadline while others, and one that starts late, are served.
#include "scripted_upstream.hpp"
#include "service_process.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TlsFronts : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelvane-tls-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        install(TestCert::Good);
        dot_port_ = free_port();
        std::string config = make_config("127.0.0.1:0", "127.0.0.1:0", {{"u", up_.url()}});
        config.insert(config.find("[dns]"),
                      "tls_certificate = \"" + cert_path() + "\"\ntls_private_key = \"" + key_path() + "\"\n");
        config += "[dot]\nlisten = \"127.0.0.1:" + std::to_string(dot_port_) + "\"\n";
        service_ = std::make_unique<ServiceProcess>(config, "info,zelvane::dns::listener=debug");
        doh_port_ = service_->http_port();
        ASSERT_NE(doh_port_, 0) << service_->output();
        ASSERT_TRUE(service_->wait_for("TCP DNS listener started addr=127.0.0.1:" + std::to_string(dot_port_) +
                                       " transport=tls\n"))
            << service_->output();
    }
    void TearDown() override {
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait_exit(10s), 0) << service_->output();
        fs::remove_all(dir_);
    }

    std::string cert_path() const { return (dir_ / "cert.pem").string(); }
    std::string key_path() const { return (dir_ / "key.pem").string(); }
    void install(TestCert kind) {
        const auto pair = TestPki::get().leaf(kind);
        std::ofstream{cert_path()} << pair.cert_pem;
        std::ofstream{key_path()} << pair.key_pem;
    }
    // The serial of the certificate a new handshake on `port` is shown.
    static std::string served_serial(std::uint16_t port) {
        return run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                           " </dev/null 2>/dev/null | openssl x509 -noout -serial 2>&1");
    }
    std::string kdig_tls(const std::string& name) const {
        return run_command("timeout 10 kdig @127.0.0.1 -p " + std::to_string(dot_port_) +
                           " +retry=0 +time=3 +tls +tls-ca=" + TestPki::get().ca_file() + " +tls-hostname=localhost " +
                           name + " A 2>&1");
    }
    std::string curl(const std::string& args) const {
        return run_command("timeout 10 curl -sS --http1.1 --cacert " + TestPki::get().ca_file() + " " + args + " 2>&1");
    }

    // A curl DoH GET of RFC 8484's example query over a new connection, as
    // "STATUS HTTP_VERSION".
    std::string doh_get(const std::string& version) const {
        return run_command("timeout 10 curl -sS " + version + " --cacert " + TestPki::get().ca_file() +
                           " -o /dev/null -w '%{http_code} %{http_version}' "
                           "'https://localhost:" +
                           std::to_string(doh_port_) +
                           "/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB' 2>&1");
    }

    fs::path dir_;
    ScriptedUpstream up_;
    std::unique_ptr<ServiceProcess> service_;
    std::uint16_t doh_port_ = 0;
    std::uint16_t dot_port_ = 0;
};

TEST_F(TlsFronts, RealClientsOverTls) {
    // Several queries on one kept-open TLS connection.
    const std::string kept = run_command("timeout 10 kdig @127.0.0.1 -p " + std::to_string(dot_port_) +
                                         " +retry=0 +time=3 +tls +keepopen +tls-ca=" + TestPki::get().ca_file() +
                                         " +tls-hostname=localhost k1.example k2.example k3.example 2>&1");
    std::size_t answers = 0;
    for (auto at = kept.find("\t300\tIN\tA\t192.0.2.1"); at != std::string::npos;
         at = kept.find("\t300\tIN\tA\t192.0.2.1", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 3u) << kept;
    const std::string kdig = kdig_tls("kdig.tls.example");
    EXPECT_NE(kdig.find("status: NOERROR"), std::string::npos) << kdig;
    EXPECT_NE(kdig.find("kdig.tls.example.   \t300\tIN\tA\t192.0.2.1"), std::string::npos) << kdig;
    EXPECT_TRUE(service_->wait_for("DEBUG zelvane::dns::listener: received TCP DNS query from=127.0.0.1:"))
        << service_->output();
    // kdig pads its queries over TLS to 128 bytes (RFC 8467).
    EXPECT_NE(service_->output().find(" bytes=128 transport=tls\n"), std::string::npos) << service_->output();

    const std::string base = "https://localhost:" + std::to_string(doh_port_);
    EXPECT_EQ(curl("-w ' %{http_code} %{http_version}' " + base + "/health"), "ok 200 1.1");
    // RFC 8484's example query, www.example.com A, as a GET; the answer's
    // bytes are checked through its length and status.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{content_type} %{size_download}' '" + base +
                   "/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB'"),
              "200 application/dns-message 49");
    // HTTP/2 where the client offers it (ALPN h2): curl and kdig +https.
    EXPECT_EQ(run_command("timeout 10 curl -sS --http2 --cacert " + TestPki::get().ca_file() +
                          " -w ' %{http_code} %{http_version}' " + base + "/health 2>&1"),
              "ok 200 2");
    const std::string https = run_command("timeout 10 kdig @127.0.0.1 -p " + std::to_string(doh_port_) +
                                          " +retry=0 +time=3 +https +tls-ca=" + TestPki::get().ca_file() +
                                          " +tls-hostname=localhost h2.tls.example A 2>&1");
    EXPECT_NE(https.find("h2.tls.example.     \t300\tIN\tA\t192.0.2.1"), std::string::npos) << https;
    // With TLS configured the DoH port speaks nothing else.
    EXPECT_NE(
        run_command("curl -sS -m 5 http://127.0.0.1:" + std::to_string(doh_port_) + "/health 2>&1").find("curl: ("),
        std::string::npos);

    const std::string py = run_command(
        "timeout 20 /usr/bin/python3 " ZELVANE_SOURCE_DIR "/tests/interop/dnspython_tls.py " +
        std::to_string(dot_port_) + " " + std::to_string(doh_port_) + " " + TestPki::get().ca_file() + " 2>&1");
    EXPECT_NE(py.find("dot NOERROR a.dot.example. 300 IN A 192.0.2.1\ndot NOERROR b.dot.example. 300 IN A "
                      "192.0.2.1\ndot NOERROR c.dot.example. 300 IN A 192.0.2.1\n"),
              std::string::npos)
        << py;
    EXPECT_TRUE(py.find("doh NOERROR doh.example. 300 IN A 192.0.2.1\n") != std::string::npos ||
                py.find("doh skipped\n") != std::string::npos)
        << py;

    // Protocol versions, ALPN per front, and no renegotiation.
    const auto s_client = [](std::uint16_t port, const std::string& args, const std::string& input = "") {
        return run_command("printf '" + input + "' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                           std::to_string(port) + " " + args + " 2>&1");
    };
    for (const auto port : {doh_port_, dot_port_}) {
        for (const char* old : {"-tls1", "-tls1_1"}) {
            const auto out = s_client(port, old);
            EXPECT_NE(out.find("alert protocol version"), std::string::npos) << old << "\n" << out;
        }
        EXPECT_NE(s_client(port, "-tls1_2").find("New, TLSv1.2, Cipher is ECDHE-"), std::string::npos);
        EXPECT_NE(s_client(port, "-tls1_3").find("New, TLSv1.3"), std::string::npos);
        const auto renegotiate = s_client(port, "-tls1_2", "R\\n");
        EXPECT_NE(renegotiate.find("no renegotiation"), std::string::npos) << renegotiate;
    }
    EXPECT_NE(s_client(doh_port_, "-alpn h2,http/1.1").find("ALPN protocol: h2"), std::string::npos);
    EXPECT_NE(s_client(doh_port_, "-alpn http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
    EXPECT_NE(s_client(dot_port_, "-alpn dot").find("ALPN protocol: dot"), std::string::npos);
    EXPECT_NE(s_client(dot_port_, "-alpn http/1.1").find("No ALPN negotiated"), std::string::npos);
    EXPECT_TRUE(service_->running());
}

TEST_F(TlsFronts, SighupReloadsThePairAndKeepsTheOldOneWhenTheNewIsBad) {
    EXPECT_EQ(served_serial(doh_port_), "serial=02\n");
    // Set up on the old pair; it goes on serving after the reload.
    const std::string before = kdig_tls("before.reload");
    EXPECT_NE(before.find("status: NOERROR"), std::string::npos) << before;

    install(TestCert::Loopback);
    service_->signal(SIGHUP);
    ASSERT_TRUE(service_->wait_for(" INFO zelvane: TLS certificate reloaded not_after=20")) << service_->output();
    EXPECT_EQ(served_serial(doh_port_), "serial=06\n");
    EXPECT_EQ(served_serial(dot_port_), "serial=06\n");

    const struct {
        const char* what;
        std::string cert;  // written over the files; empty: left as is
        std::string key;
        std::string logged;
    } bad[] = {
        {"not PEM", "garbage\n", "",
         "error=cannot use tls_certificate " + cert_path() + " cause=no PEM certificate in it\n"},
        {"key of another certificate", "", TestPki::get().leaf(TestCert::Good).key_pem,
         "error=cannot use tls_private_key " + key_path() + " cause=it does not match the certificate in " +
             cert_path() + "\n"},
    };
    for (const auto& c : bad) {
        install(TestCert::Loopback);
        if (!c.cert.empty()) std::ofstream{cert_path()} << c.cert;
        if (!c.key.empty()) std::ofstream{key_path()} << c.key;
        service_->signal(SIGHUP);
        // The whole reload is refused, and the pair in use stays.
        EXPECT_TRUE(service_->wait_for(c.logged)) << c.what << "\n" << service_->output();
        EXPECT_TRUE(service_->wait_for(" ERROR zelvane: configuration reload failed path=")) << c.what << "\n"
                                                                                             << service_->output();
        EXPECT_EQ(served_serial(doh_port_), "serial=06\n") << c.what;
        EXPECT_TRUE(service_->running()) << c.what;
    }
    const std::string after = kdig_tls("after.reload");
    EXPECT_NE(after.find("status: NOERROR"), std::string::npos) << after;
}

// A client's TLS over a connection it opened earlier: the handshake (the
// test CA, name localhost, ALPN `alpn` in wire form), `request`, then what
// comes back until `enough` says it is whole or the server closes; "" when
// the handshake fails. `pause`: the ClientHello goes in two parts, that
// long apart.
std::string tls_exchange(int fd, std::string_view alpn, const std::string& request,
                         const std::function<bool(const std::string&)>& enough, std::chrono::milliseconds pause = {}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, TestPki::get().ca_file().c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
    if (pause.count() != 0) {
        // The hello is written into memory, sent in two parts, and the rest
        // of the handshake goes over the socket.
        BIO* hello = BIO_new(BIO_s_mem());
        BIO* nothing = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(nothing, -1);  // empty: "try again", not the end
        SSL_set_bio(ssl, nothing, hello);
        EXPECT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_WANT_READ);
        char* data = nullptr;
        const long size = BIO_get_mem_data(hello, &data);
        EXPECT_GT(size, 20);
        EXPECT_EQ(::send(fd, data, 20, MSG_NOSIGNAL), 20);
        std::this_thread::sleep_for(pause);
        EXPECT_EQ(::send(fd, data + 20, static_cast<std::size_t>(size - 20), MSG_NOSIGNAL), size - 20);
        SSL_set_fd(ssl, fd);
    }
    std::string got;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char chunk[4096];
        while (!enough(got)) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return got;
}

// Two clients connect to each front and say nothing: no TLS is under way
// for them yet. One speaks after 3 seconds and is served as any other (on
// DoT its ClientHello comes in two parts, a second apart); the other never
// does, and its connection ends at the 10-second deadline, counted from the
// accept. A third starts a hello and closes: its connection ends at once.
// Meanwhile both fronts serve others.
TEST_F(TlsFronts, SilentConnectionsAreServedWhenTheySpeakInTimeAndClosedAtTheDeadline) {
    const auto connect_to = [](std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        timeval limit{15, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    };
    const auto started = std::chrono::steady_clock::now();
    const int doh = connect_to(doh_port_);
    const int dot = connect_to(dot_port_);
    const int late_doh = connect_to(doh_port_);
    const int late_dot = connect_to(dot_port_);
    // One starts a hello and closes: it ends then, not at the deadline.
    const int gone = connect_to(dot_port_);
    const char started_hello[] = {22, 3, 1, 2, 0, 1, 0};
    EXPECT_EQ(::send(gone, started_hello, sizeof started_hello, MSG_NOSIGNAL), 7);
    ::shutdown(gone, SHUT_WR);

    EXPECT_NE(kdig_tls("meanwhile.example").find("status: NOERROR"), std::string::npos);
    EXPECT_EQ(curl("https://localhost:" + std::to_string(doh_port_) + "/health"), "ok");

    std::this_thread::sleep_until(started + 3s);
    EXPECT_TRUE(service_->wait_for("TCP connection error error=TLS handshake failed: connection closed by peer", 1s))
        << service_->output();
    ::close(gone);
    const std::string health =
        tls_exchange(late_doh, std::string_view{"\x08http/1.1", 9}, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n",
                     [](const std::string& got) { return got.ends_with("\r\n\r\nok"); });
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
    const Bytes query = make_query(0x5a5a, "late.example");
    std::string framed{static_cast<char>(query.size() >> 8), static_cast<char>(query.size() & 0xff)};
    framed.append(query.begin(), query.end());
    const std::string answer = tls_exchange(
        late_dot,
        std::string_view{"\x03"
                         "dot",
                         4},
        framed,
        [](const std::string& got) {
            return got.size() >= 2 && got.size() >= 2 + ((std::size_t{static_cast<unsigned char>(got[0])} << 8) |
                                                         static_cast<unsigned char>(got[1]));
        },
        1s);
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer.substr(2, 2), "\x5a\x5a");
    EXPECT_NE(answer.find(std::string{"\xc0\x00\x02\x01", 4}), std::string::npos) << "A 192.0.2.1";
    ::close(late_doh);
    ::close(late_dot);

    for (const int fd : {doh, dot}) {
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed by the server";
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, 9s);
        EXPECT_LT(waited, 14s);
        ::close(fd);
    }
    EXPECT_TRUE(service_->wait_for("TCP connection error error=TLS handshake timed out from=127.0.0.1:", 1s))
        << service_->output();
}

// Connections on both fronts count towards one burst: 150 on each (300, over
// the 256 that make one) opened and closed, and the memory is trimmed.
TEST_F(TlsFronts, ABurstOfConnectionsOnBothFrontsIsTrimmedAfter) {
    std::vector<int> fds;
    for (const auto port : {doh_port_, dot_port_}) {
        for (int i = 0; i < 150; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = loopback(port);
            EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
            fds.push_back(fd);
        }
    }
    // Past the trim's next look, so the peak is seen whatever the accept's pace.
    std::this_thread::sleep_for(1500ms);
    for (const int fd : fds) ::close(fd);
    EXPECT_TRUE(service_->wait_for("DEBUG zelvane::dns::listener: memory trimmed after a burst peak_connections=3", 5s))
        << service_->output();
}

// SIGHUP every 20 ms while DoT, DoH over HTTP/2 and DoH over HTTP/1.1
// clients each open connection after connection: every handshake takes the
// context of its accept (on a worker for DoT, on the main thread for DoH)
// while the main thread swaps in new ones. Every query is answered; under
// ThreadSanitizer this is the run that must report no race.
TEST_F(TlsFronts, ReloadStormUnderLoadKeepsAnswering) {
    struct Tally {
        int ok = 0;
        int failed = 0;
        std::string failure;
    };
    std::atomic<bool> stop{false};
    const auto keep_asking = [&stop](Tally& tally, const std::function<std::string()>& ask,
                                     const std::function<bool(const std::string&)>& answered) {
        while (!stop.load()) {
            const std::string out = ask();
            if (answered(out)) {
                ++tally.ok;
            } else {
                ++tally.failed;
                tally.failure = out;
            }
        }
    };
    Tally dot;
    Tally h2;
    Tally h1;
    std::thread dot_client{keep_asking, std::ref(dot), [this] { return kdig_tls("storm.example"); },
                           [](const std::string& out) { return out.find("status: NOERROR") != std::string::npos; }};
    std::thread h2_client{keep_asking, std::ref(h2), [this] { return doh_get("--http2"); },
                          [](const std::string& out) { return out == "200 2"; }};
    std::thread h1_client{keep_asking, std::ref(h1), [this] { return doh_get("--http1.1"); },
                          [](const std::string& out) { return out == "200 1.1"; }};
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        service_->signal(SIGHUP);
        std::this_thread::sleep_for(20ms);
    }
    stop.store(true);
    for (std::thread* t : {&dot_client, &h2_client, &h1_client}) t->join();

    for (const auto& [name, tally] : {std::pair{"DoT", &dot}, std::pair{"DoH h2", &h2}, std::pair{"DoH 1.1", &h1}}) {
        EXPECT_GT(tally->ok, 0) << name;
        EXPECT_EQ(tally->failed, 0) << name << ": " << tally->failure;
    }
    // Signals that arrive together are caught once; most of them are not.
    const std::string log = service_->output();
    std::size_t reloads = 0;
    for (auto at = log.find("TLS certificate reloaded"); at != std::string::npos;
         at = log.find("TLS certificate reloaded", at + 1)) {
        ++reloads;
    }
    EXPECT_GE(reloads, 20u);
    EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace zelvane::test
