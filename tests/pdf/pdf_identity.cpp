#include "pdf_identity.hpp"

#include "crypto/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include <atomic>

namespace quorvel::test {

namespace {

// An otherName of the subject alternative names, its value an OCTET STRING.
void add_other_name(GENERAL_NAMES* names, const char* oid, const std::string& value) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_STRING* string = ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    ASN1_STRING_set(string, value.data(), static_cast<int>(value.size()));
    ASN1_TYPE* type = ASN1_TYPE_new();
    ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, string);
    GENERAL_NAME_set0_othername(name, OBJ_txt2obj(oid, 1), type);
    sk_GENERAL_NAME_push(names, name);
}

}  // namespace

std::shared_ptr<TestSigner> pdf_signer(KeyType key, Holder holder) {
    const TestPki& pki = TestPki::shared();
    const std::string cn =
        holder == Holder::e_cnpj ? "EMPRESA EXEMPLO LTDA:12345678000195" : "Maria da Silva";
    CertOptions options = CertOptions::with_cn(cn);
    // Verifiers that keep the certificates they have seen (NSS) find a signer by issuer and
    // serial: every signer of a run has its own serial.
    static std::atomic<unsigned> next_serial{0x1000};
    const unsigned serial = next_serial++;
    options.serial = {static_cast<std::uint8_t>(serial >> 8), static_cast<std::uint8_t>(serial)};
    Issued issued = pki.issue(key, options);
    if (holder != Holder::plain) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        // Birth date, CPF, NIS, RG and its issuer, as issuers write them.
        const std::string person =
            std::string("15031975") + "12345678909" + "12081234567" + "000001234567890" + "SSP SP";
        if (holder == Holder::e_cpf) {
            add_other_name(names, "2.16.76.1.3.1", person);
        } else {
            add_other_name(names, "2.16.76.1.3.4", person);
            add_other_name(names, "2.16.76.1.3.2", "JOAO RESPONSAVEL");
            add_other_name(names, "2.16.76.1.3.3", "12345678000195");
        }
        EXPECT_EQ(X509_add1_ext_i2d(issued.cert.get(), NID_subject_alt_name, names, 0,
                                    X509V3_ADD_REPLACE),
                  1);
        GENERAL_NAMES_free(names);
        EXPECT_GT(X509_sign(issued.cert.get(), pki.intermediate().key.get(), EVP_sha256()), 0);
        issued.cert = parse_der_certificate(cert_to_der(issued.cert.get()));
    }
    return std::make_shared<TestSigner>(std::move(issued), pki.chain());
}

}  // namespace quorvel::test
