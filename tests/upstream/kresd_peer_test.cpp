// The client against Knot Resolver's DoH server (HTTP/2 over TLS, a
// certificate from the tests' CA): a server that refuses a new stream while
// an earlier stream's request is still incomplete, so it shows whether each
// request's DATA follows its HEADERS on the wire.
#include "kresd_peer.hpp"
#include "fixture.hpp"

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <map>

namespace zelvane::upstream::test {
namespace {

class KresdPeerTest : public UpstreamTest {
protected:
    void SetUp() override {
        UpstreamTest::SetUp();
        if (!zelvane::test::KresdPeer::installed()) GTEST_SKIP() << "kresd not installed";
        kresd_.emplace();
        ASSERT_TRUE(kresd_->ready()) << kresd_->log();
    }

    DohClient client() {
        HttpClientOptions options;
        options.extra_ca_file = zelvane::test::TestPki::get().ca_file();
        return DohClient{{{"kresd", kresd_->url()}}, http(options)};
    }

    std::optional<zelvane::test::KresdPeer> kresd_;
};

bool has_answer(const Bytes& a, std::uint16_t id) {
    const Bytes a_record{0, 1, 0, 1, 0, 0, 1, 44, 0, 4, 192, 0, 2, 1};  // type, class, TTL 300, RDATA
    return a.size() >= 12 && (a[0] << 8 | a[1]) == id && (a[3] & 0x0f) == 0 &&
           std::search(a.begin(), a.end(), a_record.begin(), a_record.end()) != a.end();
}

TEST_F(KresdPeerTest, SequentialForwardsShareOneConnection) {
    DohClient c = client();
    UpstreamClient up{c, UpstreamStrategy::RoundRobin};
    for (std::uint16_t id = 1; id <= 5; ++id) {
        auto a = forward(up, zelvane::test::make_query(id, "kresd.example"));
        ASSERT_TRUE(a) << a.error().message() << "\n" << kresd_->log();
        EXPECT_TRUE(has_answer(*a, id));
    }
    EXPECT_EQ(c.http()->connections_opened(), 1u);
}

// Rounds of 64 forwards at once, streams of one connection. kresd refuses a
// stream that opens while an earlier one's request is incomplete: with each
// request's DATA right after its HEADERS, it refuses none.
TEST_F(KresdPeerTest, SixtyFourConcurrentForwardsAllAnswered) {
    DohClient c = client();
    UpstreamClient up{c, UpstreamStrategy::RoundRobin};
    constexpr int k_rounds = 16, k_concurrent = 64;
    std::size_t answered = 0;
    std::map<std::string, std::size_t> failures;
    for (int round = 0; round < k_rounds; ++round) {
        std::size_t left = k_concurrent;
        for (int k = 0; k < k_concurrent; ++k) {
            const auto id = static_cast<std::uint16_t>(round * k_concurrent + k);
            asio::co_spawn(
                ctx_,
                [&, id]() -> asio::awaitable<void> {
                    auto a = co_await up.forward(zelvane::test::make_query(id, "concurrent.example"));
                    if (!a) {
                        ++failures[a.error().message()];
                    } else if (has_answer(*a, id)) {
                        ++answered;
                    }
                    --left;
                },
                asio::detached);
        }
        ctx_.restart();
        while (left > 0 && ctx_.run_one() > 0) {
        }
    }
    for (const auto& [text, n] : failures) ADD_FAILURE() << n << " x " << text;
    EXPECT_EQ(answered, std::size_t{k_rounds * k_concurrent});
    // Stronger than the count: not one stream was refused on the way.
    EXPECT_EQ(kresd_->refused_streams(), 0u);
}

}  // namespace
}  // namespace zelvane::upstream::test
