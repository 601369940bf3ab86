#pragma once

// The words the window uses for a certificate, the same in the configuration tab, the status tab
// and the signature confirmation. Each view puts them after labels of its own width.

#include <QString>

class QLabel;

namespace quorvel {

struct CertificateInfo;

// The holder's common name, cleaned: it comes from the certificate, outside text.
QString certificate_holder(const CertificateInfo& info);
// The last day of validity in UTC, YYYY-MM-DD.
QString certificate_valid_until(const CertificateInfo& info);
// "✅ Válido" or "❌ Expirado".
QString certificate_validity_mark(const CertificateInfo& info);
// Sets the label to `prefix` followed by the validity mark, in the ok or the error tone.
void show_certificate_validity(QLabel* label, const QString& prefix, const CertificateInfo& info);

}  // namespace quorvel
