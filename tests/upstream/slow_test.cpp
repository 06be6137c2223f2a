// The one real-time case: a resolver that accepts and never answers fails
// after the full 5-second total timeout. Labelled slow in CTest.
#include "fixture.hpp"

namespace zelvane::upstream::test {
namespace {

TEST_F(UpstreamTest, SilentServerHitsTheFiveSecondTotalTimeout) {
    using namespace std::chrono_literals;
    up_.set("/silent", {.silent = true});
    UpstreamClient client{doh({{"a", up_.url("/silent")}})};
    const auto start = std::chrono::steady_clock::now();
    auto r = forward(client, zelvane::test::make_query(7, "example.com"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "HTTP error from upstream a: error sending request for url (" + up_.url("/silent") + ")");
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 6500ms);
}

}  // namespace
}  // namespace zelvane::upstream::test
