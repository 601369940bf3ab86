#pragma once

// A set of certificates for the window's tests: entries made by hand (ICP-Brasil identity
// included), real keys behind them so that what is signed can be verified, and a record of every
// call the window makes.

#include "state/certificate_catalog.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::test {

// What one certificate of the fake set is made of.
struct FakeCertificate {
    std::string holder;  // the subject's common name
    CertificateKind source = CertificateKind::pkcs12_file;
    CertificateAccess access = CertificateAccess::open;
    IcpBrasilIdentity identity;
    bool is_default = false;
    bool expired = false;
    // The password or PIN that opens it (for needs_password / needs_pin).
    std::string secret;
};

struct UnlockCall {
    std::string id;
    std::string secret;
    bool remember = false;
};

// An e-CPF identity with this CPF; an e-CNPJ one with this CNPJ and company name.
IcpBrasilIdentity e_cpf(const std::string& cpf);
IcpBrasilIdentity e_cnpj(const std::string& cnpj, const std::string& company);

class FakeCatalog final : public CertificateCatalog {
public:
    // Adds a certificate (a fresh key and certificate from the test PKI) and returns its id.
    std::string put(const FakeCertificate& certificate);
    // Takes the certificate out, as a token pulled out would, and moves the generation on.
    void pull(const std::string& id);
    // What add_file adds next (nothing set: add_file fails as with a wrong password).
    void next_file(const FakeCertificate& certificate) { next_file_ = certificate; }
    // The certificate of this id, for verifying what it signed.
    X509* certificate(const std::string& id) const;

    std::vector<CertificateEntry> entries() const override;
    std::optional<CertificateEntry> find(std::string_view id) const override;
    UnlockResult unlock(std::string_view id, const SharedSecret& secret, bool remember) override;
    std::shared_ptr<Signer> signer_for(std::string_view id) override;
    void release_after_signature(std::string_view id) override;
    CertificateEntry add_file(const std::string& path, const SharedSecret& password) override;
    bool remove_file(std::string_view id) override;
    bool make_default(std::string_view id) override;
    std::uint64_t generation() const override { return generation_.load(); }

    // The calls made, in order.
    std::vector<UnlockCall> unlocks() const;
    std::vector<std::string> releases() const;
    std::vector<std::string> signers_asked() const;
    std::vector<std::pair<std::string, std::string>> files_added() const;  // path, password
    std::vector<std::string> removed() const;
    std::vector<std::string> defaults_made() const;

    static constexpr const char* WRONG_SECRET = "Senha incorreta.";

private:
    struct Held {
        CertificateEntry entry;
        std::shared_ptr<TestSigner> signer;
        std::string secret;
        // The handle unlock was given, kept as the real set keeps it: a PKCS#12 signer reads
        // its password again when it signs, so a window that wipes the buffer after the check
        // breaks the signature.
        SharedSecret given;
        bool remembered = false;
    };
    std::string put_locked(const FakeCertificate& certificate);

    mutable std::mutex mutex_;
    std::vector<Held> held_;
    std::atomic<std::uint64_t> generation_{1};
    std::optional<FakeCertificate> next_file_;
    std::vector<UnlockCall> unlocks_;
    std::vector<std::string> releases_;
    std::vector<std::string> signers_asked_;
    std::vector<std::pair<std::string, std::string>> files_added_;
    std::vector<std::string> removed_;
    std::vector<std::string> defaults_made_;
};

}  // namespace quorvel::test
