// A small HTTP CONNECT proxy for tests (RFC 9110 9.3.6) on 127.0.0.1, port
// 0, run by its own thread: it records each CONNECT head, then opens the
// tunnel and relays bytes both ways, or refuses as told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvane::test {

struct ConnectProxyOptions {
    unsigned status = 200;              // a status outside 2xx refuses the tunnel
    bool close_without_answer = false;  // reads the head, then closes
};

class ConnectProxy {
public:
    explicit ConnectProxy(ConnectProxyOptions options = {});
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"
    // The request heads received, in order, each up to the blank line.
    std::vector<std::string> heads() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::test
