#include "gui/certificate_text.hpp"

#include "core/text.hpp"
#include "crypto/certificate.hpp"
#include "gui/gui_support.hpp"

#include <QLabel>

namespace quorvel {

QString certificate_holder(const CertificateInfo& info) {
    return qstr(clean_text(info.subject_cn));
}

QString certificate_valid_until(const CertificateInfo& info) {
    return qstr(info.valid_to.substr(0, 10));
}

QString certificate_validity_mark(const CertificateInfo& info) {
    return info.is_expired ? QStringLiteral("❌ Expirado") : QStringLiteral("✅ Válido");
}

void show_certificate_validity(QLabel* label, const QString& prefix, const CertificateInfo& info) {
    label->setText(prefix + certificate_validity_mark(info));
    set_text_tone(label, info.is_expired ? TextTone::error : TextTone::ok);
}

}  // namespace quorvel
