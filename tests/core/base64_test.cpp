// Base64: the standard encoder of Basic credentials and the strict unpadded
// base64url decoder of DoH GET, with its exact error texts.
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace zelvane::base64 {
namespace {

// Encoding is checked for each remainder of the input length by three: one byte left over gives
// two padding signs, two give one, none gives none.
TEST(Base64, EncodeStandardAlphabetPadded) {
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("f"), "Zg==");
    EXPECT_EQ(encode("fo"), "Zm8=");
    EXPECT_EQ(encode("foo"), "Zm9v");
    EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(encode("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, so this row reaches + and
    // /, the two symbols that base64url replaces with - and _.
    EXPECT_EQ(encode("\xfb\xff\xbf"), "+/+/");
}

TEST(Base64, DecodeUrlNoPad) {
    struct Case {
        const char* in;
        std::string out;  // decoded bytes, or the error text
        bool ok;
    };
    // The rows also fix which error wins. A bad symbol beats a bad length: !m9vZ has five
    // characters yet reports symbol 33. When one character is left over after the groups of four,
    // a bad last symbol is reported before an earlier one, so !m9v\n names offset 4, not 0. Zh
    // fails because h is 33, binary 100001, and its low four bits, which lie beyond the one
    // decoded byte, are not zero.
    const Case cases[] = {
        {"", "", true},
        {"Zg", "f", true},
        {"Zm8", "fo", true},
        {"Zm9v", "foo", true},
        {"Zm9vYmFy", "foobar", true},
        {"-_-_", "\xfb\xff\xbf", true},
        {"Zg==", "Invalid padding", false},
        {"Zm8=", "Invalid padding", false},
        {"Zm9v=", "Invalid symbol 61, offset 4.", false},
        {"Zm=v", "Invalid symbol 61, offset 2.", false},
        {"Z===", "Invalid symbol 61, offset 1.", false},
        {"Zg==Zm9v", "Invalid symbol 61, offset 2.", false},
        {"Zm9vY", "Invalid input length: 5", false},
        {"Z", "Invalid input length: 1", false},
        {"Zh", "Invalid last symbol 104, offset 1.", false},
        {"AAB", "Invalid last symbol 66, offset 2.", false},
        {"+/8", "Invalid symbol 43, offset 0.", false},
        {"ab/c", "Invalid symbol 47, offset 2.", false},
        {"Zm9v Zm9v", "Invalid symbol 32, offset 4.", false},
        {"Zm9vZ\n", "Invalid symbol 10, offset 5.", false},
        {"!m9vZ", "Invalid symbol 33, offset 0.", false},
        {"!m9vZ\n", "Invalid symbol 33, offset 0.", false},
        {"!m9v\n", "Invalid symbol 10, offset 4.", false},
        {"Zm9=A", "Invalid symbol 61, offset 3.", false},
    };
    for (const auto& c : cases) {
        auto r = decode_url_nopad(c.in);
        if (c.ok) {
            // ASSERT ends the test on an unexpected error, so the next line never dereferences a
            // result without a value.
            ASSERT_TRUE(r) << c.in << ": " << r.error().message();
            EXPECT_EQ(std::string(r->begin(), r->end()), c.out) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), c.out) << c.in;
        }
    }
}

}  // namespace
}  // namespace zelvane::base64
