/*
 * Maps each signature format to its API name and its Portuguese label, and maps a name back by
 * comparing it with what format_name returns, so both directions share one set of spellings.
 */
#include "core/signature_format.hpp"

namespace quorvel {

std::string_view format_name(SignatureFormat format) {
    switch (format) {
        case SignatureFormat::cades_detached:
            return "cades-detached";
        case SignatureFormat::pades:
            return "pades";
        case SignatureFormat::cades:
            break;
    }
    return "cades";
}

std::optional<SignatureFormat> format_from_name(std::string_view name) {
    // A new enumerator must join this list too, or its name comes back as nullopt.
    for (const SignatureFormat format :
         {SignatureFormat::cades, SignatureFormat::cades_detached, SignatureFormat::pades}) {
        if (name == format_name(format)) {
            return format;
        }
    }
    return std::nullopt;
}

std::string_view format_label(SignatureFormat format) {
    switch (format) {
        case SignatureFormat::cades_detached:
            return ".p7s separado do documento";
        case SignatureFormat::pades:
            return "PDF assinado (PAdES)";
        case SignatureFormat::cades:
            break;
    }
    return ".p7s";
}

}  // namespace quorvel
