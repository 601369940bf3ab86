// Writes what the end-to-end tests need: a PKCS#12 file protected by a password and a PEM bundle
// of the CA certificates that issued it, for the command-line verifiers.
//
// Usage: make_test_certificate <output folder> <password> <common name>
//                              [<file name> [<CPF> [<certificate cache>]]]
//
// With a file name other than certificado.p12, the signer's certificate and the CA bundle are
// named after it (<stem>.pem, <stem>-ca.pem) so that several can be made in one folder. A CPF
// other than "-" gives the certificate the ICP-Brasil person otherName and an A1 policy, as an
// e-CPF carries them. A certificate cache path records the file's public part there, as the
// agent does when a person adds the file with its password, so that it is listed at start-up.

#include "crypto/certificate.hpp"
#include "signing/certificate_cache.hpp"
#include "support/test_pki.hpp"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

using namespace quorvel;
using namespace quorvel::test;

// The ICP-Brasil person data: birth date, CPF, NIS, RG, RG issuer and UF, as an issuer writes it.
void add_e_cpf_fields(X509* cert, const std::string& cpf, const TestPki& pki) {
    if (cpf.size() != 11) {
        throw std::runtime_error("a CPF has 11 digits");
    }
    const std::string data = "15031975" + cpf + "12081234567" + "000001234567890" + "SSP SP";
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
    ASN1_TYPE* type = ASN1_TYPE_new();
    ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, value);
    GENERAL_NAME_set0_othername(name, OBJ_txt2obj("2.16.76.1.3.1", 1), type);
    sk_GENERAL_NAME_push(names, name);
    const int san = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_REPLACE);
    GENERAL_NAMES_free(names);

    CERTIFICATEPOLICIES* policies = sk_POLICYINFO_new_null();
    POLICYINFO* policy = POLICYINFO_new();
    ASN1_OBJECT_free(policy->policyid);
    policy->policyid = OBJ_txt2obj("2.16.76.1.2.1.1", 1);
    sk_POLICYINFO_push(policies, policy);
    const int policy_added =
        X509_add1_ext_i2d(cert, NID_certificate_policies, policies, 0, X509V3_ADD_REPLACE);
    CERTIFICATEPOLICIES_free(policies);

    // The extensions change what was signed: the intermediate signs the certificate again.
    if (san != 1 || policy_added != 1 ||
        X509_sign(cert, pki.intermediate().key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("could not add the ICP-Brasil fields");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 7) {
        std::fputs(
            "usage: make_test_certificate <output folder> <password> <common name> "
            "[<file name> [<CPF> [<certificate cache>]]]\n",
            stderr);
        return 2;
    }
    try {
        const std::filesystem::path out = argv[1];
        const std::string file_name = argc > 4 ? argv[4] : "certificado.p12";
        const std::string cpf = argc > 5 ? argv[5] : "-";
        const bool named = file_name != "certificado.p12";
        const std::string stem = std::filesystem::path(file_name).stem().string();

        const TestPki pki(KeyType::P256);
        const Issued entity = pki.issue(KeyType::Rsa2048, CertOptions::with_cn(argv[3]));
        if (cpf != "-") {
            add_e_cpf_fields(entity.cert.get(), cpf, pki);
        }
        const std::filesystem::path file = out / file_name;
        write_pkcs12(file, entity, pki, P12Options{std::string(argv[2])});
        write_certs_pem(out / (named ? stem + "-ca.pem" : std::string("ca.pem")),
                        {pki.root().cert.get(), pki.intermediate().cert.get()});
        write_cert_pem(out / (named ? stem + ".pem" : std::string("signer.pem")),
                       entity.cert.get());

        if (argc > 6) {
            const std::filesystem::path cache_path = argv[6];
            const auto stamp = stamp_file(file);
            if (!stamp) {
                throw std::runtime_error("could not read the file just written");
            }
            CertificateCache cache = read_certificate_cache(cache_path);
            cache.insert_or_assign(file.string(),
                                   CachedFile{*stamp,
                                              entity.cert_der(),
                                              {cert_to_der(pki.intermediate().cert.get()),
                                               cert_to_der(pki.root().cert.get())}});
            std::filesystem::create_directories(cache_path.parent_path());
            write_certificate_cache(cache_path, cache);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_test_certificate: %s\n", e.what());
        return 1;
    }
    return 0;
}
