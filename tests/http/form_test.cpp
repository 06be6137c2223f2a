#include "http/form.hpp"

#include <gtest/gtest.h>

namespace zelvane::http::form {
namespace {

TEST(Form, DecodesPairsTheWayBrowsersEncodeThem) {
    const struct {
        std::string_view query;
        Pairs expected;
    } cases[] = {
        {"", {}},
        {"dns=AAAB", {{"dns", "AAAB"}}},
        {"a=1&&dns=x&", {{"a", "1"}, {"dns", "x"}}},  // empty pieces skipped
        {"dns", {{"dns", ""}}},                       // no "=": empty value
        {"dns=", {{"dns", ""}}},
        {"k=a=b", {{"k", "a=b"}}},              // split at the first "="
        {"q=a+b%20c", {{"q", "a b c"}}},        // "+" is a space
        {"%64ns=AA%2DB", {{"dns", "AA-B"}}},    // escapes in names and values
        {"x=%zz%4", {{"x", "%zz%4"}}},          // malformed escapes stay
        {"x=%2B", {{"x", "+"}}},                // an escaped "+" is a plus
        {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},     // invalid UTF-8 -> U+FFFD
        {"x=%E2%82", {{"x", "\xEF\xBF\xBD"}}},  // truncated sequence: one U+FFFD
        {"x=%C3%A9%ED%A0%80", {{"x", "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.query), c.expected) << c.query;
}

TEST(Form, QueryIsTheTextAfterTheFirstQuestionMark) {
    EXPECT_EQ(query_of("/dns-query"), "");
    EXPECT_EQ(query_of("/dns-query?"), "");
    EXPECT_EQ(query_of("/dns-query?dns=a?b"), "dns=a?b");
}

}  // namespace
}  // namespace zelvane::http::form
