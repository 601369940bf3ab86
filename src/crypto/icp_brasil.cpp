#include "crypto/icp_brasil.hpp"

#include "core/text.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace quorvel {
namespace {

// The otherName types of ICP-Brasil's subject alternative name.
constexpr std::string_view PERSON_DATA_OID = "2.16.76.1.3.1";
constexpr std::string_view RESPONSIBLE_NAME_OID = "2.16.76.1.3.2";
constexpr std::string_view CNPJ_OID = "2.16.76.1.3.3";
constexpr std::string_view RESPONSIBLE_DATA_OID = "2.16.76.1.3.4";
constexpr std::string_view COMPANY_NAME_OID = "2.16.76.1.3.8";
// The policy arcs of the A certificates: 2.16.76.1.2.<level>.<policy number>.
constexpr std::string_view A_POLICY_ARC = "2.16.76.1.2.";

// Field widths of the person data (2.16.76.1.3.1 and 2.16.76.1.3.4), in this order.
constexpr std::size_t BIRTH_DATE_WIDTH = 8;
constexpr std::size_t CPF_WIDTH = 11;
constexpr std::size_t NIS_WIDTH = 11;
constexpr std::size_t RG_WIDTH = 15;
// The holder's RG issuer is the body and its UF in six positions; the responsible person's is the
// rest of the value.
constexpr std::size_t HOLDER_RG_ISSUER_WIDTH = 6;
constexpr std::size_t CNPJ_WIDTH = 14;

struct GeneralNamesDeleter {
    void operator()(GENERAL_NAMES* names) const noexcept { GENERAL_NAMES_free(names); }
};
struct PoliciesDeleter {
    void operator()(CERTIFICATEPOLICIES* policies) const noexcept {
        CERTIFICATEPOLICIES_free(policies);
    }
};

// The dotted text of an OID; empty when it does not fit (no OID read here is that long).
std::string oid_text(const ASN1_OBJECT* oid) {
    std::array<char, 128> buffer{};
    const int length = OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), oid, 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return {};
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// An otherName value: its bytes, and whether it was an OCTET STRING, whose text is in whatever
// character set its issuer chose (read as UTF-8 when it is that, else as Latin-1). The string
// types are read as UTF-8, which their 7-bit sets are part of.
struct OtherNameValue {
    std::string bytes;
    bool octets = false;
};

std::optional<OtherNameValue> other_name_value(const ASN1_TYPE* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    switch (value->type) {
        case V_ASN1_OCTET_STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_UTF8STRING:
        case V_ASN1_IA5STRING:
            break;
        default:
            return std::nullopt;
    }
    const ASN1_STRING* string = value->value.asn1_string;
    if (string == nullptr || string->length < 0 ||
        (string->length > 0 && string->data == nullptr)) {
        return std::nullopt;
    }
    OtherNameValue result;
    result.bytes.assign(reinterpret_cast<const char*>(string->data),
                        static_cast<std::size_t>(string->length));
    result.octets = value->type == V_ASN1_OCTET_STRING;
    return result;
}

// The part [from, from + width) of a value, or nullopt when the value ends before it does.
std::optional<std::string_view> slice(std::string_view value, std::size_t from, std::size_t width) {
    if (value.size() < from || value.size() - from < width) {
        return std::nullopt;
    }
    return value.substr(from, width);
}

bool all_zeros_or_blank(std::string_view field) {
    return std::all_of(field.begin(), field.end(),
                       [](char c) { return c == '0' || c == ' ' || c == '\0'; });
}

// A digit field: every position a digit, and not all of them zeros (zeros mean "not given").
std::optional<std::string> digits_field(std::optional<std::string_view> field) {
    if (!field || field->empty() || all_zeros_or_blank(*field)) {
        return std::nullopt;
    }
    if (!std::all_of(field->begin(), field->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::string(*field);
}

// ddmmaaaa with a day and month that exist in some year.
std::optional<std::string> date_field(std::optional<std::string_view> field) {
    std::optional<std::string> digits = digits_field(field);
    if (!digits) {
        return std::nullopt;
    }
    const int day = ((*digits)[0] - '0') * 10 + ((*digits)[1] - '0');
    const int month = ((*digits)[2] - '0') * 10 + ((*digits)[3] - '0');
    constexpr std::array<int, 12> longest_month{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 ||
        day > longest_month[static_cast<std::size_t>(month - 1)]) {
        return std::nullopt;
    }
    return digits;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

// A text field as UTF-8 without the blanks around it; nullopt when it is empty, all zeros, or
// holds control characters or bytes that are not text (a field is never shown half-read).
std::optional<std::string> text_field(std::optional<std::string_view> field, bool octets) {
    if (!field) {
        return std::nullopt;
    }
    std::string_view trimmed = *field;
    const auto blank = [](char c) { return c == ' ' || c == '\0'; };
    while (!trimmed.empty() && blank(trimmed.front())) {
        trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && blank(trimmed.back())) {
        trimmed.remove_suffix(1);
    }
    if (trimmed.empty() || all_zeros_or_blank(trimmed)) {
        return std::nullopt;
    }
    std::string text;
    if (is_valid_utf8(trimmed)) {
        text.assign(trimmed);
    } else if (octets) {
        text = latin1_to_utf8(trimmed);
    } else {
        return std::nullopt;
    }
    // C0 controls, DEL and the C1 controls (U+0080-U+009F, C2 80-C2 9F in UTF-8).
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 =
            byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) {
            return std::nullopt;
        }
    }
    return text;
}

// The data of a person (the holder's or the responsible person's), field by field at fixed
// positions; a value that ends early leaves the fields it does not reach absent.
struct PersonData {
    std::optional<std::string> birth_date;
    std::optional<std::string> cpf;
    std::optional<std::string> nis;
    std::optional<std::string> rg;
    std::optional<std::string> rg_issuer;
};

PersonData read_person_data(const OtherNameValue& value, bool issuer_is_rest) {
    const std::string_view bytes = value.bytes;
    PersonData data;
    std::size_t at = 0;
    data.birth_date = date_field(slice(bytes, at, BIRTH_DATE_WIDTH));
    at += BIRTH_DATE_WIDTH;
    data.cpf = digits_field(slice(bytes, at, CPF_WIDTH));
    at += CPF_WIDTH;
    data.nis = digits_field(slice(bytes, at, NIS_WIDTH));
    at += NIS_WIDTH;
    data.rg = text_field(slice(bytes, at, RG_WIDTH), value.octets);
    at += RG_WIDTH;
    if (issuer_is_rest) {
        data.rg_issuer =
            bytes.size() > at ? text_field(bytes.substr(at), value.octets) : std::nullopt;
    } else {
        data.rg_issuer = text_field(slice(bytes, at, HOLDER_RG_ISSUER_WIDTH), value.octets);
    }
    return data;
}

// The CNPJ's 14 digits; blanks after them are tolerated, anything else is not a CNPJ.
std::optional<std::string> read_cnpj(const OtherNameValue& value) {
    std::string_view bytes = value.bytes;
    while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\0')) {
        bytes.remove_suffix(1);
    }
    if (bytes.size() != CNPJ_WIDTH) {
        return std::nullopt;
    }
    return digits_field(bytes);
}

// "A1" to "A4" for a policy 2.16.76.1.2.<1-4>.<n>; other arcs (the S and T families among them)
// give no level.
std::optional<std::string> level_of_policy(std::string_view oid) {
    if (oid.substr(0, A_POLICY_ARC.size()) != A_POLICY_ARC) {
        return std::nullopt;
    }
    const std::string_view rest = oid.substr(A_POLICY_ARC.size());
    // One digit 1-4, a dot, and a policy number that is a non-empty arc of digits.
    if (rest.size() < 3 || rest[0] < '1' || rest[0] > '4' || rest[1] != '.') {
        return std::nullopt;
    }
    const std::string_view number = rest.substr(2);
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::string{'A', rest[0]};
}

void read_other_names(const X509* cert, IcpBrasilIdentity& identity) {
    std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) {
        return;
    }
    // The first entry of each type counts; a repeated one cannot say which of the two is meant.
    bool person_seen = false;
    bool responsible_seen = false;
    bool responsible_name_seen = false;
    bool cnpj_seen = false;
    bool company_name_seen = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name == nullptr || name->type != GEN_OTHERNAME || name->d.otherName == nullptr ||
            name->d.otherName->type_id == nullptr) {
            continue;
        }
        const std::string type = oid_text(name->d.otherName->type_id);
        const std::optional<OtherNameValue> value = other_name_value(name->d.otherName->value);
        if (!value) {
            continue;
        }
        if (type == PERSON_DATA_OID && !person_seen) {
            person_seen = true;
            PersonData data = read_person_data(*value, false);
            identity.birth_date = std::move(data.birth_date);
            identity.cpf = std::move(data.cpf);
            identity.nis = std::move(data.nis);
            identity.rg = std::move(data.rg);
            identity.rg_issuer = std::move(data.rg_issuer);
        } else if (type == RESPONSIBLE_DATA_OID && !responsible_seen) {
            responsible_seen = true;
            PersonData data = read_person_data(*value, true);
            identity.responsible_birth_date = std::move(data.birth_date);
            identity.responsible_cpf = std::move(data.cpf);
            identity.responsible_nis = std::move(data.nis);
            identity.responsible_rg = std::move(data.rg);
            identity.responsible_rg_issuer = std::move(data.rg_issuer);
        } else if (type == RESPONSIBLE_NAME_OID && !responsible_name_seen) {
            responsible_name_seen = true;
            identity.responsible_name = text_field(value->bytes, value->octets);
        } else if (type == CNPJ_OID && !cnpj_seen) {
            cnpj_seen = true;
            identity.cnpj = read_cnpj(*value);
        } else if (type == COMPANY_NAME_OID && !company_name_seen) {
            company_name_seen = true;
            identity.company_name = text_field(value->bytes, value->octets);
        }
    }
}

void read_level(const X509* cert, IcpBrasilIdentity& identity) {
    std::unique_ptr<CERTIFICATEPOLICIES, PoliciesDeleter> policies(
        static_cast<CERTIFICATEPOLICIES*>(
            X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr)));
    if (!policies) {
        return;
    }
    for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i) {
        const POLICYINFO* policy = sk_POLICYINFO_value(policies.get(), i);
        if (policy == nullptr || policy->policyid == nullptr) {
            continue;
        }
        if (std::optional<std::string> level = level_of_policy(oid_text(policy->policyid))) {
            identity.level = std::move(level);
            return;
        }
    }
}

}  // namespace

const char* icp_brasil_type_text(IcpBrasilType type) {
    switch (type) {
        case IcpBrasilType::e_cpf:
            return "e-CPF";
        case IcpBrasilType::e_cnpj:
            return "e-CNPJ";
        case IcpBrasilType::none:
            break;
    }
    return "";
}

bool IcpBrasilIdentity::empty() const {
    return *this == IcpBrasilIdentity{};
}

IcpBrasilIdentity read_icp_brasil_identity(const X509* cert) {
    if (cert == nullptr) {
        return {};
    }
    // A malformed extension leaves errors in OpenSSL's queue; they are this reader's, not the
    // caller's, and must not surface in the caller's next error text.
    ERR_set_mark();
    try {
        IcpBrasilIdentity identity;
        read_other_names(cert, identity);
        read_level(cert, identity);
        if (identity.cnpj) {
            identity.type = IcpBrasilType::e_cnpj;
            // A company's certificate has no holder of its own: person data beside a CNPJ is not
            // the holder's CPF a page may match against its logged-in user.
            identity.birth_date.reset();
            identity.cpf.reset();
            identity.nis.reset();
            identity.rg.reset();
            identity.rg_issuer.reset();
        } else if (identity.cpf) {
            identity.type = IcpBrasilType::e_cpf;
        }
        ERR_pop_to_mark();
        return identity;
    } catch (...) {
        // Only an allocation can fail here; a certificate then simply shows no identity.
        ERR_pop_to_mark();
        return {};
    }
}

}  // namespace quorvel
