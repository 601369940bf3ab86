/*
 * Checks how the JSON body of a signing request is read, both whole through parse_sign_body and in
 * pieces through SignBodyReader, along with the UTF-8 check in its one-shot and streamed forms.
 * Tables of small bodies fix what each member yields: a state, a kept value, or a refusal of the
 * text as a whole. Results for whole bodies then serve as the reference for the same text cut into
 * pieces. Digests, JSON validity and UTF-8 verdicts are compared with sha256, Boost.JSON and
 * is_valid_utf8, so the reader is not measured only against itself. A reader is built with the
 * total body size, fed its pieces in order and finished once, or destroyed unfinished.
 */
#include "server/sign_body.hpp"

#include "core/text.hpp"
#include "crypto/openssl_util.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace quorvel;
namespace bj = boost::json;

namespace {

// Copies char by char into bytes, so "\xFF" becomes the single byte 255 whether char is signed or
// not. A literal passed here ends at its first NUL, so a document holding zero bytes needs another
// way in.
Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// One body with what must be read from it. The document text is compared only when document_valid
// is true; rows that expect a refusal leave it empty.
struct BodyCase {
    const char* name;
    std::string body;
    bool document_valid;
    std::string document;                     // when valid
    std::optional<std::string> display_name;  // the text of "document_name", if present
};

// Every body in this table is well-formed JSON, so parsing must succeed even where the document is
// refused. A bad "document_bytes" shows in document_valid, not as a missing result.
TEST(SignBody, FindsAndDecodesTheTopLevelMembers) {
    const BodyCase cases[] = {
        {"plain", R"({"document_bytes": "aGVsbG8="})", true, "hello", std::nullopt},
        {"escaped solidus", R"({"document_bytes": "\/w=="})", true, "\xFF", std::nullopt},
        {"escaped letters", R"({"document_bytes": "a\u0047Vsb\u0047\u0038="})", true, "hello",
         std::nullopt},
        {"blanks around", " \r\n{ \"document_bytes\" :\t\"aGk=\" } \n", true, "hi", std::nullopt},
        {"no padding", R"({"document_bytes": "aGVsbG8"})", false, "", std::nullopt},
        {"escaped line break", R"({"document_bytes": "aGVs\nbG8="})", false, "", std::nullopt},
        {"empty", R"({"document_bytes": ""})", false, "", std::nullopt},
        {"null", R"({"document_bytes": null})", false, "", std::nullopt},
        {"false", R"({"document_bytes": false})", false, "", std::nullopt},
        {"number", R"({"document_bytes": 12})", false, "", std::nullopt},
        {"array", R"({"document_bytes": ["aGk="]})", false, "", std::nullopt},
        {"object", R"({"document_bytes": {"a": "aGk="}})", false, "", std::nullopt},
        {"absent", R"({"other": "aGk="})", false, "", std::nullopt},
        {"nested member ignored", R"({"x": {"document_bytes": "aGk="}})", false, "", std::nullopt},
        {"last occurrence wins", R"({"document_bytes": "aGk=", "document_bytes": "!"})", false, "",
         std::nullopt},
        {"two documents, the second kept",
         R"({"document_bytes": "aGk=", "document_bytes": "b2s="})", true, "ok", std::nullopt},
        {"last occurrence wins again", R"({"document_bytes": 1, "document_bytes": "aGk="})", true,
         "hi", std::nullopt},
        {"name string", R"({"document_name": "contrato.pdf", "document_bytes": "aGk="})", true,
         "hi", "contrato.pdf"},
        {"name empty", R"({"document_name": ""})", false, "", ""},
        {"name integer", R"({"document_name": 42})", false, "", "42"},
        {"name negative", R"({"document_name": -7})", false, "", "-7"},
        {"name big integer", R"({"document_name": 18446744073709551615})", false, "",
         "18446744073709551615"},
        {"name fraction", R"({"document_name": 2.5})", false, "", "2.5"},
        {"name null", R"({"document_name": null})", false, "", "null"},
        {"name true", R"({"document_name": true})", false, "", "true"},
        {"name array", R"({"document_name": [1, "a", [null]]})", false, "", R"([1, "a", [null]])"},
        {"name object", R"({"document_name": {"b": {"c": 1}, "d": []}})", false, "",
         R"({"b": {"c": 1}, "d": []})"},
        {"name escaped", R"({"document_name": "a\nb\u00e7"})", false, "", "a\nb\xC3\xA7"},
        {"name last occurrence", R"({"document_name": "a", "document_name": "b"})", false, "", "b"},
        {"name nested ignored", R"({"x": {"document_name": "a"}})", false, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_sign_body(c.body);
        // A failed ASSERT leaves the test at once, which keeps the lines below from reading
        // through an empty optional.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->kind, bj::kind::object);
        EXPECT_EQ(parsed->document_valid, c.document_valid);
        if (c.document_valid) {
            EXPECT_EQ(parsed->document, bytes_of(c.document));
            // The digest made while decoding is that of exactly the decoded bytes.
            EXPECT_EQ(parsed->document_sha256, sha256(bytes_of(c.document)));
        } else {
            // A refused document must not leave a digest behind, even if an earlier occurrence of
            // the member was valid, as in the row that ends with "!".
            EXPECT_FALSE(parsed->document_sha256.has_value());
        }
        // No name and an empty name are different results: the row with "document_name": ""
        // expects an empty string, while bodies without the member expect nullopt. Values that are
        // not strings come back as their JSON text, so 42 gives "42" and null gives "null".
        ASSERT_EQ(parsed->document_name.has_value(), c.display_name.has_value());
        if (c.display_name) {
            EXPECT_EQ(*parsed->document_name, *c.display_name);
        }
    }
}

// The id has three outcomes: absent, valid with its text kept, or invalid with nothing kept. The
// rows vary length, letter case, characters and JSON type one at a time, so a failing row points
// at the rule that broke.
TEST(SignBody, ReadsTheCertificateIdOnlyWhenItIsSixtyFourLowerCaseHexDigits) {
    const std::string id = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    const std::string other = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
    std::string upper = id;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a signed char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    struct Case {
        const char* name;
        std::string members;  // inside the object, beside a valid document
        CertificateIdMember member;
        std::string kept;  // the id, when valid
    };
    const Case cases[] = {
        {"absent", "", CertificateIdMember::absent, ""},
        {"valid", R"("certificate_id": ")" + id + "\"", CertificateIdMember::valid, id},
        {"escaped digits", R"("certificate_id": "\u0039)" + id.substr(1) + "\"",
         CertificateIdMember::valid, id},
        {"upper case", R"("certificate_id": ")" + upper + "\"", CertificateIdMember::invalid, ""},
        {"one digit short", R"("certificate_id": ")" + id.substr(1) + "\"",
         CertificateIdMember::invalid, ""},
        {"one digit more", R"("certificate_id": ")" + id + "0\"", CertificateIdMember::invalid, ""},
        {"far longer", R"("certificate_id": ")" + id + id + id + "\"", CertificateIdMember::invalid,
         ""},
        {"not hex", R"("certificate_id": ")" + id.substr(1) + "g\"", CertificateIdMember::invalid,
         ""},
        {"separators", R"("certificate_id": ")" + id.substr(0, 32) + ":" + id.substr(33) + "\"",
         CertificateIdMember::invalid, ""},
        {"empty", R"("certificate_id": "")", CertificateIdMember::invalid, ""},
        {"null", R"("certificate_id": null)", CertificateIdMember::invalid, ""},
        {"number", R"("certificate_id": 12)", CertificateIdMember::invalid, ""},
        {"boolean", R"("certificate_id": true)", CertificateIdMember::invalid, ""},
        {"array of the id", R"("certificate_id": [")" + id + "\"]", CertificateIdMember::invalid,
         ""},
        {"object", R"("certificate_id": {"id": ")" + id + "\"}", CertificateIdMember::invalid, ""},
        {"last occurrence wins, valid",
         R"("certificate_id": 1, "certificate_id": ")" + other + "\"", CertificateIdMember::valid,
         other},
        {"last occurrence wins, invalid",
         R"("certificate_id": ")" + id + R"(", "certificate_id": null)",
         CertificateIdMember::invalid, ""},
        {"two ids, the second kept",
         R"("certificate_id": ")" + id + R"(", "certificate_id": ")" + other + "\"",
         CertificateIdMember::valid, other},
        {"nested member ignored", R"("x": {"certificate_id": 5})", CertificateIdMember::absent, ""},
        {"a longer key", R"("certificate_ids": 5)", CertificateIdMember::absent, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The separating comma is added only when there are members, since "{, ..." would be
        // malformed JSON and the "absent" row would fail for the wrong reason.
        const std::string body =
            "{" + c.members + (c.members.empty() ? "" : ", ") + R"("document_bytes": "aGk="})";
        const auto parsed = parse_sign_body(body);
        ASSERT_TRUE(parsed.has_value()) << body;
        EXPECT_EQ(parsed->certificate_id_member, c.member);
        // For absent and invalid rows c.kept is empty, so this also proves that a refused id, or
        // an earlier valid one replaced by null, does not linger in the result.
        EXPECT_EQ(parsed->certificate_id, c.kept);
        // The member changes nothing else.
        EXPECT_TRUE(parsed->document_valid);
        EXPECT_EQ(parsed->document, bytes_of("hi"));
    }
    // At the top level of an array the member is no member at all.
    const auto in_array = parse_sign_body(R"([{"certificate_id": 5}])");
    ASSERT_TRUE(in_array.has_value());
    EXPECT_EQ(in_array->certificate_id_member, CertificateIdMember::absent);
    // The predicate is also called directly, to tie its rule to the one the reader applies: lower
    // case passes, while upper case and empty text fail.
    EXPECT_TRUE(is_certificate_id(id));
    EXPECT_FALSE(is_certificate_id(upper));
    EXPECT_FALSE(is_certificate_id(""));
}

// A body that is valid JSON but not an object still gives a result, with its kind and no members.
// This lets a caller tell the wrong type of body from text that is not JSON at all.
TEST(SignBody, ReportsTheKindOfABodyThatIsNotAnObject) {
    // The string row holds the member's name as a value, and the last row holds a real member one
    // level down inside an array. Neither may be taken for a top-level member.
    const std::pair<const char*, bj::kind> cases[] = {
        {"[1, 2]", bj::kind::array}, {R"("document_bytes")", bj::kind::string},
        {"42", bj::kind::int64},     {"null", bj::kind::null},
        {"true", bj::kind::bool_},   {R"([{"document_bytes": "aGk="}])", bj::kind::array},
    };
    for (const auto& [body, kind] : cases) {
        const auto parsed = parse_sign_body(body);
        ASSERT_TRUE(parsed.has_value()) << body;
        EXPECT_EQ(parsed->kind, kind) << body;
        EXPECT_FALSE(parsed->document_valid) << body;
        EXPECT_FALSE(parsed->document_name.has_value()) << body;
    }
}

TEST(SignBody, RefusesWhatIsNotStandardJson) {
    // Some of these begin with a complete value, such as {"document_bytes": "aGk="} followed by x,
    // so finding a good document is not enough: anything but blanks after the value refuses the
    // body. The last row has balanced brackets, 300 deep, so its depth is the reason for refusal
    // and not its syntax.
    const std::string cases[] = {
        "",
        "   ",
        "{",
        R"({"document_bytes": "aGk="} x)",
        R"({"document_bytes": "aGk="}{})",
        "\xEF\xBB\xBF{}",  // byte-order mark
        "{'document_bytes': 'aGk='}",
        R"({"a": 1,})",
        "[1, 2,]",
        R"({"a": NaN})",
        R"({"a": Infinity})",
        "{} // comment",
        R"({"a": "\ud800"})",  // lone surrogate escape
        "{\"a\": \"tab\there\"}",
        R"({"a": 01})",
        std::string(300, '[') + std::string(300, ']'),  // nested beyond the bound
    };
    for (const auto& body : cases) {
        // The message is cut to 40 characters because the deepest body is 600 brackets long.
        EXPECT_FALSE(parse_sign_body(body).has_value()) << body.substr(0, 40);
    }
}

// No expected verdict is written beside these rows: Boost.JSON decides each one. Rows can be added
// without working out the answer, but a row shows only that the two readers agree, not which of
// them is right.
TEST(SignBody, AgreesWithTheStandardReaderOnValidity) {
    const std::string cases[] = {
        "{}",
        "[]",
        R"({"a": [1, {"b": "c"}]})",
        R"({"a": 1e400})",
        "{\"a\": \"\\u00e9\"}",
        R"({"a" 1})",
        R"({"a": tru})",
        "\"\\x\"",
        std::string(200, '[') + std::string(200, ']'),
    };
    for (const auto& body : cases) {
        bj::parse_options options;
        // Both readers must work with the same depth bound, or the row with 200 nested arrays
        // could be judged differently for a reason that has nothing to do with syntax.
        options.max_depth = MAX_BODY_JSON_DEPTH;
        bj::error_code ec;
        // The overload taking an error code reports malformed text through ec instead of throwing,
        // so refused rows run through the same comparison as accepted ones.
        bj::parse(body, ec, {}, options);
        EXPECT_EQ(parse_sign_body(body).has_value(), !ec) << body.substr(0, 40);
    }
}

// The samples carry no verdicts, since both tests that use them ask is_valid_utf8 for the answer.
// The vector is built once, on the first call, and handed out by reference, so callers must not
// expect a copy of their own.
const std::vector<std::string>& utf8_cases() {
    static const std::vector<std::string> cases = {
        "",
        "plain ascii",
        "ação",
        "\xE2\x80\x94",          // a three-byte character
        "\xF0\x9F\x98\x80",      // four bytes
        "\xC3",                  // cut short
        "\xE2\x80",              // three-byte character cut short
        "\xC3\x28",              // bad continuation
        "\xE2\x28\xA1",          // bad first continuation of three
        "\x80",                  // continuation without a lead
        "\xC0\xAF",              // overlong
        "\xE0\x80\xAF",          // overlong in three bytes
        "\xED\xA0\x80",          // surrogate
        "\xF4\x90\x80\x80",      // beyond U+10FFFF
        "\xF8\x88\x80\x80\x80",  // five-byte form
        "\xFF",
        "\xEF\xBB\xBF{}",  // a byte-order mark is valid UTF-8
        "é\xC3",           // valid, then cut short
    };
    return cases;
}

// A faster check must give the same answer as the core one, for valid and broken sequences alike,
// wherever they sit in the text.
TEST(SignBody, Utf8CheckAgreesWithTheCoreCheck) {
    // Each case sits at many offsets, so that it meets the wide ASCII scan at every phase.
    for (const std::string& c : utf8_cases()) {
        for (std::size_t pad = 0; pad < 40; ++pad) {
            // The padding before and after adds up to 39 bytes, so the offset of the sample moves
            // while the total length stays fixed. With pad 10 there are 10 letters before it and
            // 29 after.
            const std::string text = std::string(pad, 'a') + c + std::string(39 - pad, 'b');
            EXPECT_EQ(is_utf8_body(text), is_valid_utf8(text)) << pad << " " << c;
            // Here the sample stays at the start and the length varies instead. ASCII after it
            // cannot change the verdict: a character cut short is still broken when a 'b' follows,
            // as 'b' is no continuation byte. That is why the expected value is taken from the
            // sample alone.
            EXPECT_EQ(is_utf8_body(c + std::string(pad, 'b')), is_valid_utf8(c)) << pad << " " << c;
        }
    }
}

// A character may begin in one piece and end in the next, so the stream has to carry its
// unfinished state across feed calls. Comparing every split with the verdict on the whole text
// shows whether it does.
TEST(SignBody, Utf8StreamGivesTheSameVerdictWhereverThePiecesSplit) {
    for (const std::string& c : utf8_cases()) {
        // The neighbours can matter, so the expected verdict is worked out for each combined text
        // and not for the sample. In the last form a two-byte character comes directly before the
        // sample, which puts a stray continuation byte after a complete character.
        for (const std::string& text : {c, "abc" + c + "xyz", c + c, "ü" + c}) {
            const bool expected = is_valid_utf8(text);
            // Two and three pieces, cut at every place (inside characters too).
            for (std::size_t a = 0; a <= text.size(); ++a) {
                // Both bounds are inclusive, so first, middle and last pieces may be empty, and an
                // empty piece must not disturb a character in progress.
                for (std::size_t b = a; b <= text.size(); ++b) {
                    Utf8Stream stream;
                    bool fed = stream.feed(text.substr(0, a));
                    // The call stands to the left of && on purpose. With fed first, a refusal
                    // would short-circuit the expression and the later pieces would not reach the
                    // stream.
                    fed = stream.feed(text.substr(a, b - a)) && fed;
                    fed = stream.feed(text.substr(b)) && fed;
                    // The verdict comes from finish, because only there is it known that no more
                    // bytes will complete a character. Text ending in a lone 0xC3 cannot be judged
                    // before that.
                    EXPECT_EQ(stream.finish(), expected) << c << " " << a << " " << b;
                    // Once a piece is refused, the stream stays refused.
                    if (!fed) {
                        EXPECT_FALSE(stream.finish());
                        EXPECT_FALSE(stream.feed("ok"));
                    }
                }
            }
            // One byte at a time.
            Utf8Stream stream;
            // What feed returns is ignored here; finish alone has to remember any refusal along
            // the way.
            for (char ch : text) stream.feed(std::string_view(&ch, 1));
            EXPECT_EQ(stream.finish(), expected) << c;
        }
    }
}

// The body read piece by piece gives what the whole text gives.
void expect_same_body(const std::optional<SignRequestBody>& got,
                      const std::optional<SignRequestBody>& want, const std::string& where) {
    // ASSERT returns only from this helper, so the caller's loop goes on to the next split after a
    // failure. It also guards the dereferences below, together with the early return when both
    // results are empty.
    ASSERT_EQ(got.has_value(), want.has_value()) << where;
    if (!want) return;
    EXPECT_EQ(got->kind, want->kind) << where;
    EXPECT_EQ(got->document_valid, want->document_valid) << where;
    EXPECT_EQ(got->document, want->document) << where;
    EXPECT_EQ(got->document_sha256, want->document_sha256) << where;
    if (want->document_valid) {
        // Two readers could agree on the same wrong digest, so the digest is also checked against
        // one computed afresh from the document.
        EXPECT_EQ(got->document_sha256, sha256(want->document)) << where;
    }
    ASSERT_EQ(got->document_name.has_value(), want->document_name.has_value()) << where;
    if (want->document_name) {
        EXPECT_EQ(*got->document_name, *want->document_name) << where;
    }
    EXPECT_EQ(got->certificate_id_member, want->certificate_id_member) << where;
    EXPECT_EQ(got->certificate_id, want->certificate_id) << where;
    EXPECT_EQ(got->format.state, want->format.state) << where;
    EXPECT_EQ(got->format.format, want->format.format) << where;
    // These three members share one type, so pointers to members let one loop compare them all.
    for (const auto member :
         {&SignRequestBody::reason, &SignRequestBody::location, &SignRequestBody::field_name}) {
        // std::optional has no ->* operator, so the value is dereferenced first and the member
        // pointer applied to it.
        EXPECT_EQ(((*got).*member).state, ((*want).*member).state) << where;
        EXPECT_EQ(((*got).*member).text, ((*want).*member).text) << where;
    }
    EXPECT_EQ(got->certify.state, want->certify.state) << where;
    EXPECT_EQ(got->certify.value, want->certify.value) << where;
    EXPECT_EQ(got->appearance.state, want->appearance.state) << where;
    EXPECT_EQ(got->appearance.value.page, want->appearance.value.page) << where;
    EXPECT_EQ(got->appearance.value.x, want->appearance.value.x) << where;
    EXPECT_EQ(got->appearance.value.height, want->appearance.value.height) << where;
}

// The result must depend on the bytes alone, not on how they were grouped on arrival. The cases
// include bodies that fail, since a refusal must not depend on the split either.
TEST(SignBody, ReaderGivesTheSameResultWhereverThePiecesSplit) {
    const std::string cases[] = {
        R"({"document_name": "a.pdf", "document_bytes": "aGVsbG8gd29ybGQ="})",
        R"({"document_bytes": "aGVsbG8gd29ybGQh", "document_name": {"x": [1, 2.5, null]}})",
        R"({"document_bytes": "aGk=", "document_bytes": "b2s="}   )",
        R"({"document_bytes": "aGVsbG8="})",  // an escape inside the base64
        R"({"document_bytes": "aGk"})",       // unfinished quantum
        R"({"document_bytes": "aGk=x"})",     // data after the padding
        R"({"document_bytes": 12, "document_name": 7})",
        R"({"document_bytes": "aGk="}  x)",
        R"({"document_bytes": "aGk="} {})",
        R"({"document_bytes": "aGk="}x{"document_bytes": "b2s="})",  // a second value after junk
        R"({"document_bytes": "aGk="})",
        "[1, 2, 3]",
        "12345",
        R"(  "text"  )",
        R"({"document_bytes": "aGk=)",
        "\xEF\xBB\xBF{}",
        R"({"a": -1.5e3})",
        R"({"a": tru})",
        "",
        // The id is kept whole wherever its text is cut, and judged as a whole.
        R"({"certificate_id": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})",
        R"({"certificate_id": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"})",
        R"({"certificate_id": "\u0030123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})",
        R"({"certificate_id": ["0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"]})",
        // The format and the PDF members, whole or cut anywhere, escapes included.
        R"({"format": "p\u0061des", "reason": "Aprova\u00e7\u00e3o", "location": "S\u00e3o Paulo"})",
        R"({"format": "cades-detached", "format": "pades", "field_name": "Assinatura1"})",
        R"({"certify": false, "certify": [true], "format": 3})",
        R"({"appearance": {"page": 12, "x": -1.25e1, "y": 3, "width": 100, "height": 40.5}})",
        R"({"appearance": {"page": 1, "x": {"page": 2}, "y": 3, "width": 1, "height": 1}})",
    };
    for (const std::string& body : cases) {
        // The whole-body result is the reference for every split of the same text, so this test
        // finds differences between the two ways of reading, not errors they share. Those are left
        // to the tables with written expectations.
        const auto whole = parse_sign_body(body);
        for (std::size_t a = 0; a <= body.size(); ++a) {
            // The second cut moves in steps of three to keep the number of pairs down. The first
            // cut still visits every position, so no place in the body goes untested as a
            // boundary.
            for (std::size_t b = a; b <= body.size(); b += 3) {
                SignBodyReader reader(body.size());
                reader.feed(body.substr(0, a));
                // Each piece is a temporary string that is gone once feed returns, so the reader
                // must have taken what it needs by then and cannot look back into earlier pieces.
                reader.feed(body.substr(a, b - a));
                reader.feed(body.substr(b));
                expect_same_body(reader.finish(), whole,
                                 body + " @" + std::to_string(a) + "," + std::to_string(b));
            }
        }
        SignBodyReader reader(body.size());
        // Pieces of one byte put a boundary inside every token, escape and base64 quantum at once,
        // which the three-piece splits cannot do.
        for (char ch : body) reader.feed(std::string_view(&ch, 1));
        expect_same_body(reader.finish(), whole, body + " byte by byte");
    }
}

// Encodes with padding, three bytes to four characters. For "hi", v is 0x686900, whose six-bit
// groups are 26, 6 and 36, giving 'a', 'G' and 'k'; the third byte is missing, so the text ends in
// '=': "aGk=". An empty document gives empty text.
std::string base64_of(const Bytes& document) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < document.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{document[i]} << 16) |
            (i + 1 < document.size() ? std::uint32_t{document[i + 1]} << 8 : 0) |
            (i + 2 < document.size() ? document[i + 2] : 0);
        text += ALPHABET[(v >> 18) & 63];
        text += ALPHABET[(v >> 12) & 63];
        text += i + 1 < document.size() ? ALPHABET[(v >> 6) & 63] : '=';
        text += i + 2 < document.size() ? ALPHABET[v & 63] : '=';
    }
    return text;
}

Bytes large_document(std::size_t size, unsigned seed) {
    Bytes document(size);
    // Each byte is the low eight bits of the sum. With an odd seed the product alone repeats every
    // 256 bytes; adding i >> 9 raises each 512-byte block by one, so neighbouring blocks differ
    // and a lost or swapped one changes the digest. With seed 7, byte 0 is 0 and byte 512 is 3584
    // + 1, which is 1 modulo 256.
    for (std::size_t i = 0; i < document.size(); ++i)
        document[i] = static_cast<std::uint8_t>(i * seed + (i >> 9));
    return document;
}

// Large documents are hashed on another thread while they are decoded: the digest must be that of
// exactly the bytes kept, however the body arrives, also when a second "document_bytes" replaces
// the first while its bytes are still being hashed, or when the text turns out not to be base64.
TEST(SignBody, DecodesAndHashesALargeDocumentExactly) {
    // Both sizes leave a remainder of 1 when divided by 3, so both texts end in "==" and the last
    // quantum carries a single byte. The second document is shorter than the first, so bytes left
    // over from the first would show up in the comparison.
    const Bytes first = large_document(3 * 1024 * 1024 + 1, 7);
    const Bytes second = large_document(2 * 1024 * 1024 + 2, 13);
    std::string broken = base64_of(first);
    // '*' is outside the base64 alphabet. Placed 100 characters before the end, it is met after
    // nearly all of the document has been decoded, when there is a lot of finished work to
    // discard.
    broken[broken.size() - 100] = '*';
    const struct {
        const char* name;
        std::string body;
        // Points at the locals above, which outlive the table, so no large document is copied for
        // the comparison.
        const Bytes* document;  // nullptr: no valid document
    } cases[] = {
        {"one document",
         R"({"document_name": "big", "document_bytes": ")" + base64_of(first) + R"("})", &first},
        {"the second of two",
         R"({"document_bytes": ")" + base64_of(first) + R"(", "document_bytes": ")" +
             base64_of(second) + R"("})",
         &second},
        {"a fault near the end", R"({"document_bytes": ")" + broken + R"("})", nullptr},
    };
    for (const auto& c : cases) {
        // A piece size of 0 stands for the whole body in one call. As 4093 is one more than a
        // multiple of 4, successive boundaries shift by one place within the four-character base64
        // quantum and so fall at each position in it.
        for (const std::size_t piece : {std::size_t{0}, std::size_t{65536}, std::size_t{4093}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            SignBodyReader reader(c.body.size());
            if (piece == 0) {
                reader.feed(c.body);
            } else {
                for (std::size_t at = 0; at < c.body.size(); at += piece) {
                    // substr shortens the last piece to what remains, and the loop condition keeps
                    // the start inside the text, where it cannot throw.
                    reader.feed(std::string_view(c.body).substr(at, piece));
                }
            }
            const auto parsed = reader.finish();
            ASSERT_TRUE(parsed.has_value());
            ASSERT_EQ(parsed->document_valid, c.document != nullptr);
            if (c.document) {
                EXPECT_EQ(parsed->document, *c.document);
                EXPECT_EQ(parsed->document_sha256, sha256(*c.document));
            } else {
                EXPECT_FALSE(parsed->document_sha256.has_value());
            }
        }
    }
}

// A reader given up halfway (the client went away) stops its hashing thread before the document
// is freed; the sanitizer builds also see any read after that.
TEST(SignBody, ReaderGivenUpHalfwayStopsItsHashingThread) {
    // The count is taken before a reader exists, so the checks below compare against whatever
    // threads the process already runs. Where the system cannot supply a count, the test is
    // skipped.
    const std::optional<int> threads_before = test::thread_count();
    if (!threads_before) GTEST_SKIP() << "no thread count on this system";
    // The text stops before the closing quote and brace. Even when all of it has been fed, the
    // document is still open and its hashing is still under way.
    const std::string body = R"({"document_bytes": ")" + base64_of(large_document(8 << 20, 5));
    for (const std::size_t fed : {body.size() / 3, body.size()}) {
        // The announced size includes the two closing characters that are not sent. Holding the
        // reader in a unique_ptr lets the test choose the moment of its destruction.
        auto reader = std::make_unique<SignBodyReader>(body.size() + 2);
        for (std::size_t at = 0; at < fed; at += 65536) {
            // The minimum makes the last piece end exactly at fed, not at the next multiple of
            // 65536.
            reader->feed(std::string_view(body).substr(at, std::min<std::size_t>(65536, fed - at)));
        }
        EXPECT_EQ(test::thread_count(), *threads_before + 1) << "the document is hashed alongside";
        // Destroys the reader without calling finish. The count is read straight afterwards with
        // no waiting, so the destructor itself must see the thread ended before it returns.
        reader.reset();
        EXPECT_EQ(test::thread_count(), threads_before);
    }
}

}  // namespace

namespace {

// The members that name the format and carry a PDF signature's words, field, certification and
// mark: their shapes, their last occurrence, and nothing of them read from deeper levels.
TEST(SignBody, ReadsTheFormatAndThePdfMembers) {
    // Exactly as long as the limit, so one row tests the longest text accepted, and another
    // appends a single 'b' to test the first one refused.
    const std::string long_text(PDF_TEXT_RAW_LIMIT, 'a');
    const std::string valid_appearance =
        R"({"page": 2, "x": 10, "y": 20.5, "width": 150, "height": 40})";
    // The fields have defaults that mean "member absent", so a row lists values only as far as the
    // last one it cares about. The rows are positional: a new field belongs at the end, or the
    // existing rows shift.
    struct Case {
        const char* name;
        std::string members;  // inside the object, beside a valid document
        MemberState format = MemberState::absent;
        // Rows with an absent or invalid format expect cades here too, so a reader of the result
        // has to look at the state before relying on the format.
        SignatureFormat format_value = SignatureFormat::cades;
        MemberState reason = MemberState::absent;
        std::string reason_text = "";
        MemberState location = MemberState::absent;
        MemberState field_name = MemberState::absent;
        std::string field_text = "";
        MemberState certify = MemberState::absent;
        bool certify_value = false;
        MemberState appearance = MemberState::absent;
        PdfSignatureAppearance appearance_value = {};
    };
    using S = MemberState;
    using F = SignatureFormat;
    const Case cases[] = {
        {"none", ""},
        {"cades", R"("format": "cades")", S::valid, F::cades},
        {"detached", R"("format": "cades-detached")", S::valid, F::cades_detached},
        {"pades", R"("format": "pades")", S::valid, F::pades},
        {"escaped name", R"("format": "p\u0061des")", S::valid, F::pades},
        {"unknown name", R"("format": "xades")", S::invalid},
        {"upper case", R"("format": "PAdES")", S::invalid},
        {"empty", R"("format": "")", S::invalid},
        {"far too long", R"("format": ")" + std::string(100, 'p') + "\"", S::invalid},
        {"number", R"("format": 1)", S::invalid},
        {"null", R"("format": null)", S::invalid},
        {"array", R"("format": ["pades"])", S::invalid},
        {"last format wins", R"("format": 5, "format": "pades")", S::valid, F::pades},
        {"last format wins, invalid", R"("format": "pades", "format": "x")", S::invalid},
        {"nested format ignored", R"("x": {"format": "pades"})"},
        {"reason", R"("reason": "Aprovação do contrato")", S::absent, F::cades, S::valid,
         "Aprovação do contrato"},
        {"reason with escapes kept raw", R"("reason": "a\tb\u200b")", S::absent, F::cades, S::valid,
         "a\tb\xE2\x80\x8B"},
        {"reason at the raw limit", R"("reason": ")" + long_text + "\"", S::absent, F::cades,
         S::valid, long_text},
        {"reason past the raw limit", R"("reason": ")" + long_text + "b\"", S::absent, F::cades,
         S::too_long},
        {"reason number", R"("reason": 12)", S::absent, F::cades, S::invalid},
        {"reason null", R"("reason": null)", S::absent, F::cades, S::invalid},
        {"reason object", R"("reason": {"text": "a"})", S::absent, F::cades, S::invalid},
        {"last reason wins", R"("reason": 1, "reason": "b")", S::absent, F::cades, S::valid, "b"},
        {"last reason wins, invalid", R"("reason": "b", "reason": [])", S::absent, F::cades,
         S::invalid},
        {"location", R"("location": "Brasília")", S::absent, F::cades, S::absent, "", S::valid},
        {"location boolean", R"("location": true)", S::absent, F::cades, S::absent, "", S::invalid},
        {"field name", R"("field_name": "Assinatura1")", S::absent, F::cades, S::absent, "",
         S::absent, S::valid, "Assinatura1"},
        {"field name array", R"("field_name": ["a"])", S::absent, F::cades, S::absent, "",
         S::absent, S::invalid},
        {"certify false", R"("certify": false)", S::absent, F::cades, S::absent, "", S::absent,
         S::absent, "", S::valid, false},
        {"certify true", R"("certify": true)", S::absent, F::cades, S::absent, "", S::absent,
         S::absent, "", S::valid, true},
        {"certify text", R"("certify": "true")", S::absent, F::cades, S::absent, "", S::absent,
         S::absent, "", S::invalid},
        {"certify number", R"("certify": 1)", S::absent, F::cades, S::absent, "", S::absent,
         S::absent, "", S::invalid},
        {"last certify wins", R"("certify": null, "certify": true)", S::absent, F::cades, S::absent,
         "", S::absent, S::absent, "", S::valid, true},
        {"nested certify ignored", R"("x": [{"certify": 3}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body =
            "{" + c.members + (c.members.empty() ? "" : ", ") + R"("document_bytes": "aGk="})";
        const auto parsed = parse_sign_body(body);
        ASSERT_TRUE(parsed.has_value()) << body;
        EXPECT_EQ(parsed->format.state, c.format);
        EXPECT_EQ(parsed->format.format, c.format_value);
        EXPECT_EQ(parsed->reason.state, c.reason);
        EXPECT_EQ(parsed->reason.text, c.reason_text);
        EXPECT_EQ(parsed->location.state, c.location);
        // There is no expected text field for the location; the single valid row uses "Brasília",
        // and any other state must leave the text empty.
        EXPECT_EQ(parsed->location.text, c.location == S::valid ? "Brasília" : "");
        EXPECT_EQ(parsed->field_name.state, c.field_name);
        EXPECT_EQ(parsed->field_name.text, c.field_text);
        EXPECT_EQ(parsed->certify.state, c.certify);
        EXPECT_EQ(parsed->certify.value, c.certify_value);
        // No row sets an appearance, so this checks that the other members do not bring one about.
        EXPECT_EQ(parsed->appearance.state, c.appearance);
        // The members change nothing else.
        EXPECT_TRUE(parsed->document_valid);
        EXPECT_EQ(parsed->document, bytes_of("hi"));
    }
}

// The appearance is all or nothing: five numbers must be present and in range, or the whole member
// is invalid, and it is reported as invalid, not absent. The document beside it stays valid in
// either case.
TEST(SignBody, ReadsTheAppearanceOnlyWhenWhole) {
    struct Case {
        const char* name;
        std::string value;
        bool valid;
        PdfSignatureAppearance read = {};
    };
    // Expected values are in the order page, x, y, width, height. The page must be an integer of
    // at least 1, and one too large for int is held at 2147483647, so 9000000000 is accepted as
    // that. Width and height must be finite and above zero, while x and y may be zero or negative.
    // In the second row the "page": 0 nested in "note" is not read, and 1e1 gives a height of 10.
    const Case cases[] = {
        {"whole",
         R"({"page": 2, "x": 10, "y": 20.5, "width": 150, "height": 40})",
         true,
         {2, 10, 20.5, 150, 40}},
        {"any order, other members ignored",
         R"({"height": 1e1, "note": [1, {"page": 0}], "width": 0.5, "y": -3, "x": 0, "page": 1})",
         true,
         {1, 0, -3, 0.5, 10}},
        {"last occurrence of a member wins",
         R"({"page": "1", "x": 1, "y": 2, "width": 3, "height": 4, "page": 7})",
         true,
         {7, 1, 2, 3, 4}},
        {"a huge page is kept as the largest",
         R"({"page": 18446744073709551615, "x": 1, "y": 2, "width": 3, "height": 4})",
         true,
         {2147483647, 1, 2, 3, 4}},
        {"a page past int but within int64",
         R"({"page": 9000000000, "x": 1, "y": 2, "width": 3, "height": 4})",
         true,
         {2147483647, 1, 2, 3, 4}},
        {"page missing", R"({"x": 1, "y": 2, "width": 3, "height": 4})", false},
        {"height missing", R"({"page": 1, "x": 1, "y": 2, "width": 3})", false},
        {"page zero", R"({"page": 0, "x": 1, "y": 2, "width": 3, "height": 4})", false},
        {"page negative", R"({"page": -1, "x": 1, "y": 2, "width": 3, "height": 4})", false},
        {"page a fraction", R"({"page": 1.5, "x": 1, "y": 2, "width": 3, "height": 4})", false},
        {"page a text", R"({"page": "1", "x": 1, "y": 2, "width": 3, "height": 4})", false},
        {"x null", R"({"page": 1, "x": null, "y": 2, "width": 3, "height": 4})", false},
        {"y an array", R"({"page": 1, "x": 1, "y": [2], "width": 3, "height": 4})", false},
        {"width zero", R"({"page": 1, "x": 1, "y": 2, "width": 0, "height": 4})", false},
        {"height negative", R"({"page": 1, "x": 1, "y": 2, "width": 3, "height": -4})", false},
        {"width infinite", R"({"page": 1, "x": 1, "y": 2, "width": 1e400, "height": 4})", false},
        {"a valid member made invalid later",
         R"({"page": 1, "x": 1, "y": 2, "width": 3, "height": 4, "x": true})", false},
        {"empty object", "{}", false},
        {"array", "[1, 2, 3, 4, 5]", false},
        {"text", R"("page 1")", false},
        {"null", "null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = R"({"appearance": )" + c.value + R"(, "document_bytes": "aGk="})";
        const auto parsed = parse_sign_body(body);
        ASSERT_TRUE(parsed.has_value()) << body;
        ASSERT_EQ(parsed->appearance.state, c.valid ? MemberState::valid : MemberState::invalid);
        if (c.valid) {
            const PdfSignatureAppearance& got = parsed->appearance.value;
            EXPECT_EQ(got.page, c.read.page);
            // Exact comparison of these numbers holds because the expected values, such as 20.5
            // and 0.5, have exact binary forms.
            EXPECT_EQ(got.x, c.read.x);
            EXPECT_EQ(got.y, c.read.y);
            EXPECT_EQ(got.width, c.read.width);
            EXPECT_EQ(got.height, c.read.height);
        }
        EXPECT_TRUE(parsed->document_valid);
    }
    // A later member replaces an earlier one entirely, whatever either held.
    const auto twice = parse_sign_body(
        R"({"appearance": {"page": 1, "x": 1, "y": 2, "width": 3, "height": 4}, "appearance": 1})");
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->appearance.state, MemberState::invalid);
    const auto again = parse_sign_body(
        R"({"appearance": 1, "appearance": {"page": 3, "x": 1, "y": 2, "width": 3, "height": 4}})");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->appearance.state, MemberState::valid);
    EXPECT_EQ(again->appearance.value.page, 3);
}

}  // namespace
