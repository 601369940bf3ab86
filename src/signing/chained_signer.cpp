/*
 * Climbs from a certificate towards its root through a pool, adding one issuer per pass until the
 * certificate is self-signed, no issuer is found or the limit is reached.
 */
#include "signing/chained_signer.hpp"

#include <openssl/x509v3.h>

namespace quorvel {

std::vector<X509Ptr> issuer_chain(const X509* cert, const std::vector<X509Ptr>& pool) {
    // Ends the climb even when certificates in the pool have issued each other in a circle.
    constexpr std::size_t MAX_LINKS = 10;
    std::vector<X509Ptr> chain;
    const X509* current = cert;
    while (current && chain.size() < MAX_LINKS) {
        // A self-signed certificate ends the chain (its issuer is itself).
        if (X509_check_issued(const_cast<X509*>(current), const_cast<X509*>(current)) ==
            X509_V_OK) {
            break;
        }
        const X509* next = nullptr;
        for (const X509Ptr& candidate : pool) {
            if (X509_check_issued(candidate.get(), const_cast<X509*>(current)) == X509_V_OK &&
                X509_cmp(candidate.get(), current) != 0) {
                next = candidate.get();
                break;
            }
        }
        if (!next) {
            break;
        }
        // The starting certificate is left out, so a self-signed one gives an empty chain.
        chain.push_back(share(const_cast<X509*>(next)));
        current = next;
    }
    return chain;
}

}  // namespace quorvel
