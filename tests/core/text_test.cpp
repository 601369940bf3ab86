#include "core/text.hpp"
#include "core/secret.hpp"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// One row of a cleaning table: what `in` must become, checked as valid UTF-8 and as a fixed point
// (cleaning twice changes nothing).
struct CleanCase {
    const char* what;
    std::string in;
    std::string out;
};

void expect_cleaned(const CleanCase& c) {
    SCOPED_TRACE(c.what);
    const std::string cleaned = clean_text(c.in);
    EXPECT_EQ(cleaned, c.out);
    EXPECT_TRUE(is_valid_utf8(cleaned));
    EXPECT_EQ(clean_text(cleaned), cleaned);
}

TEST(Text, SanitizeReplacesControlCharactersAndCutsAtCodePoints) {
    EXPECT_EQ(sanitize_for_log("a\nb\tc\x7f"
                               "d"),
              "a b c d");
    EXPECT_EQ(sanitize_for_log("x\xc2\x85y\xc2\x9fz\xc2\xa0"),
              "x y z");  // U+0085, U+009F; the no-break space is a blank at the end
    EXPECT_EQ(sanitize_for_log("ação"), "ação");
    std::string accented;
    for (int i = 0; i < 300; ++i) accented += "é";
    const std::string cut = sanitize_for_log(accented);
    EXPECT_EQ(cut.size(), 400u);  // 200 characters of two bytes each
    EXPECT_EQ(sanitize_for_log(std::string(300, 'a')).size(), 200u);
    EXPECT_EQ(sanitize_for_log("abcdef", 3), "abc");
    EXPECT_EQ(sanitize_for_log(""), "");
    EXPECT_TRUE(is_valid_utf8(sanitize_for_log("bad\xff\xfe")));
}

TEST(Text, CleanTextRemovesWhatHidesOrFakesTextOnScreen) {
    std::string separators;
    for (int i = 0; i < 150; ++i) separators += "\u2029";
    const CleanCase cases[] = {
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
    for (const CleanCase& c : cases) {
        expect_cleaned(c);
    }
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Text, CleanTextBlanksWhatDrawsAsBlankAndLimitsStackedMarks) {
    const std::string fillers = repeat("\u3164", 40);
    const CleanCase cases[] = {
        {"a run of braille blanks", "a" + repeat("\u2800", 60) + "b", "a b"},
        {"Hangul choseong filler", "a\u115Fb", "a b"},
        {"Hangul jungseong filler", "a\u1160b", "a b"},
        {"Hangul filler", "a\u3164b", "a b"},
        {"halfwidth Hangul filler", "a\uFFA0b", "a b"},
        {"forty fillers cannot draw a requester line of their own",
         "contrato.pdf" + fillers + "Solicitante: https://www.gov.br",
         "contrato.pdf Solicitante: https://www.gov.br"},
        {"fillers mixed with spaces and line breaks are one blank",
         "a \u3164\n\u2800\uFFA0\u115F\u2028b", "a b"},
        {"only fillers", fillers + repeat("\u2800", 5), ""},
        {"unassigned default-ignorable characters", "a\u2065b\uFFF0c\U000E0002d\U000E01F0e",
         "a b c d e"},
        {"zero-width space, joiners and soft hyphen are removed, not blanked",
         "con\u200Btra\u200Dto\u00ADs", "contratos"},
        {"a joiner inside an emoji sequence is removed", "\U0001F468\u200D\U0001F469.pdf",
         "\U0001F468\U0001F469.pdf"},
        {"variation selectors and the grapheme joiner draw nothing",
         "\u2714\uFE0Fok\u034F\U000E0100!", "\u2714ok!"},
        {"two marks on a base are kept (Vietnamese)", "Nguye\u0302\u0303n", "Nguye\u0302\u0303n"},
        {"a stack of marks is cut to two", "Z" + repeat("\u0336\u0489\u20DD", 30) + "algo",
         "Z\u0336\u0489algo"},
        {"each base has its own two", "a\u0301\u0301\u0301e\u0300\u0300\u0300",
         "a\u0301\u0301e\u0300\u0300"},
        {"removed characters between marks do not reset the count",
         "o\u0308\u200B\u0308\u200D\u0308\u0308", "o\u0308\u0308"},
        {"marks after a blank sit on that blank", "a \u0301\u0301\u0301b", "a \u0301\u0301b"},
        {"a blank between two stacks starts a new count", "e\u0301\u0301 \u0301\u0301\u0301x",
         "e\u0301\u0301 \u0301\u0301x"},
        {"spacing marks are not counted (Devanagari)", "\u0915\u093F\u0902\u0903",
         "\u0915\u093F\u0902\u0903"},
    };
    for (const CleanCase& c : cases) {
        expect_cleaned(c);
    }
    // Dropped marks and blanked fillers do not count against the limit.
    EXPECT_EQ(clean_text("a\u0301\u0301\u0301\u0301bc", 4), "a\u0301\u0301b");
    EXPECT_EQ(clean_text(fillers + "ab" + fillers + "cd", 4), "ab c");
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
