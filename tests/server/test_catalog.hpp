#pragma once

// A set of certificates for the service's tests: entries made from real signers (or described
// by hand), every call recorded, and what signer_for hands over changeable by the test.

#include "crypto/signer.hpp"
#include "state/certificate_catalog.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::test {

// The entry of the certificate a signer holds: its id, its description and its DER.
CertificateEntry entry_of(const X509* cert, CertificateKind source, bool is_default = false);

class TestCatalog final : public CertificateCatalog {
public:
    // Adds an entry; with a signer, signer_for(entry.id) hands it over.
    void add(CertificateEntry entry, std::shared_ptr<Signer> signer = nullptr);
    // Takes an entry out of the set (as a token pulled out).
    void remove(const std::string& id);

    std::vector<CertificateEntry> entries() const override;
    std::optional<CertificateEntry> find(std::string_view id) const override;
    UnlockResult unlock(std::string_view id, const SharedSecret& secret, bool remember) override;
    std::shared_ptr<Signer> signer_for(std::string_view id) override;
    void release_after_signature(std::string_view id) override;
    CertificateEntry add_file(const std::string& path, const SharedSecret& password) override;
    bool remove_file(std::string_view id) override;
    bool make_default(std::string_view id) override;
    std::uint64_t generation() const override;

    // Run by signer_for before it answers (to throw, or to change the set meanwhile).
    std::function<void(const std::string& id)> on_signer_for;

    // The calls made, in order, as "find <id>", "entries", "signer_for <id>", "release <id>".
    std::vector<std::string> calls() const;
    // The calls of one kind ("signer_for", "release", ...), with their ids.
    std::vector<std::string> calls_of(std::string_view kind) const;
    void clear_calls();

private:
    void record(std::string call) const;

    mutable std::mutex mutex_;
    std::vector<CertificateEntry> entries_;
    std::map<std::string, std::shared_ptr<Signer>, std::less<>> signers_;
    mutable std::vector<std::string> calls_;
    std::uint64_t generation_ = 0;
};

}  // namespace quorvel::test
