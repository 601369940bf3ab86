#pragma once

// The ICP-Brasil identity a certificate carries: the holder's CPF, the company's CNPJ and the
// person who answers for it, read from the subject alternative name's otherName entries, and the
// assurance level read from the certificate policy.

#include "core/bytes.hpp"

#include <openssl/x509.h>

#include <optional>
#include <string>

namespace quorvel {

// What kind of ICP-Brasil certificate it is: a person's (e-CPF), a company's (e-CNPJ), or
// neither (a certificate outside ICP-Brasil, or one whose data says neither).
enum class IcpBrasilType { none, e_cpf, e_cnpj };

// "e-CPF", "e-CNPJ"; an empty text for none.
const char* icp_brasil_type_text(IcpBrasilType type);

// The fields read; a field absent from the certificate, filled with zeros or unreadable is
// nullopt. Digits are kept as written (no punctuation added).
struct IcpBrasilIdentity {
    IcpBrasilType type = IcpBrasilType::none;
    // 2.16.76.1.3.1, the holder of an e-CPF (in an e-CNPJ these are absent).
    std::optional<std::string> birth_date;  // ddmmaaaa
    std::optional<std::string> cpf;         // 11 digits
    std::optional<std::string> nis;
    std::optional<std::string> rg;
    std::optional<std::string> rg_issuer;  // the issuing body and its UF, as written
    // 2.16.76.1.3.2: the name of the person responsible for the company.
    std::optional<std::string> responsible_name;
    // 2.16.76.1.3.3: 14 digits.
    std::optional<std::string> cnpj;
    // 2.16.76.1.3.4: the responsible person's data.
    std::optional<std::string> responsible_birth_date;
    std::optional<std::string> responsible_cpf;
    std::optional<std::string> responsible_nis;
    std::optional<std::string> responsible_rg;
    std::optional<std::string> responsible_rg_issuer;
    // 2.16.76.1.3.8: the company's name.
    std::optional<std::string> company_name;
    // "A1" to "A4", from the policy arcs 2.16.76.1.2.1-4.n; nullopt for any other policy.
    std::optional<std::string> level;

    // Whether anything at all was read (a certificate outside ICP-Brasil has nothing).
    bool empty() const;
    bool operator==(const IcpBrasilIdentity&) const = default;
};

// Reads the identity of `cert`. Never throws: encodings that cannot be read give absent fields.
IcpBrasilIdentity read_icp_brasil_identity(const X509* cert);

}  // namespace quorvel
