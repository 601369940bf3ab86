// The ICP-Brasil identity read from certificates made here with the subject alternative names and
// policies that ICP-Brasil certificates carry, and with the malformed ones that exist in the wild.
#include "crypto/icp_brasil.hpp"

#include "crypto/certificate.hpp"
#include "crypto_test_helpers.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace quorvel::test {
namespace {

constexpr const char* PERSON = "2.16.76.1.3.1";
constexpr const char* RESPONSIBLE_NAME = "2.16.76.1.3.2";
constexpr const char* CNPJ = "2.16.76.1.3.3";
constexpr const char* RESPONSIBLE = "2.16.76.1.3.4";
constexpr const char* COMPANY_NAME = "2.16.76.1.3.8";
constexpr const char* UPN = "1.3.6.1.4.1.311.20.2.3";

// One subject alternative name entry: an otherName of type `oid` whose value is a string of ASN.1
// type `tag` holding `value`; with an empty oid, an rfc822Name holding `value`.
struct SanEntry {
    std::string oid;
    int tag = V_ASN1_OCTET_STRING;
    std::string value;
};

SanEntry octets(std::string oid, std::string value) {
    return {std::move(oid), V_ASN1_OCTET_STRING, std::move(value)};
}

using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslDeleter<GENERAL_NAMES_free>>;

GeneralNamesPtr general_names(const std::vector<SanEntry>& entries) {
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    for (const SanEntry& entry : entries) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_STRING* string =
            ASN1_STRING_type_new(entry.oid.empty() ? V_ASN1_IA5STRING : entry.tag);
        EXPECT_EQ(ASN1_STRING_set(string, entry.value.data(), static_cast<int>(entry.value.size())),
                  1);
        if (entry.oid.empty()) {
            GENERAL_NAME_set0_value(name, GEN_EMAIL, string);
        } else {
            ASN1_TYPE* value = ASN1_TYPE_new();
            ASN1_TYPE_set(value, entry.tag, string);
            EXPECT_EQ(GENERAL_NAME_set0_othername(name, OBJ_txt2obj(entry.oid.c_str(), 1), value),
                      1);
        }
        sk_GENERAL_NAME_push(names.get(), name);
    }
    return names;
}

// The certificate as a verifier receives it: re-signed by the test intermediate after its
// extensions were set, and parsed again from its DER.
X509Ptr resign(X509* cert) {
    const TestPki& pki = TestPki::shared();
    EXPECT_GT(X509_sign(cert, pki.intermediate().key.get(), EVP_sha256()), 0);
    return parse_der_certificate(cert_to_der(cert));
}

// A certificate with these subject alternative names (none when empty) and these policy OIDs
// (no policy extension when empty).
X509Ptr certificate_with(const std::vector<SanEntry>& san,
                         const std::vector<std::string>& policies = {}) {
    Issued issued = TestPki::shared().issue(KeyType::P256);
    if (!san.empty()) {
        EXPECT_EQ(X509_add1_ext_i2d(issued.cert.get(), NID_subject_alt_name,
                                    general_names(san).get(), 0, X509V3_ADD_REPLACE),
                  1);
    }
    if (!policies.empty()) {
        std::unique_ptr<CERTIFICATEPOLICIES, OpenSslDeleter<CERTIFICATEPOLICIES_free>> list(
            sk_POLICYINFO_new_null());
        for (const std::string& oid : policies) {
            POLICYINFO* policy = POLICYINFO_new();
            ASN1_OBJECT_free(policy->policyid);
            policy->policyid = OBJ_txt2obj(oid.c_str(), 1);
            EXPECT_NE(policy->policyid, nullptr) << oid;
            sk_POLICYINFO_push(list.get(), policy);
        }
        EXPECT_EQ(X509_add1_ext_i2d(issued.cert.get(), NID_certificate_policies, list.get(), 0,
                                    X509V3_ADD_REPLACE),
                  1);
    }
    return resign(issued.cert.get());
}

// A certificate whose subject alternative name extension holds these bytes as they are.
X509Ptr certificate_with_raw_san(const Bytes& der) {
    Issued issued = TestPki::shared().issue(KeyType::P256);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, der.data(), static_cast<int>(der.size()));
    X509_EXTENSION* extension =
        X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 0, data);
    X509_add_ext(issued.cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(data);
    return resign(issued.cert.get());
}

// A holder's data as an issuer writes it: birth date, CPF, NIS, RG, RG issuer and UF.
const std::string HOLDER_DATA =
    std::string("15031975") + "12345678909" + "12081234567" + "000001234567890" + "SSP SP";
// A responsible person's data: the RG issuer runs to the end of the value.
const std::string RESPONSIBLE_DATA =
    std::string("29021980") + "98765432100" + "00000000000" + "MG12345678     " + "PC MG";

using I = IcpBrasilIdentity;

// An expected identity: its type and the fields that are present.
struct Present {
    std::optional<std::string> IcpBrasilIdentity::*field;
    std::string value;
};
IcpBrasilIdentity with_fields(IcpBrasilType type, std::initializer_list<Present> present) {
    IcpBrasilIdentity result;
    result.type = type;
    for (const Present& p : present) {
        result.*p.field = p.value;
    }
    return result;
}

IcpBrasilIdentity holder_identity() {
    return with_fields(IcpBrasilType::e_cpf, {{&I::birth_date, "15031975"},
                                              {&I::cpf, "12345678909"},
                                              {&I::nis, "12081234567"},
                                              {&I::rg, "000001234567890"},
                                              {&I::rg_issuer, "SSP SP"}});
}

std::string describe(const IcpBrasilIdentity& id) {
    std::string text = std::string("type=") + icp_brasil_type_text(id.type);
    const auto field = [&text](const char* name, const std::optional<std::string>& value) {
        text += std::string(" ") + name + "=" + (value ? "\"" + *value + "\"" : "-");
    };
    field("birth_date", id.birth_date);
    field("cpf", id.cpf);
    field("nis", id.nis);
    field("rg", id.rg);
    field("rg_issuer", id.rg_issuer);
    field("responsible_name", id.responsible_name);
    field("cnpj", id.cnpj);
    field("responsible_birth_date", id.responsible_birth_date);
    field("responsible_cpf", id.responsible_cpf);
    field("responsible_nis", id.responsible_nis);
    field("responsible_rg", id.responsible_rg);
    field("responsible_rg_issuer", id.responsible_rg_issuer);
    field("company_name", id.company_name);
    field("level", id.level);
    return text;
}

TEST(IcpBrasilIdentity, ReadsTheOtherNamesOfRealShapedCertificates) {
    struct Case {
        const char* label;
        std::vector<SanEntry> san;
        IcpBrasilIdentity expected;
    };
    const std::string latin1_company = "EMPRESA A\xC7\xC3O LTDA";  // "AÇÃO" in Latin-1
    const std::string utf8_company = "EMPRESA AÇÃO LTDA";
    const Case cases[] = {
        {"e-CPF, OCTET STRING", {octets(PERSON, HOLDER_DATA)}, holder_identity()},
        {"e-CPF, PrintableString",
         {{PERSON, V_ASN1_PRINTABLESTRING, HOLDER_DATA}},
         holder_identity()},
        {"e-CPF, UTF8String", {{PERSON, V_ASN1_UTF8STRING, HOLDER_DATA}}, holder_identity()},
        {"e-CPF, IA5String", {{PERSON, V_ASN1_IA5STRING, HOLDER_DATA}}, holder_identity()},
        {"e-CPF beside an e-mail and a UPN",
         {{"", V_ASN1_IA5STRING, "fulano@example.com.br"},
          {UPN, V_ASN1_UTF8STRING, "fulano@dominio"},
          octets(PERSON, HOLDER_DATA)},
         holder_identity()},
        {"zero-filled NIS, RG and issuer",
         {octets(PERSON,
                 "15031975"
                 "12345678909" +
                     std::string(11 + 15 + 6, '0'))},
         with_fields(IcpBrasilType::e_cpf,
                     {{&I::birth_date, "15031975"}, {&I::cpf, "12345678909"}})},
        {"blank RG and issuer",
         {octets(PERSON,
                 "15031975"
                 "12345678909"
                 "12081234567" +
                     std::string(21, ' '))},
         with_fields(
             IcpBrasilType::e_cpf,
             {{&I::birth_date, "15031975"}, {&I::cpf, "12345678909"}, {&I::nis, "12081234567"}})},
        {"zero-filled birth date and CPF: no person",
         {octets(PERSON, std::string(19, '0') + "12081234567" + "000001234567890" + "SSP SP")},
         with_fields(
             IcpBrasilType::none,
             {{&I::nis, "12081234567"}, {&I::rg, "000001234567890"}, {&I::rg_issuer, "SSP SP"}})},
        {"ends after the CPF",
         {octets(PERSON,
                 "15031975"
                 "12345678909")},
         with_fields(IcpBrasilType::e_cpf,
                     {{&I::birth_date, "15031975"}, {&I::cpf, "12345678909"}})},
        {"ends inside the CPF",
         {octets(PERSON,
                 "15031975"
                 "1234567")},
         with_fields(IcpBrasilType::none, {{&I::birth_date, "15031975"}})},
        {"ends inside the RG",
         {octets(PERSON,
                 "15031975"
                 "12345678909"
                 "12081234567"
                 "00000123")},
         with_fields(
             IcpBrasilType::e_cpf,
             {{&I::birth_date, "15031975"}, {&I::cpf, "12345678909"}, {&I::nis, "12081234567"}})},
        {"issuer shorter than six positions",
         {octets(PERSON, HOLDER_DATA.substr(0, HOLDER_DATA.size() - 1))},
         with_fields(IcpBrasilType::e_cpf, {{&I::birth_date, "15031975"},
                                            {&I::cpf, "12345678909"},
                                            {&I::nis, "12081234567"},
                                            {&I::rg, "000001234567890"}})},
        {"empty value", {octets(PERSON, "")}, {}},
        {"a letter in the CPF",
         {octets(PERSON,
                 "15031975"
                 "1234567890X"
                 "12081234567"
                 "000001234567890"
                 "SSP SP")},
         with_fields(IcpBrasilType::none, {{&I::birth_date, "15031975"},
                                           {&I::nis, "12081234567"},
                                           {&I::rg, "000001234567890"},
                                           {&I::rg_issuer, "SSP SP"}})},
        {"a birth date that is no date",
         {octets(PERSON, "32131975" + HOLDER_DATA.substr(8))},
         with_fields(IcpBrasilType::e_cpf, {{&I::cpf, "12345678909"},
                                            {&I::nis, "12081234567"},
                                            {&I::rg, "000001234567890"},
                                            {&I::rg_issuer, "SSP SP"}})},
        {"control bytes in the RG",
         {octets(PERSON,
                 "15031975"
                 "12345678909"
                 "12081234567"
                 "0000012\x01\x02\x03"
                 "67890"
                 "SSP SP")},
         with_fields(IcpBrasilType::e_cpf, {{&I::birth_date, "15031975"},
                                            {&I::cpf, "12345678909"},
                                            {&I::nis, "12081234567"},
                                            {&I::rg_issuer, "SSP SP"}})},
        {"binary garbage", {octets(PERSON, std::string("\xFF\x00\x13\x80garbage\x7F", 12))}, {}},
        {"an INTEGER value", {{PERSON, V_ASN1_INTEGER, "\x01\x02"}}, {}},
        {"a BMPString value", {{PERSON, V_ASN1_BMPSTRING, std::string("\0001\0005", 4)}}, {}},
        {"Latin-1 bytes tagged as PrintableString",
         {{COMPANY_NAME, V_ASN1_PRINTABLESTRING, latin1_company}},
         {}},
        {"e-CNPJ",
         {octets(RESPONSIBLE_NAME, "FULANO DE TAL"), octets(CNPJ, "12345678000195"),
          octets(RESPONSIBLE, RESPONSIBLE_DATA), octets(COMPANY_NAME, "EMPRESA EXEMPLO LTDA")},
         with_fields(IcpBrasilType::e_cnpj, {{&I::responsible_name, "FULANO DE TAL"},
                                             {&I::cnpj, "12345678000195"},
                                             {&I::responsible_birth_date, "29021980"},
                                             {&I::responsible_cpf, "98765432100"},
                                             {&I::responsible_rg, "MG12345678"},
                                             {&I::responsible_rg_issuer, "PC MG"},
                                             {&I::company_name, "EMPRESA EXEMPLO LTDA"}})},
        {"e-CNPJ in UTF8String and IA5String, names with accents",
         {{RESPONSIBLE_NAME, V_ASN1_UTF8STRING, "JOSÉ CONCEIÇÃO"},
          {CNPJ, V_ASN1_IA5STRING, "12345678000195"},
          {COMPANY_NAME, V_ASN1_UTF8STRING, utf8_company}},
         with_fields(IcpBrasilType::e_cnpj, {{&I::responsible_name, "JOSÉ CONCEIÇÃO"},
                                             {&I::cnpj, "12345678000195"},
                                             {&I::company_name, utf8_company}})},
        {"company name in Latin-1 octets",
         {octets(COMPANY_NAME, latin1_company)},
         with_fields(IcpBrasilType::none, {{&I::company_name, utf8_company}})},
        {"Latin-1 bytes tagged as UTF8String",
         {{COMPANY_NAME, V_ASN1_UTF8STRING, latin1_company}},
         {}},
        {"person data beside a CNPJ is no holder",
         {octets(PERSON, HOLDER_DATA), octets(CNPJ, "12345678000195")},
         with_fields(IcpBrasilType::e_cnpj, {{&I::cnpj, "12345678000195"}})},
        {"zero-filled CNPJ and a CPF: e-CPF",
         {octets(PERSON, HOLDER_DATA), octets(CNPJ, std::string(14, '0'))},
         holder_identity()},
        {"CNPJ with trailing blanks",
         {octets(CNPJ, "12345678000195  ")},
         with_fields(IcpBrasilType::e_cnpj, {{&I::cnpj, "12345678000195"}})},
        {"CNPJ one digit short", {octets(CNPJ, "1234567800019")}, {}},
        {"CNPJ one digit long", {octets(CNPJ, "123456780001951")}, {}},
        {"CNPJ with punctuation", {octets(CNPJ, "12.345.678/0001-95")}, {}},
        {"the first of two CNPJs",
         {octets(CNPJ, "12345678000195"), octets(CNPJ, "99999999000191")},
         with_fields(IcpBrasilType::e_cnpj, {{&I::cnpj, "12345678000195"}})},
        {"a responsible person's RG issuer is the rest of the value",
         {octets(RESPONSIBLE,
                 "29021980"
                 "98765432100"
                 "00000000000"
                 "000000000000000"
                 "DETRAN RJ BRASIL")},
         with_fields(IcpBrasilType::none, {{&I::responsible_birth_date, "29021980"},
                                           {&I::responsible_cpf, "98765432100"},
                                           {&I::responsible_rg_issuer, "DETRAN RJ BRASIL"}})},
        {"a responsible person only: no kind",
         {octets(RESPONSIBLE, RESPONSIBLE_DATA)},
         with_fields(IcpBrasilType::none, {{&I::responsible_birth_date, "29021980"},
                                           {&I::responsible_cpf, "98765432100"},
                                           {&I::responsible_rg, "MG12345678"},
                                           {&I::responsible_rg_issuer, "PC MG"}})},
        {"outside ICP-Brasil",
         {{"", V_ASN1_IA5STRING, "alguem@example.com"}, {UPN, V_ASN1_UTF8STRING, "x@y"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const X509Ptr cert = certificate_with(c.san);
        const IcpBrasilIdentity identity = read_icp_brasil_identity(cert.get());
        EXPECT_EQ(describe(identity), describe(c.expected));
        EXPECT_EQ(identity.empty(), c.expected == IcpBrasilIdentity{});
    }
}

TEST(IcpBrasilIdentity, EveryTruncationOfTheHolderDataKeepsOnlyTheFieldsItReaches) {
    const IcpBrasilIdentity whole = holder_identity();
    // Where each field ends in the value, in order.
    struct Field {
        std::size_t end;
        std::optional<std::string> IcpBrasilIdentity::*member;
    };
    const Field fields[] = {
        {8, &I::birth_date}, {19, &I::cpf}, {30, &I::nis}, {45, &I::rg}, {51, &I::rg_issuer}};
    ASSERT_EQ(HOLDER_DATA.size(), 51u);
    for (std::size_t length = 0; length <= HOLDER_DATA.size(); ++length) {
        SCOPED_TRACE(length);
        for (const int tag : {V_ASN1_OCTET_STRING, V_ASN1_UTF8STRING}) {
            const X509Ptr cert = certificate_with({{PERSON, tag, HOLDER_DATA.substr(0, length)}});
            const IcpBrasilIdentity identity = read_icp_brasil_identity(cert.get());
            for (const Field& field : fields) {
                if (length >= field.end) {
                    EXPECT_EQ(identity.*field.member, whole.*field.member);
                } else {
                    EXPECT_EQ(identity.*field.member, std::nullopt);
                }
            }
            EXPECT_EQ(identity.type, length >= 19 ? IcpBrasilType::e_cpf : IcpBrasilType::none);
        }
    }
}

TEST(IcpBrasilIdentity, LevelComesOnlyFromTheArcsOfTheACertificates) {
    struct Case {
        std::vector<std::string> policies;
        std::optional<std::string> level;
    };
    const Case cases[] = {
        {{"2.16.76.1.2.1.1"}, "A1"},
        {{"2.16.76.1.2.2.17"}, "A2"},
        {{"2.16.76.1.2.3.10"}, "A3"},
        {{"2.16.76.1.2.4.5"}, "A4"},
        {{"2.16.76.1.2.101.1"}, std::nullopt},  // S1
        {{"2.16.76.1.2.104.3"}, std::nullopt},  // S4
        {{"2.16.76.1.2.201.1"}, std::nullopt},  // T families
        {{"2.16.76.1.2.303.2"}, std::nullopt},
        {{"2.16.76.1.2.5.1"}, std::nullopt},
        {{"2.16.76.1.2.0.1"}, std::nullopt},
        {{"2.16.76.1.2.11.1"}, std::nullopt},
        {{"2.16.76.1.2.3"}, std::nullopt},  // the arc without a policy number
        {{"2.16.76.1.2.3.10.1"}, std::nullopt},
        {{"2.16.76.1.3.3.1"}, std::nullopt},
        {{"2.16.76.11.2.3.1"}, std::nullopt},
        {{"1.2.16.76.1.2.3.1"}, std::nullopt},
        {{"2.5.29.32.0"}, std::nullopt},  // anyPolicy
        {{"1.3.6.1.4.1.99999.1", "2.16.76.1.2.2.3"}, "A2"},
        {{"2.16.76.1.2.101.1", "2.16.76.1.2.4.1"}, "A4"},
        {{"2.16.76.1.2.1.1", "2.16.76.1.2.3.1"}, "A1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policies.front());
        const IcpBrasilIdentity identity =
            read_icp_brasil_identity(certificate_with({}, c.policies).get());
        EXPECT_EQ(identity.level, c.level);
        EXPECT_EQ(identity.type, IcpBrasilType::none);
        EXPECT_EQ(identity.empty(), !c.level.has_value());
    }

    const IcpBrasilIdentity both = read_icp_brasil_identity(
        certificate_with({octets(PERSON, HOLDER_DATA)}, {"2.16.76.1.2.3.8"}).get());
    IcpBrasilIdentity expected = holder_identity();
    expected.level = "A3";
    EXPECT_EQ(describe(both), describe(expected));
}

TEST(IcpBrasilIdentity, UnreadableExtensionsGiveNothingAndLeaveTheCallersErrorsAlone) {
    const Bytes person_oid = {0x06, 0x05, 0x60, 0x4C, 0x01, 0x03, 0x01};
    const auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const struct {
        const char* label;
        Bytes san;
    } cases[] = {
        {"not DER at all", {0xDE, 0xAD, 0xBE, 0xEF}},
        {"a length past the end", {0x30, 0x7F, 0xA0, 0x03}},
        {"an empty sequence", {0x30, 0x00}},
        {"an otherName whose value is cut",
         concat({{0x30, 0x0F, 0xA0, 0x0D}, person_oid, {0xA0, 0x04, 0x04, 0x08, '1', '5'}})},
        {"an otherName without its value", concat({{0x30, 0x09, 0xA0, 0x07}, person_oid})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const X509Ptr cert = certificate_with_raw_san(c.san);
        ERR_clear_error();
        ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
        const IcpBrasilIdentity identity = read_icp_brasil_identity(cert.get());
        EXPECT_TRUE(identity.empty()) << describe(identity);
        // The caller's own error is still the only one queued.
        EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), X509_R_CERT_ALREADY_IN_HASH_TABLE);
        EXPECT_EQ(ERR_get_error(), 0u);
    }

    // The same otherName well formed is read, so the cases above fail for their defect alone.
    const X509Ptr good =
        certificate_with_raw_san(concat({{0x30, 0x1B, 0xA0, 0x19},
                                         person_oid,
                                         {0xA0, 0x10, 0x04, 0x0E, '1', '5', '0', '3', '1', '9', '7',
                                          '5', '1', '2', '3', '4', '5', '6'}}));
    EXPECT_EQ(read_icp_brasil_identity(good.get()).birth_date, "15031975");
}

TEST(IcpBrasilIdentity, NoCertificateAndNoExtensionsGiveNothing) {
    EXPECT_TRUE(read_icp_brasil_identity(nullptr).empty());
    const X509Ptr plain = certificate_with({});
    const IcpBrasilIdentity identity = read_icp_brasil_identity(plain.get());
    EXPECT_TRUE(identity.empty());
    EXPECT_EQ(identity.type, IcpBrasilType::none);
}

TEST(IcpBrasilIdentity, TypeTexts) {
    EXPECT_STREQ(icp_brasil_type_text(IcpBrasilType::e_cpf), "e-CPF");
    EXPECT_STREQ(icp_brasil_type_text(IcpBrasilType::e_cnpj), "e-CNPJ");
    EXPECT_STREQ(icp_brasil_type_text(IcpBrasilType::none), "");
}

}  // namespace
}  // namespace quorvel::test
