/*
 * Checks the exact text that to_text() produces from Boost.JSON values: separators, member order,
 * scalars and string escapes. A final round trip parses the output again and compares values
 * instead of text.
 */
#include "server/json_writer.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <limits>

namespace bj = boost::json;
using quorvel::json::to_text;

namespace {

// A blank follows each comma and colon, and empty containers have none inside. "z" is inserted
// before "a" so that sorted output would fail.
TEST(JsonWriter, UsesTheServicesSeparatorsAndKeepsMemberOrder) {
    bj::object inner;
    inner["z"] = -2;
    inner["a"] = bj::array{};
    bj::object body;
    body["status"] = "ok";
    body["count"] = 3;
    body["flags"] = bj::array{true, false, nullptr};
    body["inner"] = inner;
    body["empty"] = bj::object{};
    EXPECT_EQ(
        to_text(body),
        R"({"status": "ok", "count": 3, "flags": [true, false, null], "inner": {"z": -2, "a": []}, "empty": {}})");
}

TEST(JsonWriter, WritesScalarsAsStandardJson) {
    // The smallest 64-bit integer is written as a subtraction because its magnitude does not fit a
    // long long literal. 2.0 keeps its fraction, so it reads back as a double, and infinity
    // becomes null because JSON has no form for it.
    const std::pair<bj::value, const char*> cases[] = {
        {bj::value(nullptr), "null"},
        {bj::value(true), "true"},
        {bj::value(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
        {bj::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {bj::value(1.5), "1.5"},
        {bj::value(2.0), "2.0"},
        {bj::value(1e300), "1e+300"},
        {bj::value(std::numeric_limits<double>::infinity()), "null"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(to_text(value), text);
    }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    // Strings holding a zero byte need an explicit length, or they would end at it: "nul\0x" is 5
    // bytes. Invalid UTF-8 is replaced rather than refused, and the three bytes of an encoded
    // surrogate give three replacement characters.
    const std::pair<std::string, std::string> cases[] = {
        {"Assinatura ação — 日本", "\"Assinatura ação — 日本\""},  // non-ASCII as itself
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x7f", "\"\x7f\""},                  // DEL needs no escape
        {"a/b", "\"a/b\""},                    // the solidus is not escaped
        {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},  // a stray byte becomes U+FFFD
        {"\xC3", "\"\xEF\xBF\xBD\""},          // a cut-short sequence too
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // a four-byte character stays
    };
    for (const auto& [text, json] : cases) {
        EXPECT_EQ(to_text(bj::value(bj::string(text))), json);
    }
}

// Whatever is written reads back as the same value with a standard JSON reader.
TEST(JsonWriter, OutputReadsBackUnchanged) {
    const char* documents[] = {
        R"({"a": [1, 2.25, -3, "x\ny", {"b": null}], "c": "ção", "d": {}, "e": [], "f": false})",
        R"([[[]], {"k": "\u0000\u001f\""}, 18446744073709551615, -1e-7])",
        R"("just a string")",
    };
    for (const char* doc : documents) {
        const bj::value original = bj::parse(doc);
        // Values are compared because spacing and number format may differ from the input.
        // Boost.JSON ignores member order when comparing objects, so only the first test guards
        // the order.
        EXPECT_EQ(bj::parse(to_text(original)), original) << doc;
    }
}

}  // namespace
