#pragma once

// The words the window uses for a certificate, the same in the configuration tab, the status tab
// and the signature confirmation. Each view puts them after labels of its own width.

#include <QString>

#include <string>

class QLabel;

namespace quorvel {

class CertificateCatalog;
struct CertificateEntry;
struct CertificateInfo;

// The holder's common name, cleaned: it comes from the certificate, outside text.
QString certificate_holder(const CertificateInfo& info);
// The last day of validity in UTC, YYYY-MM-DD.
QString certificate_valid_until(const CertificateInfo& info);
// "✅ Válido" or "❌ Expirado".
QString certificate_validity_mark(const CertificateInfo& info);
// Sets the label to `prefix` followed by the validity mark, in the ok or the error tone.
void show_certificate_validity(QLabel* label, const QString& prefix, const CertificateInfo& info);

// "000.000.000-00" and "00.000.000/0000-00"; digits of another length are shown as written.
QString format_cpf(const std::string& digits);
QString format_cnpj(const std::string& digits);
// A date of the certificate (YYYY-MM-DD…) as dd/mm/aaaa.
QString date_pt_br(const std::string& iso);

// The words for one certificate of the user's set. The holder is the company's name for an
// e-CNPJ, else the subject's common name without the CPF that ICP-Brasil appends to it.
QString entry_holder(const CertificateEntry& entry);
// "CPF 000.000.000-00", "CNPJ 00.000.000/0000-00", or an empty text.
QString entry_tax_id(const CertificateEntry& entry);
// "e-CPF", "e-CNPJ", or an empty text.
QString entry_kind(const CertificateEntry& entry);
// "A1" for a file, "A3" for a token.
QString entry_source(const CertificateEntry& entry);
// "Maria — CPF 000.000.000-00 — A1 — válido até 31/12/2027" (the CPF/CNPJ part only when
// there is one; "alterado" for a file changed on disk, "expirado" for an expired one).
QString entry_summary(const CertificateEntry& entry);
// The holder and, when there is one, the CPF/CNPJ in parentheses.
QString entry_holder_and_tax_id(const CertificateEntry& entry);
// entry_holder_and_tax_id of the set's default; empty when the set has none.
QString default_certificate_text(const CertificateCatalog& catalog);

}  // namespace quorvel
