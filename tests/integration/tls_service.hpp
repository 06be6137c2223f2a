// The service with every front a client can reach over TLS: the DoH port with
// the test certificate, a DoT listener and the metrics listener, in front of
// a scripted upstream. Lines of `server_keys` go into its [server] table.
// Ready once its DoT, UDP and metrics listeners have said so.
#pragma once

#include "../http/raw_client.hpp"
#include "../metrics/exposition.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace zelvane::test {

// Starts a service process on loopback for a test and tells it which ports to use. The constructor
// writes the certificate and key to a temporary directory, builds a config that names them and
// points at the upstream member, then blocks until the expected log lines appear. Tests read the
// ports and send their own traffic; the destructor undoes it all.
class TlsService {
public:
    explicit TlsService(const std::string& server_keys, const std::string& log_filter = "info",
                        DescriptorLimits limits = {}) {
        char tmpl[] = "/tmp/zelvane-tls-service-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const auto pair = TestPki::get().leaf(TestCert::Good);
        std::ofstream{dir_ / "cert.pem"} << pair.cert_pem;
        std::ofstream{dir_ / "key.pem"} << pair.key_pem;
        dns_port_ = free_port();
        dot_port_ = free_port();
        std::string config = make_config("127.0.0.1:0", "127.0.0.1:" + std::to_string(dns_port_), {{"u", up_.url()}});
        // Inserting just before "[dns]" keeps these keys in the table above it. `server_keys`
        // comes last, so unless empty it must end in a newline: "a = 1" alone would give "a =
        // 1[dns]".
        config.insert(config.find("[dns]"), "tls_certificate = \"" + (dir_ / "cert.pem").string() +
                                                "\"\ntls_private_key = \"" + (dir_ / "key.pem").string() + "\"\n" +
                                                server_keys);
        config += "[dot]\nlisten = \"127.0.0.1:" + std::to_string(dot_port_) + "\"\n";
        config += "[metrics]\nlisten = \"127.0.0.1:0\"\n";
        process_ = std::make_unique<ServiceProcess>(config, log_filter, limits);
        const std::string started = " zelvane: metrics listener started addr=127.0.0.1:";
        if (!process_->wait_for(started) ||
            !process_->wait_for("TCP DNS listener started addr=127.0.0.1:" + std::to_string(dot_port_) +
                                " transport=tls\n") ||
            !process_->wait_for("UDP DNS listener started addr=127.0.0.1:" + std::to_string(dns_port_))) {
            // A constructor cannot use ASSERT_*, which returns a value. The object still exists
            // after this, with its DoH and metrics ports left at 0.
            ADD_FAILURE() << process_->output();
            return;
        }
        const std::string out = process_->output();
        metrics_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(started) + started.size())));
        doh_port_ = process_->http_port();
    }
    ~TlsService() {
        // The process goes before the directory that holds its certificate and key.
        process_.reset();
        std::filesystem::remove_all(dir_);
    }
    TlsService(const TlsService&) = delete;
    TlsService& operator=(const TlsService&) = delete;

    ServiceProcess& process() { return *process_; }
    std::string output() const { return process_->output(); }
    std::uint16_t dns_port() const { return dns_port_; }
    std::uint16_t dot_port() const { return dot_port_; }
    std::uint16_t doh_port() const { return doh_port_; }
    Series scrape() const {
        RawClient client{metrics_port_};
        client.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
        const auto res = client.read_response();
        // No response and a status other than 200 both give an empty Series, with no test failure
        // recorded here.
        return res && res->status == 200 ? parse_exposition(res->body) : Series{};
    }

private:
    std::filesystem::path dir_;
    // Declared before `process_`, so it is destroyed after it.
    ScriptedUpstream up_;
    std::unique_ptr<ServiceProcess> process_;
    std::uint16_t dns_port_ = 0;
    std::uint16_t dot_port_ = 0;
    std::uint16_t doh_port_ = 0;
    std::uint16_t metrics_port_ = 0;
};

}  // namespace zelvane::test
