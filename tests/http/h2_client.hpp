// A blocking loopback HTTP/2 client that writes exact frames, for tests that
// play a hostile or careless client: frames built by hand, heads encoded as
// HPACK literals, the server's heads decoded with nghttp2's inflater.
#pragma once

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::test {

struct H2Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream = 0;
    std::string payload;
    // GOAWAY and RST_STREAM: the error code.
    std::uint32_t error_code() const {
        const std::size_t at = type == NGHTTP2_GOAWAY ? 4 : 0;
        if (payload.size() < at + 4) return 0;
        const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data()) + at;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
};

// One answer gathered from the frames of its stream.
struct H2Answer {
    std::map<std::string, std::string> fields;  // ":status" among them
    std::string body;
    std::optional<std::uint32_t> reset;  // RST_STREAM's code
    std::string field(const std::string& name) const {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string{} : it->second;
    }
};

inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
    std::string f;
    const auto n = static_cast<std::uint32_t>(payload.size());
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    const auto s = static_cast<std::uint32_t>(stream);
    f += static_cast<char>(s >> 24);
    f += static_cast<char>(s >> 16);
    f += static_cast<char>(s >> 8);
    f += static_cast<char>(s);
    f += payload;
    return f;
}

// An HPACK integer with a 7-bit prefix, the first byte's high bit `h`.
inline void hpack_length(std::string& out, std::size_t v) {
    if (v < 127) {
        out += static_cast<char>(v);
        return;
    }
    out += static_cast<char>(127);
    v -= 127;
    while (v >= 128) {
        out += static_cast<char>((v & 127) | 128);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// A literal field without indexing, new name (RFC 7541 section 6.2.2).
inline std::string hpack_literal(std::string_view name, std::string_view value) {
    std::string out(1, '\0');
    hpack_length(out, name.size());
    out += name;
    hpack_length(out, value.size());
    out += value;
    return out;
}

inline std::string request_block(std::string_view method, std::string_view path,
                                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::string b = hpack_literal(":method", method) + hpack_literal(":scheme", "http") +
                    hpack_literal(":authority", "localhost") + hpack_literal(":path", path);
    for (const auto& [n, v] : extra) b += hpack_literal(n, v);
    return b;
}

inline std::string u32(std::uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
    return s;
}

class H2Client {
public:
    // Connects and sends the preface and an empty SETTINGS (unless `preface` is false).
    explicit H2Client(std::uint16_t port, bool preface = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        nghttp2_hd_inflate_new(&inflater_);
        if (preface) send(std::string{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"} + h2_frame(NGHTTP2_SETTINGS, 0, 0, ""));
    }
    ~H2Client() {
        if (fd_ >= 0) ::close(fd_);
        nghttp2_hd_inflate_del(inflater_);
    }
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send(std::string_view data) {
        while (!data.empty()) {
            const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool request(std::int32_t stream, std::string_view method, std::string_view path, std::string_view body = {},
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
        const std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (body.empty() ? NGHTTP2_FLAG_END_STREAM : 0);
        std::string out = h2_frame(NGHTTP2_HEADERS, flags, stream, request_block(method, path, std::move(extra)));
        if (!body.empty()) out += h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, stream, body);
        return send(out);
    }

    // The next frame; nullopt when the connection ends or `timeout` passes.
    std::optional<H2Frame> frame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        while (buf_.size() < 9 || buf_.size() < 9 + length()) {
            if (!fill(timeout)) return std::nullopt;
        }
        H2Frame f;
        const std::size_t n = length();
        f.type = static_cast<std::uint8_t>(buf_[3]);
        f.flags = static_cast<std::uint8_t>(buf_[4]);
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data()) + 5;
        f.stream = static_cast<std::int32_t>(((std::uint32_t{p[0]} & 0x7f) << 24) | (std::uint32_t{p[1]} << 16) |
                                             (std::uint32_t{p[2]} << 8) | p[3]);
        f.payload = buf_.substr(9, n);
        buf_.erase(0, 9 + n);
        if (f.type == NGHTTP2_HEADERS) decode(f);
        // Acknowledge the server's SETTINGS, as any client must.
        if (f.type == NGHTTP2_SETTINGS && (f.flags & NGHTTP2_FLAG_ACK) == 0) {
            send(h2_frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
        }
        if (f.type == NGHTTP2_GOAWAY) goaway_ = f;
        note(f);
        return f;
    }

    // Frames until `stream` ends (END_STREAM or RST_STREAM); nullopt if the
    // connection ends or `timeout` passes first. Other streams' frames are
    // kept for their own answer() call.
    std::optional<H2Answer> answer(std::int32_t stream, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        for (;;) {
            if (auto it = done_.find(stream); it != done_.end()) {
                H2Answer a = std::move(it->second);
                done_.erase(it);
                return a;
            }
            auto f = frame(timeout);
            if (!f) return std::nullopt;
        }
    }

    // The last GOAWAY seen, if any.
    const std::optional<H2Frame>& goaway() const { return goaway_; }

    // Reads frames until the server closes; false if `timeout` passes first.
    bool closed_within(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[65536];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
            buf_.append(chunk, static_cast<std::size_t>(n));
            while (buf_.size() >= 9 && buf_.size() >= 9 + length()) frame();
        }
    }

private:
    std::size_t length() const {
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data());
        return (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    }

    void decode(H2Frame& f) {
        auto& a = pending_[f.stream];
        auto* in = reinterpret_cast<std::uint8_t*>(f.payload.data());
        std::size_t left = f.payload.size();
        if (f.flags & NGHTTP2_FLAG_PADDED) {
            const std::size_t pad = in[0];
            ++in;
            left -= 1 + pad;
        }
        if (f.flags & NGHTTP2_FLAG_PRIORITY) {
            in += 5;
            left -= 5;
        }
        for (;;) {
            nghttp2_nv nv;
            int inflate_flags = 0;
            const auto rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflate_flags, in, left, 1);
            if (rv < 0) break;
            in += rv;
            left -= static_cast<std::size_t>(rv);
            if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
                a.fields[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
                    std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
            }
            if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                break;
            }
            if (rv == 0 && left == 0) break;
        }
    }

    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char chunk[65536];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

public:
    // Called by frame() for the frames that belong to a stream's answer.
    void note(const H2Frame& f) {
        if (f.stream == 0) return;
        auto& a = pending_[f.stream];
        if (f.type == NGHTTP2_DATA) a.body += f.payload;
        if (f.type == NGHTTP2_RST_STREAM) a.reset = f.error_code();
        if ((f.type == NGHTTP2_DATA || f.type == NGHTTP2_HEADERS) && (f.flags & NGHTTP2_FLAG_END_STREAM) == 0) return;
        if (f.type != NGHTTP2_DATA && f.type != NGHTTP2_HEADERS && f.type != NGHTTP2_RST_STREAM) return;
        done_[f.stream] = std::move(a);
        pending_.erase(f.stream);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::map<std::int32_t, H2Answer> pending_, done_;
    std::optional<H2Frame> goaway_;
};

}  // namespace zelvane::test
