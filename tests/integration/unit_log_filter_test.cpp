// The service unit's log filter against the real binary: with it, queries on
// every front end are answered and leave no line; with "info" they each leave
// one, so the filter names the targets the per-query lines really have.
#include "notify_receiver.hpp"
#include "scripted_upstream.hpp"
#include "service_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zelvane::test {
namespace {

std::string unit_log_filter() {
    std::ifstream unit{std::string{ZELVANE_SOURCE_DIR} + "/dist/zelvane.service.in"};
    const std::string key = "Environment=ZELVANE_LOG=";
    for (std::string line; std::getline(unit, line);) {
        if (line.starts_with(key)) return line.substr(key.size());
    }
    return {};
}

TEST(UnitLogFilter, KeepsEveryPerQueryLineOutAndNothingElse) {
    const std::string filter = unit_log_filter();
    ASSERT_FALSE(filter.empty()) << "no ZELVANE_LOG in the unit";
    ScriptedUpstream up;
    const Bytes query = make_query(3, "quiet.example");
    for (const auto& [f, per_query] : {std::pair{filter, false}, std::pair{std::string{"info"}, true}}) {
        SCOPED_TRACE(f);
        const std::uint16_t dns_port = free_port();
        const std::uint16_t http_port = free_port();
        // With the filter the listeners' start lines are out too: READY=1
        // says they are bound.
        NotifyReceiver manager{NotifyReceiver::Kind::path};
        ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
        ServiceProcess service{make_config("127.0.0.1:" + std::to_string(http_port),
                                           "127.0.0.1:" + std::to_string(dns_port), {{"echo", up.url()}}),
                               f};
        ::unsetenv("NOTIFY_SOCKET");
        ASSERT_EQ(manager.receive(std::chrono::seconds{10}), "READY=1") << service.output();
        EXPECT_TRUE(udp_query(dns_port, query));
        EXPECT_EQ(doh_status(http_port, query), 200);
        // A WARN of the same targets still gets through.
        EXPECT_EQ(doh_status(http_port, Bytes{1, 2, 3}), 400);
        EXPECT_TRUE(service.wait_for(" WARN zelvane::routes: invalid DNS query received")) << service.output();
        for (const char* line :
             {" INFO zelvane::dns::listener: DNS query forwarded", " INFO zelvane::routes: received DoH POST query",
              " INFO zelvane::routes: forwarding upstream response"}) {
            // Absent: the WARN above came later from the same front, so they would be out by now.
            EXPECT_EQ(per_query ? service.wait_for(line) : service.output().find(line) != std::string::npos, per_query)
                << line << "\n"
                << service.output();
        }
        const std::string out = service.output();
        EXPECT_NE(out.find(" INFO zelvane: listening addr="), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace zelvane::test
