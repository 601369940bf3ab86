#include "core/text.hpp"
#include "core/secret.hpp"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

TEST(Text, SanitizeReplacesControlCharactersAndCutsAtCodePoints) {
    EXPECT_EQ(_sanitize_for_log("a\nb\tc\x7f"
                                "d"),
              "a b c d");
    EXPECT_EQ(_sanitize_for_log("x\xc2\x85y\xc2\x9fz\xc2\xa0"),
              "x y z\xc2\xa0");  // U+0085, U+009F; U+00A0 kept
    EXPECT_EQ(_sanitize_for_log("ação"), "ação");
    std::string accented;
    for (int i = 0; i < 300; ++i) accented += "é";
    const std::string cut = _sanitize_for_log(accented);
    EXPECT_EQ(cut.size(), 400u);  // 200 characters of two bytes each
    EXPECT_EQ(_sanitize_for_log(std::string(300, 'a')).size(), 200u);
    EXPECT_EQ(_sanitize_for_log("abcdef", 3), "abc");
    EXPECT_EQ(_sanitize_for_log(""), "");
    EXPECT_TRUE(is_valid_utf8(_sanitize_for_log("bad\xff\xfe")));
}

TEST(Text, Utf8Validation) {
    const std::pair<std::string, bool> cases[] = {
        {"plain", true},
        {"ação 🙂", true},
        {"\xc3\x28", false},          // bad continuation
        {"\xc0\xaf", false},          // overlong slash
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},          // truncated
        {std::string("a\0b", 3), true},
        {"\xef\xbb\xbf{}", true},  // a byte-order mark is valid UTF-8
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(is_valid_utf8(text), valid) << text;
    }
}

TEST(Text, TrimAndLower) {
    EXPECT_EQ(trim("  /a b.pfx \t\n"), "/a b.pfx");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(ascii_lower("A3-Ç"), "a3-Ç");
}

TEST(Text, WipeEmptiesTheSecret) {
    std::string secret = "correct horse battery staple, long enough for the heap";
    wipe(secret);
    EXPECT_TRUE(secret.empty());
    SecretString kept("1234");
    EXPECT_EQ(kept.str(), "1234");
}

}  // namespace
