/*
 * Turns certificate data into the Portuguese words shown to the user. The functions for a whole
 * entry build on each other: the summary joins holder, CPF/CNPJ, source and validity, and those
 * parts rely on the digit and date formatters. Values that do not fit the expected shape are shown
 * cleaned but otherwise as written, and a missing CPF/CNPJ gives an empty text that callers test
 * before adding separators. Nothing here keeps state.
 */
#include "gui/certificate_text.hpp"

#include "core/text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/icp_brasil.hpp"
#include "gui/gui_support.hpp"
#include "state/certificate_catalog.hpp"

#include <QLabel>

#include <algorithm>
#include <cctype>

namespace quorvel {

QString certificate_holder(const CertificateInfo& info) {
    return qstr(clean_text(info.subject_cn));
}

QString certificate_valid_until(const CertificateInfo& info) {
    // Keeps only the date part, so "2027-12-31T23:59:59Z" gives "2027-12-31"; a shorter text comes
    // back whole.
    return qstr(info.valid_to.substr(0, 10));
}

QString certificate_validity_mark(const CertificateInfo& info) {
    return info.is_expired ? QStringLiteral("❌ Expirado") : QStringLiteral("✅ Válido");
}

void show_certificate_validity(QLabel* label, const QString& prefix, const CertificateInfo& info) {
    label->setText(prefix + certificate_validity_mark(info));
    set_text_tone(label, info.is_expired ? TextTone::error : TextTone::ok);
}

namespace {

// True for an empty text as well, so callers check the length themselves. The unsigned char
// matters because isdigit is undefined for negative values, which UTF-8 bytes can be as plain
// char.
bool all_digits(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Groups `digits` by `pattern`, where each '#' takes the next digit.
QString punctuate(const std::string& digits, const char* pattern, std::size_t length) {
    // `length` must equal the number of '#' in `pattern`: this check is what keeps digits[next++]
    // in range below. "12345678901" with the CPF pattern gives "123.456.789-01".
    if (digits.size() != length || !all_digits(digits)) {
        return qstr(clean_text(digits));
    }
    std::string out;
    std::size_t next = 0;
    for (const char* p = pattern; *p != '\0'; ++p) {
        out += *p == '#' ? digits[next++] : *p;
    }
    return qstr(out);
}

}  // namespace

QString format_cpf(const std::string& digits) {
    return punctuate(digits, "###.###.###-##", 11);
}

QString format_cnpj(const std::string& digits) {
    return punctuate(digits, "##.###.###/####-##", 14);
}

QString date_pt_br(const std::string& iso) {
    // The size test comes first, so that indexes 4 and 7 exist. "2027-12-31" becomes "31/12/2027".
    if (iso.size() < 10 || iso[4] != '-' || iso[7] != '-') {
        return qstr(clean_text(iso));
    }
    return qstr(iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4));
}

QString entry_holder(const CertificateEntry& entry) {
    if (entry.identity.type == IcpBrasilType::e_cnpj && entry.identity.company_name) {
        return qstr(clean_text(*entry.identity.company_name));
    }
    std::string name = clean_text(entry.info.subject_cn);
    // ICP-Brasil names a person "NAME:CPF"; the CPF is shown on its own.
    const auto colon = name.rfind(':');
    // Only a non-empty, all-digit tail after the last colon is cut: "MARIA:12345678901" gives
    // "MARIA", while "MARIA:" and "ACME: Filial" stay whole.
    if (colon != std::string::npos && colon + 1 < name.size() &&
        all_digits(name.substr(colon + 1))) {
        name.erase(colon);
    }
    return qstr(name);
}

QString entry_tax_id(const CertificateEntry& entry) {
    const IcpBrasilIdentity& id = entry.identity;
    // An e-CNPJ can carry a CPF too, so the company's number is tried first; for the other types
    // the CPF wins and the CNPJ is the fallback.
    if (id.type == IcpBrasilType::e_cnpj && id.cnpj) {
        return QStringLiteral("CNPJ ") + format_cnpj(*id.cnpj);
    }
    if (id.cpf) {
        return QStringLiteral("CPF ") + format_cpf(*id.cpf);
    }
    if (id.cnpj) {
        return QStringLiteral("CNPJ ") + format_cnpj(*id.cnpj);
    }
    return {};
}

QString entry_kind(const CertificateEntry& entry) {
    return QString::fromUtf8(icp_brasil_type_text(entry.identity.type));
}

QString entry_source(const CertificateEntry& entry) {
    return entry.source == CertificateKind::token ? QStringLiteral("A3") : QStringLiteral("A1");
}

QString entry_summary(const CertificateEntry& entry) {
    QStringList parts{entry_holder(entry)};
    const QString tax_id = entry_tax_id(entry);
    if (!tax_id.isEmpty()) {
        parts.append(tax_id);
    }
    parts.append(entry_source(entry));
    // A changed file is reported before its validity, so an entry both changed and expired reads
    // "alterado" with no date.
    if (entry.access == CertificateAccess::changed) {
        parts.append(QStringLiteral("alterado"));
    } else if (entry.info.is_expired) {
        parts.append(QStringLiteral("expirado em ") + date_pt_br(entry.info.valid_to));
    } else {
        parts.append(QStringLiteral("válido até ") + date_pt_br(entry.info.valid_to));
    }
    return parts.join(QStringLiteral(" — "));
}

QString entry_holder_and_tax_id(const CertificateEntry& entry) {
    const QString tax_id = entry_tax_id(entry);
    return tax_id.isEmpty() ? entry_holder(entry)
                            : QStringLiteral("%1 (%2)").arg(entry_holder(entry), tax_id);
}

QString default_certificate_text(const CertificateCatalog& catalog) {
    for (const CertificateEntry& entry : catalog.entries()) {
        if (entry.is_default) {
            return entry_holder_and_tax_id(entry);
        }
    }
    return {};
}

}  // namespace quorvel
