#include "server/certificate_entries.hpp"

#include "crypto/certificate.hpp"
#include "crypto/icp_brasil.hpp"
#include "crypto/openssl_util.hpp"

#include <charconv>
#include <string_view>

namespace quorvel {
namespace {

namespace bj = boost::json;

// A number of exactly `digits` decimal digits at `at` in `text`.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t digits) {
    if (text.size() < at + digits) {
        return std::nullopt;
    }
    int value = 0;
    const char* first = text.data() + at;
    const auto [end, error] = std::from_chars(first, first + digits, value);
    if (error != std::errc() || end != first + digits) {
        return std::nullopt;
    }
    return value;
}

// "YYYY-MM-DDTHH:MM:SS" at the start of the text describe_certificate writes (a fraction of a
// second and the "+00:00" may follow; the fraction is dropped, as the loaders drop it).
std::optional<std::chrono::sys_seconds> parse_utc_text(std::string_view text) {
    using namespace std::chrono;
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto y = digits_at(text, 0, 4);
    const auto mo = digits_at(text, 5, 2);
    const auto d = digits_at(text, 8, 2);
    const auto h = digits_at(text, 11, 2);
    const auto mi = digits_at(text, 14, 2);
    const auto s = digits_at(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) {
        return std::nullopt;
    }
    const year_month_day day{year{*y}, month{static_cast<unsigned>(*mo)},
                             std::chrono::day{static_cast<unsigned>(*d)}};
    if (!day.ok()) {
        return std::nullopt;
    }
    return sys_days{day} + hours{*h} + minutes{*mi} + seconds{*s};
}

bj::value text_or_null(const std::optional<std::string>& text) {
    return text ? bj::value(*text) : bj::value(nullptr);
}

// The identity as pages see it: what identifies the holder and the company, never the personal
// data that does not (birth dates, NIS, RG).
bj::value identity_json(const IcpBrasilIdentity& identity) {
    if (identity.empty()) {
        return nullptr;
    }
    bj::object out;
    const std::string_view type = icp_brasil_type_text(identity.type);
    out["type"] = type.empty() ? bj::value(nullptr) : bj::value(type);
    // The holder's CPF belongs to an e-CPF; an e-CNPJ names its responsible person's apart.
    out["cpf"] =
        identity.type == IcpBrasilType::e_cpf ? text_or_null(identity.cpf) : bj::value(nullptr);
    out["cnpj"] = text_or_null(identity.cnpj);
    out["company_name"] = text_or_null(identity.company_name);
    out["responsible_name"] = text_or_null(identity.responsible_name);
    out["responsible_cpf"] = text_or_null(identity.responsible_cpf);
    out["level"] = text_or_null(identity.level);
    return out;
}

}  // namespace

std::optional<std::chrono::sys_seconds> certificate_end(const CertificateEntry& entry) {
    if (auto end = parse_utc_text(entry.info.valid_to)) {
        return end;
    }
    if (!entry.der) {
        return std::nullopt;
    }
    try {
        const X509Ptr cert = parse_der_certificate(*entry.der);
        return std::chrono::floor<std::chrono::seconds>(
            asn1_time_to_utc(X509_get0_notAfter(cert.get())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool entry_expired(const CertificateEntry& entry, std::chrono::system_clock::time_point now) {
    const auto end = certificate_end(entry);
    // A validity that cannot be read now was read when the certificate was: that verdict stands.
    return end ? now > *end : entry.info.is_expired;
}

std::vector<CertificateEntry> signing_choices(const std::vector<CertificateEntry>& entries,
                                              std::chrono::system_clock::time_point now) {
    std::vector<CertificateEntry> choices;
    for (const CertificateEntry& entry : entries) {
        if (entry.access != CertificateAccess::changed && !entry_expired(entry, now)) {
            choices.push_back(entry);
        }
    }
    return choices;
}

bj::object certificate_entry_json(const CertificateEntry& entry,
                                  std::chrono::system_clock::time_point now) {
    bj::object out;
    out["id"] = entry.id;
    out["serial"] = entry.info.serial_hex;
    out["subject_cn"] = entry.info.subject_cn;
    out["issuer_cn"] = entry.info.issuer_cn;
    out["valid_from"] = entry.info.valid_from;
    out["valid_to"] = entry.info.valid_to;
    out["is_expired"] = entry_expired(entry, now);
    out["key_algorithm"] = entry.info.key_algorithm;
    out["source"] = certificate_kind_text(entry.source);
    out["is_default"] = entry.is_default;
    out["icp_brasil"] = identity_json(entry.identity);
    return out;
}

}  // namespace quorvel
