// The connection table's choices, step by step without sockets: which
// connection a client at its share loses, when a new one is refused, which
// handshake the cap drops, what a loop at its cap closes for room, how a
// client is told from another, and a share changed in place.
#include "net/connection_table.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace zelvane::net {
namespace {

using Verdict = ConnectionTable::Verdict;
using State = ConnectionState;

// One call on the table, for any kind of step. The fields a kind doesn't use keep their defaults,
// so a case's steps can sit in one plain vector and run in order.
struct Step {
    enum Kind { Admit, Set, Release, Share } kind;
    const char* client = "";     // Admit
    Verdict verdict{};           // Admit: expected
    bool need_room = false;      // Admit
    std::size_t connection = 0;  // Set, Release: by order of admission
    State state{};               // Set
    std::size_t per_client = 0;  // Share
};

// These helpers keep the cases readable. Designated initializers must follow the order of Step's
// members, so reordering those means reordering these.
Step admit(const char* client, Verdict verdict, bool need_room = false) {
    return {.kind = Step::Admit, .client = client, .verdict = verdict, .need_room = need_room};
}
Step set(std::size_t connection, State state) { return {.kind = Step::Set, .connection = connection, .state = state}; }
Step release(std::size_t connection) { return {.kind = Step::Release, .connection = connection}; }
Step share(std::size_t per_client) { return {.kind = Step::Share, .per_client = per_client}; }

// Each case replays its steps on a new table and compares the verdict of each admission, then
// which connections were asked to close, then the counters. In the first case, with a share of 2,
// connection 0 is busy, so the third and fourth admissions close 1 and 2. Once 3 is busy too, the
// next is refused. When 0 turns idle, the last admission closes it.
TEST(ConnectionTable, ClosesTheRightConnectionOrRefuses) {
    struct Case {
        const char* what;
        // With tls set, a connection starts in its handshake and leaves it when its state is set;
        // without it, a new connection counts as idle at once. Leaving per_client out means no
        // share.
        TableOptions options;
        std::vector<Step> steps;
        // Numbers as in Step::connection. Being a set, it says which connections were closed, not
        // in what order.
        std::set<std::size_t> closed;  // connections closed from outside
        // The counters count connections, not admissions: in the first lowered-share case one
        // admission closes both 2 and 3, leaving busy 0 and the newcomer within the share of 2,
        // and client_closed_oldest is 2. A close made for room, or a NoRoom verdict, adds to none
        // of the three.
        TableFigures figures;
    };
    // In the handshake case the cap is 2. Connection 0 is past its handshake, so admitting 3 drops
    // 1. Releasing 2 makes room for 4, and admitting 5 then drops 3. The newcomer's verdict is
    // Admitted even when another handshake was dropped for it.
    const Case cases[] = {
        {"at its share a client loses its oldest idle connection, never a busy one, and then the new one",
         {.per_client = 2},
         {admit("192.0.2.1", Verdict::Admitted), admit("192.0.2.1", Verdict::Admitted), set(0, State::Busy),
          admit("192.0.2.1", Verdict::ClosedOldest), admit("192.0.2.1", Verdict::ClosedOldest), set(3, State::Busy),
          admit("192.0.2.1", Verdict::Refused), admit("192.0.2.2", Verdict::Admitted),
          // A busy connection that turns idle is the next to go.
          set(0, State::Idle), admit("192.0.2.1", Verdict::ClosedOldest)},
         {1, 2, 0},
         {.client_closed_oldest = 3, .client_refused = 1}},
        {"a v4-mapped address is its IPv4 client, an IPv6 /64 one client",
         {.per_client = 1},
         {admit("192.0.2.1", Verdict::Admitted), admit("::ffff:192.0.2.1", Verdict::ClosedOldest),
          admit("2001:db8::1", Verdict::Admitted), admit("2001:db8::ffff:2", Verdict::ClosedOldest),
          admit("2001:db8:0:1::1", Verdict::Admitted), admit("192.0.2.2", Verdict::Admitted)},
         {0, 2},
         {.client_closed_oldest = 2}},
        {"a connection that ends gives its place back",
         {.per_client = 1},
         {admit("192.0.2.1", Verdict::Admitted), release(0), admit("192.0.2.1", Verdict::Admitted)},
         {},
         {}},
        {"no share: any number from one client",
         {},
         {admit("192.0.2.1", Verdict::Admitted), admit("192.0.2.1", Verdict::Admitted),
          admit("192.0.2.1", Verdict::Admitted)},
         {},
         {}},
        {"the handshake cap drops the oldest still in its handshake, past those done with it",
         {.max_handshakes = 2, .tls = true},
         {admit("192.0.2.1", Verdict::Admitted), admit("192.0.2.2", Verdict::Admitted), set(0, State::Idle),
          admit("192.0.2.3", Verdict::Admitted), admit("192.0.2.4", Verdict::Admitted),
          // An ended handshake, a dropped one: neither counts any more.
          release(2), admit("192.0.2.5", Verdict::Admitted), admit("192.0.2.6", Verdict::Admitted)},
         {1, 3},
         {.handshakes_dropped = 2}},
        {"a client's handshakes count against its share like idle connections",
         {.per_client = 1, .max_handshakes = 10, .tls = true},
         {admit("192.0.2.1", Verdict::Admitted), admit("192.0.2.1", Verdict::ClosedOldest)},
         {0},
         {.client_closed_oldest = 1}},
        {"a loop at its cap closes the oldest connection not busy, whoever's, else has no room",
         {},
         {admit("192.0.2.1", Verdict::Admitted), admit("192.0.2.2", Verdict::Admitted), set(0, State::Busy),
          admit("192.0.2.3", Verdict::Admitted, true), set(2, State::Busy), admit("192.0.2.4", Verdict::NoRoom, true)},
         {1},
         {}},
        {"a lowered share closes nothing until the client's next connection, then its idle ones down to the share",
         {.per_client = 4},
         {admit("192.0.2.1", Verdict::Admitted), admit("192.0.2.1", Verdict::Admitted),
          admit("192.0.2.1", Verdict::Admitted), admit("192.0.2.1", Verdict::Admitted), set(0, State::Busy), share(2),
          admit("192.0.2.2", Verdict::Admitted), release(1), admit("192.0.2.1", Verdict::ClosedOldest)},
         {2, 3},
         {.client_closed_oldest = 2}},
        {"a lowered share with every connection busy: the new one refused, the busy ones kept",
         {.per_client = 3},
         {admit("192.0.2.1", Verdict::Admitted), admit("192.0.2.1", Verdict::Admitted), set(0, State::Busy),
          set(1, State::Busy), share(1), admit("192.0.2.1", Verdict::Refused)},
         {},
         {.client_refused = 1}},
        {"a raised share admits more at once; 0 lifts it",
         {.per_client = 1},
         {admit("192.0.2.1", Verdict::Admitted), share(3), admit("192.0.2.1", Verdict::Admitted),
          admit("192.0.2.1", Verdict::Admitted), admit("192.0.2.1", Verdict::ClosedOldest), share(0),
          admit("192.0.2.1", Verdict::Admitted), admit("192.0.2.1", Verdict::Admitted)},
         {0},
         {.client_closed_oldest = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        auto table = std::make_shared<ConnectionTable>(c.options);
        // Holding the entries here keeps close_asked readable after the table has let a connection
        // go.
        std::vector<std::shared_ptr<detail::Entry>> entries;
        for (const auto& step : c.steps) {
            switch (step.kind) {
                case Step::Admit: {
                    auto a = table->admit(asio::ip::make_address(step.client), io.get_executor(), step.need_room);
                    EXPECT_EQ(static_cast<int>(a.verdict), static_cast<int>(step.verdict)) << step.client;
                    if (a.entry) entries.push_back(std::move(a.entry));
                    break;
                }
                // The handle is a temporary, and its end doesn't end the connection: the state
                // stays set until another step changes it.
                case Step::Set: ConnectionHandle{entries.at(step.connection)}.set(step.state); break;
                case Step::Release: table->release(*entries.at(step.connection)); break;
                case Step::Share:
                    table->set_per_client(step.per_client);
                    EXPECT_EQ(table->per_client(), step.per_client);
                    break;
            }
        }
        io.poll();
        std::set<std::size_t> closed;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i]->close_asked) closed.insert(i);
        }
        EXPECT_EQ(closed, c.closed);
        const TableFigures f = table->figures();
        EXPECT_EQ(f.client_closed_oldest, c.figures.client_closed_oldest);
        EXPECT_EQ(f.client_refused, c.figures.client_refused);
        EXPECT_EQ(f.handshakes_dropped, c.figures.handshakes_dropped);
        // Some entries were already released by a step or dropped at the cap. Releasing them again
        // must not take them off the counts twice, or the handshake count would not end at 0.
        for (auto& e : entries) table->release(*e);
        EXPECT_EQ(table->handshakes(), 0u);
        EXPECT_FALSE(table->has_idle());
    }
}

// A close asked for from outside reaches the socket on its own executor, and
// one asked before the task attached its socket applies when it does.
TEST(ConnectionTable, CloseFromOutsideShutsTheAttachedSocket) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
    // With a share of 1, the second admission from the same address has to close the first, which
    // gives the test its close from outside.
    auto table = std::make_shared<ConnectionTable>(TableOptions{.per_client = 1});
    for (const bool attach_first : {true, false}) {
        SCOPED_TRACE(attach_first ? "attached, then closed" : "closed, then attached");
        // The connect completes against the listen backlog, so the blocking accept can follow on
        // the same thread.
        asio::ip::tcp::socket client{io};
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket served = acceptor.accept();
        auto first = table->admit(client.local_endpoint().address(), io.get_executor());
        ASSERT_TRUE(first.entry);
        const ConnectionHandle handle{first.entry};
        std::optional<SocketWatch> watch;
        if (attach_first) watch.emplace(handle.attach(served));
        auto second = table->admit(client.local_endpoint().address(), io.get_executor());
        EXPECT_EQ(second.verdict, Verdict::ClosedOldest);
        // A context that has run out of work counts as stopped, and poll() would then run nothing.
        // Without the restart, the second round's handlers would be left waiting.
        io.restart();
        io.poll();
        // The close was asked for with no socket to act on. No poll follows, so attach() itself
        // has to shut the socket.
        if (!attach_first) watch.emplace(handle.attach(served));
        // Shut both ways: the client reads the end at once.
        char byte = 0;
        boost::system::error_code ec;
        // If the socket were not shut, a blocking read would hang the test; this way it fails with
        // would_block. As served is still open here, eof can only come from a shutdown.
        client.non_blocking(true);
        client.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
        watch.reset();
        // Gives back the client's only place, so the next round starts with no connection held.
        table->release(*first.entry);
        table->release(*second.entry);
    }
}

}  // namespace
}  // namespace zelvane::net
