#include "server/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace quorvel;

namespace {

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(Base64, EncodesTheStandardVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(base64::encode(as_bytes(plain)), text);
        EXPECT_EQ(base64::encoded_size(std::string_view(plain).size()),
                  std::string_view(text).size());
        if (*plain != '\0') {
            Bytes out;
            ASSERT_TRUE(base64::decode_strict(text, out)) << text;
            EXPECT_EQ(out, bytes_of(plain));
        }
    }
    // Both characters past the letters and digits, and every bit pattern of a byte.
    const Bytes high = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64::encode(high), "+/+/");
}

// Texts a strict reader must refuse, each with what makes it wrong.
const std::pair<const char*, const char*> REFUSED[] = {
    {"", "empty"},
    {"Zg", "missing padding"},
    {"Zg=", "short padding"},
    {"Zm9vYg", "missing padding after whole quanta"},
    {"Zm9v\nYmFy", "line break"},
    {"Zm9vYmFy\n", "trailing line break"},
    {"Zm9v YmFy", "blank"},
    {" Zm9v", "leading blank"},
    {"Zm9v\tYmFy", "tab"},
    {"Zm9v-_==", "URL-safe alphabet"},
    {"Zg==Zg==", "data after padding"},
    {"Zg===", "extra padding"},
    {"Zg==\r\n", "line end after padding"},
    {"Z===", "padding too early"},
    {"====", "padding only"},
    {"=Zm9", "leading padding"},
    {"Zm=v", "padding inside a quantum"},
    {"Zm9v\xC3\xA9", "non-ASCII"},
    {"Zm9v.", "dot"},
    {"Zm9vY", "dangling character"},
};

TEST(Base64, StrictDecoderRefusesEverythingButPaddedStandardBase64) {
    for (const auto& [text, why] : REFUSED) {
        Bytes out;
        EXPECT_FALSE(base64::decode_strict(text, out)) << why;
    }
}

// Splitting the text anywhere must not change the verdict or the bytes (the JSON reader hands
// the text over in pieces around escapes).
TEST(Base64, DecoderFedInPiecesAgreesWithOneShot) {
    std::vector<std::string> texts = {"Zg==",     "Zm8=", "Zm9v",        "Zm9vYmFy",
                                      "Zm9vYmE=", "+/+/", "QUJDREVGRw=="};
    for (const auto& [text, why] : REFUSED) texts.emplace_back(text);
    for (const std::string& text : texts) {
        Bytes whole;
        const bool whole_ok = base64::decode_strict(text, whole);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
                base64::StrictDecoder decoder;
                Bytes pieces;
                decoder.feed(std::string_view(text).substr(0, cut), pieces);
                decoder.feed(std::string_view(text).substr(cut, cut2 - cut), pieces);
                decoder.feed(std::string_view(text).substr(cut2), pieces);
                ASSERT_EQ(decoder.finish(), whole_ok) << text << " cut at " << cut << "," << cut2;
                if (whole_ok) {
                    ASSERT_EQ(pieces, whole) << text << " cut at " << cut << "," << cut2;
                }
            }
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAndLargeData) {
    std::mt19937 rng(20240601);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 1; n <= 64; ++n) sizes.push_back(n);
    sizes.push_back(1 << 20);
    sizes.push_back((1 << 20) + 1);
    for (std::size_t n : sizes) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        const std::string text = base64::encode(data);
        ASSERT_EQ(text.size(), base64::encoded_size(n));
        Bytes back;
        ASSERT_TRUE(base64::decode_strict(text, back)) << n;
        ASSERT_EQ(back, data) << n;
    }
}

// Six bits at a time, straight from RFC 4648: the reference for the fast encoder's paths.
std::string reference_encode(const Bytes& data) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        const unsigned v = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

TEST(Base64, EncoderAgreesWithTheReferenceForEveryLengthAndOffset) {
    std::mt19937 rng(7);
    Bytes pool(4096 + 64);
    for (auto& b : pool) b = static_cast<std::uint8_t>(rng());
    // Every value of every byte position in a 24-byte step, then random data of every length up
    // to a few steps and at odd starting offsets (unaligned loads), then a long run.
    for (int value = 0; value < 256; ++value) {
        for (std::size_t at = 0; at < 48; ++at) {
            Bytes data(pool.begin(), pool.begin() + 80);
            data[at] = static_cast<std::uint8_t>(value);
            ASSERT_EQ(base64::encode(data), reference_encode(data)) << value << " at " << at;
        }
    }
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n = 0; n <= 200; ++n) {
            const Bytes data(pool.begin() + offset, pool.begin() + offset + n);
            ASSERT_EQ(base64::encode(data), reference_encode(data)) << n << " from " << offset;
        }
    }
    const Bytes long_run(pool.begin() + 3, pool.end());
    EXPECT_EQ(base64::encode(long_run), reference_encode(long_run));
}

TEST(Base64, BothEncodersWriteExactlyTheTextAndNothingAfterIt) {
    std::mt19937 rng(11);
    for (std::size_t n = 0; n <= 100; ++n) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        for (auto encoder : {&base64::encode_to, &base64::encode_portable}) {
            // A guard character right after the room the text needs.
            std::string room(base64::encoded_size(n) + 1, '#');
            encoder(data, room.data());
            EXPECT_EQ(room.back(), '#') << n;
            room.pop_back();
            EXPECT_EQ(room, reference_encode(data)) << n;
        }
    }
}

TEST(Base64, AppendWritesAfterExistingText) {
    std::string out = "prefix:";
    base64::append(out, as_bytes("foobar"));
    EXPECT_EQ(out, "prefix:Zm9vYmFy");
}

}  // namespace
