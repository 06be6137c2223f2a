// The texts a failure renders where it is logged, from its facts alone: the
// HTTP client's, a resolver's and the walk's, each byte for byte.
#include "core/failure.hpp"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

// Takes the failure by value, so `send` and `dns` keep an empty resolver and can also be tested
// without one.
Failure named(Failure f, std::string resolver) {
    f.resolver = std::move(resolver);
    return f;
}

TEST(Failure, MessageByWhoFailedAndHow) {
    // The cause given here does not show in the expected texts, which name only the url. The body
    // case drops its "early eof" likewise.
    Failure send = Failure::connect("Connection refused (os error 111)");
    send.url = "http://127.0.0.1:9/dns-query";
    // The other way round from `send`: the text has the cause and leaves out the url.
    Failure dns{.code = Failure::Code::Dns, .cause = "connect timed out after 3 s", .url = "tls://192.0.2.1:853"};
    // Setting the resolver is what adds the "error from upstream" prefix, with HTTP or DNS chosen
    // by the kind of failure. A bad status has a form of its own, with the number but not the
    // reason phrase.
    const struct {
        const char* what;
        Failure failure;
        const char* text;
    } cases[] = {
        {"the client's own", send, "error sending request for url (http://127.0.0.1:9/dns-query)"},
        {"a DoH resolver's", named(send, "a"),
         "HTTP error from upstream a: error sending request for url (http://127.0.0.1:9/dns-query)"},
        {"a builder error", named(Failure::builder(), "b"), "HTTP error from upstream b: builder error"},
        {"a body", named(Failure::body("early eof"), "c"), "HTTP error from upstream c: error decoding response body"},
        {"a status", Failure::bad_status("d", 503, "status 503 Service Unavailable"), "upstream d returned status 503"},
        {"a plain DNS or DoT resolver's", named(dns, "corp"),
         "DNS error from upstream corp: connect timed out after 3 s"},
        {"the same before the walk names it", dns, "connect timed out after 3 s"},
        {"no resolvers", Failure::no_resolvers(), "no resolvers configured"},
        {"all down", Failure::all_down(), "every resolver is down"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.failure.message(), c.text) << c.what;
}

}  // namespace
}  // namespace zelvane
