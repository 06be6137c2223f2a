/*
 * Checks that quoting escapes quotes, backslashes, control characters and invisible characters,
 * but leaves printable text readable, non-ASCII letters included.
 */
#include "core/quoted.hpp"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(Quoted, EscapesOnlyWhatHidesTheText) {
    // The NUL row passes its length explicitly, since a view built from the bare literal would end
    // at the NUL and be empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", R"("")"},
        {"random", R"("random")"},
        {"a, b", R"("a, b")"},
        {" round-robin", R"(" round-robin")"},
        {"say \"hi\" \\ it's", R"("say \"hi\" \\ it's")"},
        {"t\tr\rn\n", R"("t\tr\rn\n")"},
        {std::string_view{"\0x", 2}, R"("\0x")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        {"m\xc3\xbcnchen \xe6\x97\xa5", "\"m\xc3\xbcnchen \xe6\x97\xa5\""},
        {"zero\xe2\x80\x8bwidth", R"("zero\u{200b}width")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted(in), out) << in;
}

}  // namespace
}  // namespace zelvane
