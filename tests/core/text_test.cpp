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
              "x y z");  // U+0085, U+009F; the no-break space is a blank at the end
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

TEST(Text, CleanTextRemovesWhatHidesOrFakesTextOnScreen) {
    std::string separators;
    for (int i = 0; i < 150; ++i) separators += "\u2029";
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"right-to-left override turns the extension around", "relatorio\u202Efdp.exe",
         "relatoriofdp.exe"},
        {"a fake line after a line separator",
         "contrato.pdf\u2028Solicitante verificado: https://www.gov.br \u2714",
         "contrato.pdf Solicitante verificado: https://www.gov.br \u2714"},
        {"150 paragraph separators", "a" + separators + "b", "a b"},
        {"only separators", separators, ""},
        {"zero-width characters and the byte-order mark",
         "\uFEFFcon\u200Btra\u200Cto\u200D\u2060.pdf", "contrato.pdf"},
        {"every bidi control",
         "a\u061Cb\u200Ec\u200Fd\u202Ae\u202Bf\u202Cg\u202Dh\u2066i\u2067j\u2068k\u2069l",
         "abcdefghijkl"},
        {"soft hyphen, Arabic number sign, tag characters", "x\u00ADy\u0600z\U000E0041\U000E007F.",
         "xyz."},
        {"control characters become blanks",
         "a\tb\nc\rd\x7f"
         "e\u0085f\x01g",
         "a b c d e f g"},
        {"runs of blanks of any kind become one", "a \u00A0\u2003\u3000b\u202F\u205F\u1680c",
         "a b c"},
        {"blanks at both ends go", " \u2028\t x y \u3000\n", "x y"},
        {"invalid bytes become replacement characters", "ruim\xff\xfe!", "ruim\uFFFD\uFFFD!"},
        {"a lone continuation byte and a truncated sequence",
         "\x80"
         "a\xe2\x82",
         "\uFFFDa\uFFFD\uFFFD"},
        {"ordinary text is left alone", "Açúcar ✅ 日本語 🙂 (1).pdf",
         "Açúcar ✅ 日本語 🙂 (1).pdf"},
        {"markup is text like any other", "<b>x</b><img src=file:///etc/passwd>",
         "<b>x</b><img src=file:///etc/passwd>"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cleaned = clean_text(c.in);
        EXPECT_EQ(cleaned, c.out);
        EXPECT_TRUE(is_valid_utf8(cleaned));
        EXPECT_EQ(clean_text(cleaned), cleaned);  // cleaning twice changes nothing
    }
}

TEST(Text, CleanTextCountsTheCharactersItKeeps) {
    EXPECT_EQ(clean_text("a\u200B\u200Bbcd", 3), "abc");  // removed characters do not count
    EXPECT_EQ(clean_text("ab   cd", 3), "ab");            // never ends with a blank
    EXPECT_EQ(clean_text("ab   cd", 4), "ab c");
    EXPECT_EQ(clean_text("éé", 1), "é");
}

TEST(Text, ShortenMiddleKeepsTheStartAndTheExtension) {
    const std::string long_pdf = std::string(146, 'a') + ".pdf";
    const std::string shortened = shorten_middle(long_pdf);
    EXPECT_EQ(utf8_length(shortened), 120u);
    EXPECT_EQ(shortened.rfind("aaaa", 0), 0u);
    EXPECT_EQ(shortened.substr(shortened.size() - 4), ".pdf");
    EXPECT_NE(shortened.find("\u2026"), std::string::npos);

    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "ç";
    accented += ".docx";
    const std::string cut = shorten_middle(accented, 20);
    EXPECT_EQ(utf8_length(cut), 20u);
    EXPECT_TRUE(is_valid_utf8(cut));
    EXPECT_EQ(cut.substr(cut.size() - 5), ".docx");

    // An extension longer than half the room is still kept whole.
    const std::string odd = std::string(30, 'b') + "." + std::string(12, 'x');
    const std::string odd_cut = shorten_middle(odd, 20);
    EXPECT_EQ(utf8_length(odd_cut), 20u);
    EXPECT_EQ(odd_cut.substr(odd_cut.size() - 13), "." + std::string(12, 'x'));

    const std::string exact = std::string(116, 'c') + ".pdf";
    EXPECT_EQ(shorten_middle(exact), exact);
    EXPECT_EQ(shorten_middle(""), "");
}

TEST(Text, SizesInBrazilianFormat) {
    const std::pair<unsigned long long, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {532, "532 bytes"},
        {999, "999 bytes"},
        {1000, "1,0 kB"},
        {1234, "1,2 kB"},
        {1250, "1,3 kB"},
        {999949, "999,9 kB"},
        {999950, "1,0 MB"},
        {1200000, "1,2 MB"},
        {1234567, "1,2 MB"},
        {50000000, "50,0 MB"},
        {3000000000ULL, "3,0 GB"},
        {18446744073709551615ULL, "18,4 EB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(format_size_pt_br(bytes), text) << bytes;
    }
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
