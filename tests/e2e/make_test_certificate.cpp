// Writes what the end-to-end tests need: a PKCS#12 file protected by a password and a PEM bundle
// of the CA certificates that issued it, for the command-line verifiers.
//
// Usage: make_test_certificate <output folder> <password> <common name>

#include "support/test_pki.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: make_test_certificate <output folder> <password> <common name>\n",
                   stderr);
        return 2;
    }
    try {
        using namespace quorvel::test;
        const std::filesystem::path out = argv[1];
        const TestPki pki(KeyType::P256);
        const Issued entity = pki.issue(KeyType::Rsa2048, CertOptions::with_cn(argv[3]));
        write_pkcs12(out / "certificado.p12", entity, pki, P12Options{std::string(argv[2])});
        write_certs_pem(out / "ca.pem", {pki.root().cert.get(), pki.intermediate().cert.get()});
        write_cert_pem(out / "signer.pem", entity.cert.get());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_test_certificate: %s\n", e.what());
        return 1;
    }
    return 0;
}
