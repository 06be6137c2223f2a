/*
 * Runs the service as a real process in front of a scripted DoH upstream and drives it with curl,
 * h2load and a dnspython script. The fixture starts the upstream first, then the service
 * configured with its URL, and learns the HTTP port before a test body runs. Requests go out as
 * shell commands, and the tests compare status, headers and body with expected text, or the HTTP/2
 * result with the HTTP/1.1 one. The upstream's request counter shows whether a request was really
 * forwarded. Teardown also demands a clean exit after SIGTERM.
 */
#include "../integration/service_process.hpp"
#include "core/base64.hpp"
#include "helpers.hpp"
#include "scripted_upstream.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zelvane::test {
namespace {

// The example query of RFC 8484 section 4.1.1: www.example.com A, ID 0.
constexpr std::string_view k_rfc_example = "AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB";

// A file that can't be opened yields an empty string, because the iterator is then at its end from
// the start. Binary mode matters since DNS messages hold arbitrary bytes.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Clients : public ::testing::Test {
protected:
    // The config asks for port 0, so the real port is known only from the running service. A
    // failed ASSERT here keeps the test body from running against an unusable base URL.
    void SetUp() override {
        port_ = service_.http_port();
        ASSERT_NE(port_, 0) << service_.output();
        base_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    // Makes orderly shutdown part of each test in this fixture: the service must end with status 0
    // within 5 seconds of SIGTERM.
    void TearDown() override {
        service_.signal(SIGTERM);
        EXPECT_EQ(service_.wait_exit(std::chrono::seconds(5)), 0);
    }
    // curl's status, content type and body (written to a file, read back).
    std::string curl(const std::string& args, std::string* body = nullptr) {
        // The process ID keeps test processes running at the same time from overwriting each
        // other's file.
        const std::string out_file = "/tmp/zelvane-curl-" + std::to_string(::getpid());
        // Sending the body to a file leaves stdout with just the -w text, such as "200
        // application/dns-message". A reply without a content type still gets the separating
        // space, hence the expected "404 " further down.
        const std::string line =
            run_command("curl -s -o " + out_file + " -w '%{http_code} %{content_type}' " + args + " 2>&1");
        if (body) *body = slurp(out_file);
        std::remove(out_file.c_str());
        return line;
    }

    // The order of these members matters: service_ takes the URL from up_ while it is being built,
    // and reverse destruction takes the service down before its upstream.
    ScriptedUpstream up_;
    ServiceProcess service_{make_config("127.0.0.1:0", "127.0.0.1:0", {{"up", up_.url()}})};
    std::uint16_t port_ = 0;
    std::string base_;
};

TEST_F(Clients, CurlGetPostAndHead) {
    // The 44 base64url characters decode to 33 bytes: a 12-byte header, a 17-byte name and 4 bytes
    // of type and class.
    const Bytes query = *base64::decode_url_nopad(k_rfc_example);
    // The expected answer is built here from the same query, so the body comparisons below check
    // that it passes through the service byte for byte.
    const Bytes answer = make_echo_answer(query);
    std::string body;
    EXPECT_EQ(curl("'" + base_ + "/dns-query?dns=" + std::string{k_rfc_example} + "'", &body),
              "200 application/dns-message");
    EXPECT_EQ(body, std::string(answer.begin(), answer.end()));

    const std::string query_file = "/tmp/zelvane-query-" + std::to_string(::getpid());
    // The temporary stream is flushed and closed at the end of the statement, before curl opens
    // the file. --data-binary then posts it without stripping newlines, as plain --data would.
    std::ofstream(query_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(query.data()), static_cast<std::streamsize>(query.size()));
    EXPECT_EQ(
        curl("-H 'content-type: application/dns-message' --data-binary @" + query_file + " " + base_ + "/dns-query",
             &body),
        "200 application/dns-message");
    EXPECT_EQ(body, std::string(answer.begin(), answer.end()));
    std::remove(query_file.c_str());

    // HEAD runs the whole exchange, upstream included, and sends no body.
    const std::size_t before = up_.request_count();
    const std::string head = run_command("curl -s -I '" + base_ + "/dns-query?dns=" + std::string{k_rfc_example} + "'");
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    // A HEAD reply must announce the length that the matching GET would have sent, though no body
    // follows.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(answer.size())), std::string::npos) << head;
    EXPECT_EQ(up_.request_count(), before + 1);
    // The 2 is the length of "ok", the body that GET /health returns.
    const std::string health = run_command("curl -s -I " + base_ + "/health");
    EXPECT_NE(health.find("Content-Length: 2"), std::string::npos) << health;
    EXPECT_NE(health.find("Date: "), std::string::npos) << health;
}

TEST_F(Clients, CurlSeesTheErrorAnswers) {
    std::string body;
    EXPECT_EQ(curl(base_ + "/dns-query", &body), "400 text/plain; charset=utf-8");
    EXPECT_EQ(body, "Failed to deserialize query string: missing field `dns`");
    // The text fails on its trailing "=": the parameter is base64url without padding.
    EXPECT_EQ(curl("'" + base_ + "/dns-query?dns=AAAB='", &body), "400 text/plain; charset=utf-8");
    EXPECT_EQ(body, "invalid base64url dns param");
    // Without an explicit header curl labels this body as form data, yet the expected error
    // concerns the three bytes, which are too short for a DNS header.
    EXPECT_EQ(curl("--data-binary abc " + base_ + "/dns-query", &body), "400 text/plain; charset=utf-8");
    EXPECT_EQ(body, "invalid DNS query");
    // The path must match exactly: a trailing slash gives a 404 with neither a body nor a content
    // type.
    EXPECT_EQ(curl(base_ + "/dns-query/", &body), "404 ");
    EXPECT_EQ(body, "");
    EXPECT_EQ(curl("'" + base_ + "/health?x=1'", &body), "200 text/plain; charset=utf-8");
    EXPECT_EQ(body, "ok");
    const std::string put = run_command("curl -s -i -X PUT " + base_ + "/dns-query");
    EXPECT_NE(put.find("HTTP/1.1 405"), std::string::npos) << put;
    EXPECT_NE(put.find("Allow: POST,GET,HEAD"), std::string::npos) << put;

    // Exactly the body limit is read (and is no DNS message); one byte over
    // is refused, and curl still reads the 413 (the refused body is drained,
    // not reset).
    const std::string big = "/tmp/zelvane-big-" + std::to_string(::getpid());
    // 65,535 is also the longest message that the two-byte length prefix of DNS over TCP can
    // express.
    std::ofstream(big, std::ios::binary) << std::string(65'535, 'x');
    EXPECT_EQ(curl("--data-binary @" + big + " " + base_ + "/dns-query", &body), "400 text/plain; charset=utf-8");
    EXPECT_EQ(body, "invalid DNS query");
    std::ofstream(big, std::ios::binary) << std::string(65'536, 'x');
    EXPECT_EQ(curl("--data-binary @" + big + " " + base_ + "/dns-query", &body), "413 text/plain; charset=utf-8");
    EXPECT_EQ(body, "Failed to buffer the request body: length limit exceeded");
    std::remove(big.c_str());
}

// The same requests over HTTP/1.1 and over HTTP/2 with prior knowledge on
// the same port earn the same status, content type and body.
TEST_F(Clients, CurlOverH2cGetsWhatHttp1Gets) {
    const Bytes query = *base64::decode_url_nopad(k_rfc_example);
    const std::string query_file = "/tmp/zelvane-query-" + std::to_string(::getpid());
    std::ofstream(query_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(query.data()), static_cast<std::streamsize>(query.size()));
    const std::string big = "/tmp/zelvane-big-" + std::to_string(::getpid());
    std::ofstream(big, std::ios::binary) << std::string(65'536, 'x');
    // The entries are shell fragments that carry their own quotes, needed where a "?" in the URL
    // could be taken for a wildcard. They cover good queries, bad input, the over-limit body, an
    // unknown path and a refused method.
    const std::vector<std::string> requests{
        "'" + base_ + "/dns-query?dns=" + std::string{k_rfc_example} + "'",
        "-H 'content-type: application/dns-message' --data-binary @" + query_file + " " + base_ + "/dns-query",
        base_ + "/dns-query",
        "'" + base_ + "/dns-query?dns=AAAB='",
        "--data-binary abc " + base_ + "/dns-query",
        "--data-binary @" + big + " " + base_ + "/dns-query",
        base_ + "/dns-query/",
        base_ + "/health",
        "-X PUT " + base_ + "/dns-query",
    };
    for (const auto& r : requests) {
        std::string h1_body, h2_body;
        // HTTP/1.1 serves as the reference here. The exact texts are pinned by the tests above, so
        // this loop needs to show only that the protocols agree.
        const std::string h1 = curl("--http1.1 " + r, &h1_body);
        const std::string h2 = curl("--http2-prior-knowledge " + r, &h2_body);
        EXPECT_EQ(h2, h1) << r;
        EXPECT_EQ(h2_body, h1_body) << r;
    }
    // HTTP/2 carries header names in lower case, so "allow" is matched here where the HTTP/1.1
    // test looks for "Allow".
    const std::string put = run_command("curl -s -i --http2-prior-knowledge -X PUT " + base_ + "/dns-query");
    EXPECT_NE(put.find("HTTP/2 405"), std::string::npos) << put;
    EXPECT_NE(put.find("allow: POST,GET,HEAD"), std::string::npos) << put;

    // h2load's POSTs, 8 streams at a time on each of 4 connections.
    if (run_command("command -v h2load").empty()) GTEST_SKIP() << "h2load not installed";
    // Taken after the loop, whose valid queries have already raised the counter.
    const std::size_t before = up_.request_count();
    // 200 requests over 4 connections make 50 on each, with at most 32 in flight at once.
    const std::string load = run_command("h2load -c 4 -m 8 -n 200 -d " + query_file +
                                         " -H 'content-type: application/dns-message' " + base_ + "/dns-query 2>&1");
    EXPECT_NE(load.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << load;
    EXPECT_NE(load.find("status codes: 200 2xx"), std::string::npos) << load;
    // All 200 queries are identical, so an exact count also shows that none was answered from a
    // cache or merged with another.
    EXPECT_EQ(up_.request_count(), before + 200);
    std::remove(query_file.c_str());
    std::remove(big.c_str());
}

// The script gets the port as its argument, and its output is compared as a whole, so an extra
// line such as a warning on stdout fails the test as surely as a wrong answer.
TEST_F(Clients, DnspythonOverHttpx) {
    const std::string out =
        run_command(std::string{"/usr/bin/python3 "} + ZELVANE_DNSPYTHON_SCRIPT + " " + std::to_string(port_));
    EXPECT_EQ(out,
              "post True NOERROR www.example.com. 300 IN A 192.0.2.1\n"
              "get True NOERROR www.example.com. 300 IN A 192.0.2.1\n");
}

}  // namespace
}  // namespace zelvane::test
