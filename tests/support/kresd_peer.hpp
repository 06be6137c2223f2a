// Knot Resolver (kresd) as a real DoH peer: its HTTP/2-over-TLS server on a
// free loopback port, with a leaf certificate of the tests' CA (test_pki.hpp),
// answering every A query with 192.0.2.1 (TTL 300) and every other type with
// NODATA from a local policy. It never sends a query of its own: no root
// priming, no trust-anchor upkeep, nothing to iterate. Its DoH log is on, so
// the streams it refused can be counted.
//
//   if (!KresdPeer::installed()) GTEST_SKIP() << "kresd not installed";
//   KresdPeer kresd;
//   ASSERT_TRUE(kresd.ready()) << kresd.log();
//   resolver url: kresd.url()  ->  "https://127.0.0.1:PORT/dns-query"
//
// Runs in a temporary folder of its own (config, certificate, cache), removed
// with the peer; the process is stopped by the destructor.
#pragma once

#include "child_process.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zelvane::test {

class KresdPeer {
public:
    static constexpr const char* k_binary = "/usr/sbin/kresd";
    static bool installed();

    // Starts kresd and waits (up to 10 s) until its DoH port accepts.
    KresdPeer();
    ~KresdPeer();
    KresdPeer(const KresdPeer&) = delete;
    KresdPeer& operator=(const KresdPeer&) = delete;

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string url() const;
    // What kresd wrote so far (standard output and error).
    std::string log() const;
    // Streams it refused because an earlier one's request was still incomplete.
    std::size_t refused_streams() const;

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace zelvane::test
