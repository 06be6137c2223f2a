#include "kresd_peer.hpp"

#include "helpers.hpp"
#include "test_pki.hpp"

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

namespace zelvane::test {

namespace {

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `needle` must not be empty,
// since the search advances by its length.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Doubled braces are fmt escapes for the single braces of the Lua tables. The plain {} take port,
// certificate, key and cache folder in that order, so arguments and text must change together.
std::string config_text(std::uint16_t port, const std::filesystem::path& dir) {
    // The modules unloaded here are those that would query the Internet by
    // themselves; the policy answers everything else before any iteration.
    return fmt::format(
        "log_groups({{ 'doh' }})\n"
        "modules.unload('priming')\n"
        "modules.unload('detect_time_skew')\n"
        "modules.unload('detect_time_jump')\n"
        "modules.unload('ta_signal_query')\n"
        "modules.unload('ta_sentinel')\n"
        "trust_anchors.remove('.')\n"
        "net.listen('127.0.0.1', {}, {{ kind = 'doh2' }})\n"
        "net.tls('{}', '{}')\n"
        "cache.open(10 * MB, 'lmdb://{}')\n"
        "policy.add(policy.all(policy.ANSWER({{ [kres.type.A] = {{ rdata = kres.str2ip('192.0.2.1'), ttl = 300 }} "
        "}}, true)))\n"
        "policy.add(policy.all(policy.DENY))\n",
        port, (dir / "cert.pem").string(), (dir / "key.pem").string(), (dir / "cache").string());
}

}  // namespace

bool KresdPeer::installed() { return ::access(k_binary, X_OK) == 0; }

KresdPeer::KresdPeer() {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("zelvane-kresd-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir_ / "cache");
    const CertAndKey leaf = TestPki::get().leaf(TestCert::Good);
    std::ofstream{dir_ / "cert.pem"} << leaf.cert_pem;
    std::ofstream{dir_ / "key.pem"} << leaf.key_pem;
    // Started again on a new port when the one picked was taken meanwhile:
    // kresd then ends, reporting "Address already in use".
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
        port_ = free_port();
        std::ofstream{dir_ / "kresd.conf", std::ios::trunc} << config_text(port_, dir_);
        // -n: no interactive console on stdin; the last argument is its run
        // folder, where it keeps its control socket.
        child_ = std::make_unique<ChildProcess>(ChildOptions{
            .argv = {k_binary, "-n", "-c", (dir_ / "kresd.conf").string(), dir_.string()}, .capture_stderr = true});
        using namespace std::chrono_literals;
        for (int i = 0; i < 200 && child_->running(); ++i) {
            if (accepts(port_)) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        if (ready_ || child_->running()) break;
        child_->wait_exit(2s);  // its last words read
        if (log().find("Address already in use") == std::string::npos) break;
    }
}

KresdPeer::~KresdPeer() {
    // The process goes before its folder, so it does not lose files it is using. The error_code
    // overload below keeps a failed removal from throwing out of the destructor.
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string KresdPeer::url() const { return fmt::format("https://127.0.0.1:{}/dns-query", port_); }

// All of standard output comes first, then all of standard error; the order says nothing about
// time between the two.
std::string KresdPeer::log() const { return child_->output() + child_->errors(); }

std::size_t KresdPeer::refused_streams() const {
    // Logged once per refused stream at its HEADERS, then again per header field.
    return count(log(), "incomplete, refusing (begin_headers_callback)");
}

}  // namespace zelvane::test
