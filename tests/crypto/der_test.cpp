// The DER encoder and reader, checked against hand-made encodings and against OpenSSL's own DER
// output for the same values.
#include "crypto/der.hpp"

#include "core/errors.hpp"
#include "crypto_test_helpers.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>

#include <random>

namespace quorvel::test {
namespace {

using namespace std::chrono;

Bytes openssl_oid_der(const std::string& dotted) {
    std::unique_ptr<ASN1_OBJECT, OpenSslDeleter<ASN1_OBJECT_free>> obj(
        OBJ_txt2obj(dotted.c_str(), 1));
    unsigned char* out = nullptr;
    const int len = i2d_ASN1_OBJECT(obj.get(), &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

TEST(DerEncoder, ObjectIdentifiersMatchOpenSsl) {
    for (const std::string oid :
         {"1.2.840.113549.1.7.2", "2.16.840.1.101.3.4.2.1", "2.16.76.1.7.1.1.2.3",
          "1.2.840.113549.1.9.16.2.47", "1.2.840.10045.4.3.2", "0.0", "2.999.3",
          "1.3.6.1.4.1.311.21.20", "2.25.18446744073709551615"}) {
        SCOPED_TRACE(oid);
        der::Encoder encoder;
        encoder.add_oid(oid);
        EXPECT_EQ(to_hex(encoder.get_contents()), to_hex(openssl_oid_der(oid)));
    }
    der::Encoder encoder;
    encoder.add_oid("2.16.76.1.7.1.1.2.3");
    EXPECT_EQ(to_hex(encoder.get_contents()), "0608604c010701010203");
}

TEST(DerEncoder, MalformedObjectIdentifiersAreRefused) {
    for (const char* oid :
         {"", "1", "3.1", "1.40", "0.40", "1..2", "1.2.", "a.b", "1.-2", " 1.2"}) {
        SCOPED_TRACE(oid);
        der::Encoder encoder;
        EXPECT_THROW(encoder.add_oid(oid), InvalidValueError);
    }
}

TEST(DerEncoder, IntegersAreMinimalTwosComplement) {
    struct Case {
        Bytes input;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "020100"},
        {{0x00}, "020100"},
        {{0x00, 0x00, 0x00}, "020100"},
        {{0x7f}, "02017f"},
        {{0x80}, "02020080"},
        {{0x00, 0x00, 0x80}, "02020080"},
        {{0x01, 0x00}, "02020100"},
        {{0x00, 0x9c, 0x01, 0x02}, "0204009c0102"},
    };
    for (const auto& c : cases) {
        der::Encoder encoder;
        encoder.add_unsigned_integer(c.input);
        EXPECT_EQ(to_hex(encoder.get_contents()), c.expected) << to_hex(c.input);
    }
    // Random magnitudes: the same bytes as OpenSSL's INTEGER encoding.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        Bytes magnitude(rng() % 40);
        for (auto& b : magnitude) {
            b = static_cast<std::uint8_t>(rng());
        }
        if (!magnitude.empty() && i % 3 == 0) {
            magnitude[0] = 0;
        }
        std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>> bn(
            BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
        ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(bn.get(), nullptr);
        unsigned char* out = nullptr;
        const int len = i2d_ASN1_INTEGER(integer, &out);
        const Bytes expected(out, out + len);
        OPENSSL_free(out);
        ASN1_INTEGER_free(integer);
        der::Encoder encoder;
        encoder.add_unsigned_integer(magnitude);
        ASSERT_EQ(to_hex(encoder.get_contents()), to_hex(expected)) << to_hex(magnitude);
    }
    der::Encoder small;
    small.add_integer(1).add_integer(0).add_integer(65535);
    EXPECT_EQ(to_hex(small.get_contents()),
              "020101"
              "020100"
              "020300ffff");
}

TEST(DerEncoder, LengthsUseShortFormBelow128AndMinimalLongFormAbove) {
    struct Case {
        std::size_t size;
        const char* header;
    };
    for (const Case c :
         {Case{0, "0400"}, Case{127, "047f"}, Case{128, "048180"}, Case{255, "0481ff"},
          Case{256, "04820100"}, Case{65535, "0482ffff"}, Case{65536, "0483010000"}}) {
        const Bytes value(c.size, 0xAB);
        der::Encoder encoder;
        encoder.add_octet_string(value);
        const Bytes out = encoder.get_contents();
        const std::string header = c.header;
        ASSERT_EQ(out.size(), header.size() / 2 + c.size);
        EXPECT_EQ(to_hex(ByteView(out).first(header.size() / 2)), header);
    }
}

TEST(DerEncoder, SetMembersComeOutInAscendingOrderOfTheirEncodings) {
    der::Encoder encoder;
    encoder.start_set()
        .add_octet_string(hex_bytes("0203"))
        .add_integer(5)
        .add_octet_string(hex_bytes("02"))
        .add_null()
        .start_sequence()
        .add_null()
        .end_cons()
        .end_cons();
    // 02 01 05 < 04 01 02 < 04 02 02 03 < 05 00 < 30 02 05 00
    EXPECT_EQ(to_hex(encoder.get_contents()),
              "3110"
              "020105"
              "040102"
              "04020203"
              "0500"
              "30020500");

    // A SEQUENCE keeps the order it was given.
    der::Encoder sequence;
    sequence.start_sequence().add_null().add_integer(5).end_cons();
    EXPECT_EQ(to_hex(sequence.get_contents()), "30050500020105");
}

TEST(DerEncoder, OrderComparesAsIfTheShorterWerePaddedWithZeros) {
    EXPECT_TRUE(der::der_less(hex_bytes("01"), hex_bytes("02")));
    EXPECT_TRUE(der::der_less(hex_bytes("01"), hex_bytes("0101")));
    EXPECT_FALSE(der::der_less(hex_bytes("0101"), hex_bytes("01")));
    EXPECT_FALSE(der::der_less(hex_bytes("01"), hex_bytes("0100")));
    EXPECT_FALSE(der::der_less(hex_bytes("0100"), hex_bytes("01")));
    EXPECT_TRUE(der::der_less(hex_bytes("ff"), hex_bytes("ff0001")));
    EXPECT_FALSE(der::der_less(hex_bytes("0203"), hex_bytes("0203")));
}

TEST(DerEncoder, ReferencedAndCopiedValuesEncodeAlike) {
    const Bytes document(1000, 0x5A);
    const Bytes raw_tlv = hex_bytes("020101");
    der::Encoder by_ref;
    by_ref.start_sequence()
        .start_explicit(0)
        .add_octet_string_ref(document)
        .end_cons()
        .add_raw_ref(raw_tlv)
        .end_cons();
    der::Encoder by_copy;
    by_copy.start_sequence()
        .start_explicit(0)
        .add_octet_string(document)
        .end_cons()
        .add_raw(raw_tlv)
        .end_cons();
    const Bytes out = by_ref.get_contents();
    EXPECT_EQ(out, by_copy.get_contents());
    // 30 82 03f3 | a0 82 03ec | 04 82 03e8 <1000 bytes> | 02 01 01
    EXPECT_EQ(to_hex(ByteView(out).first(12)), "308203f3a08203ec048203e8");
    EXPECT_EQ(to_hex(ByteView(out).last(3)), "020101");

    // In two parts around the referenced contents: the same bytes, the contents left out.
    const auto [before, after] = by_ref.get_contents_around(document.data());
    EXPECT_EQ(to_hex(before), "308203f3a08203ec048203e8");
    EXPECT_EQ(to_hex(after), "020101");
    Bytes joined = before;
    joined.insert(joined.end(), document.begin(), document.end());
    joined.insert(joined.end(), after.begin(), after.end());
    EXPECT_EQ(joined, out);
    // Contents that were copied, or never added, cannot be left out.
    EXPECT_THROW(by_copy.get_contents_around(document.data()), std::logic_error);
    const Bytes other(3, 1);
    EXPECT_THROW(by_ref.get_contents_around(other.data()), std::logic_error);
    der::Encoder in_set;
    in_set.start_set().add_octet_string_ref(document).add_integer(1).end_cons();
    EXPECT_THROW(in_set.get_contents_around(document.data()), std::logic_error);
}

TEST(DerEncoder, UtcTimeFollowsTheCalendarAndItsRange) {
    struct Case {
        sys_seconds when;
        const char* text;
    };
    const Case cases[] = {
        {sys_days(2025y / 1 / 2) + 3h + 4min + 5s, "250102030405Z"},
        {sys_days(1950y / 1 / 1), "500101000000Z"},
        {sys_days(2049y / 12 / 31) + 23h + 59min + 59s, "491231235959Z"},
        {sys_days(2000y / 2 / 29) + 12h, "000229120000Z"},
        {sys_days(1969y / 12 / 31) + 23h + 59min + 59s, "691231235959Z"},
    };
    for (const auto& c : cases) {
        der::Encoder encoder;
        encoder.add_utc_time(c.when);
        const Bytes out = encoder.get_contents();
        ASSERT_EQ(out.size(), 15u);
        EXPECT_EQ(out[0], 0x17);
        EXPECT_EQ(out[1], 13);
        EXPECT_EQ(std::string(out.begin() + 2, out.end()), c.text);
    }
    for (sys_seconds out_of_range : {sys_seconds(sys_days(1949y / 12 / 31) + 23h + 59min + 59s),
                                     sys_seconds(sys_days(2050y / 1 / 1))}) {
        der::Encoder encoder;
        EXPECT_THROW(encoder.add_utc_time(out_of_range), InvalidValueError);
    }
}

TEST(DerEncoder, UnbalancedConstructionIsAProgrammingError) {
    der::Encoder open;
    open.start_sequence();
    EXPECT_THROW(open.get_contents(), std::logic_error);
    der::Encoder closed;
    EXPECT_THROW(closed.end_cons(), std::logic_error);
}

TEST(DerReader, ReadsWhatTheEncoderWrites) {
    der::Encoder encoder;
    encoder.start_sequence()
        .add_integer(7)
        .add_oid("1.2.840.113549.1.7.1")
        .add_octet_string(Bytes(300, 1))
        .end_cons();
    const Bytes out = encoder.get_contents();
    der::Reader top(out);
    const der::Tlv sequence = top.next(der::SEQUENCE);
    top.expect_end();
    EXPECT_EQ(sequence.encoded.size(), out.size());
    der::Reader inner(sequence.content);
    EXPECT_EQ(to_hex(inner.next(der::INTEGER).content), "07");
    EXPECT_EQ(der::oid_to_text(inner.next(der::OBJECT_IDENTIFIER).content), "1.2.840.113549.1.7.1");
    EXPECT_FALSE(inner.next_if(der::INTEGER).has_value());
    EXPECT_EQ(inner.next(der::OCTET_STRING).content.size(), 300u);
    EXPECT_TRUE(inner.empty());
}

TEST(DerReader, RefusesWhatIsNotStrictDer) {
    for (const char* hex : {
             "",            // nothing
             "30",          // no length
             "3080020101",  // indefinite length
             "04020102ff",  // fine by itself, but the test reads one value and demands the end
             "040301",      // truncated contents
             "048101ff",    // long form for a length below 128
             "04820001ff",  // long form with a leading zero octet
             "1f2101ff",    // multi-byte tag
         }) {
        SCOPED_TRACE(hex);
        const Bytes input = hex_bytes(hex);
        der::Reader reader(input);
        EXPECT_THROW(
            {
                reader.next();
                reader.expect_end();
            },
            InvalidValueError);
    }
    const Bytes integer = hex_bytes("020101");
    der::Reader wrong_tag(integer);
    EXPECT_THROW(wrong_tag.next(der::SEQUENCE), InvalidValueError);
}

}  // namespace
}  // namespace quorvel::test
