#pragma once

#include <optional>
#include <string_view>

namespace quorvel {

// What a signature produces: the document wrapped in an attached .p7s (the default), a .p7s
// kept beside the document, or the PDF itself carrying its signature.
enum class SignatureFormat { cades, cades_detached, pades };

// The format's name in the API: "cades", "cades-detached", "pades".
std::string_view format_name(SignatureFormat format);
// The format a request names; nullopt for any other text.
std::optional<SignatureFormat> format_from_name(std::string_view name);
// What the person is shown: ".p7s", ".p7s separado do documento", "PDF assinado (PAdES)".
std::string_view format_label(SignatureFormat format);

}  // namespace quorvel
