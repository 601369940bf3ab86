// Attached signing of a large document (37.5 MiB by default, the size of the largest request body)
// against two baselines measured in the same run: the irreducible work (one SHA-256 pass over the
// document plus one copy of it) and OpenSSL's own CMS_sign of the same document and key.
//
//   cades_bench [size_in_MiB] [rounds]

#include "crypto/cades_sign.hpp"
#include "crypto/openssl_util.hpp"
#include "crypto/signer.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <openssl/cms.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// Best of `rounds` runs, in milliseconds.
double best_ms(int rounds, const std::function<void()>& run) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run();
        best =
            std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const double mib = argc > 1 ? std::atof(argv[1]) : 37.5;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    Bytes document(static_cast<std::size_t>(mib * 1024 * 1024));
    for (std::size_t i = 0; i < document.size(); ++i) {
        document[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    }
    // A P-256 key with its certificate, held in memory.
    const test::Issued identity = test::TestPki::shared().issue(test::KeyType::P256);
    const auto signer = std::make_shared<test::TestSigner>(identity.copy());

    std::size_t sink = 0;
    const double baseline = best_ms(rounds, [&] {
        const Bytes digest = sha256(document);
        const Bytes copy(document.begin(), document.end());
        sink += digest[0] + copy[copy.size() / 2];
    });

    std::size_t envelope_size = 0;
    const double ours = best_ms(rounds, [&] {
        const auto [envelope, instant] = sign_bytes_cades_attached(document, signer);
        envelope_size = envelope.size();
    });

    const double openssl_cms = best_ms(rounds, [&] {
        BioPtr in(BIO_new_mem_buf(document.data(), static_cast<int>(document.size())));
        CMS_ContentInfo* cms = CMS_sign(identity.cert.get(), identity.key.get(), nullptr, in.get(),
                                        CMS_BINARY | CMS_NOSMIMECAP);
        BioPtr out(BIO_new(BIO_s_mem()));
        i2d_CMS_bio(out.get(), cms);
        sink += static_cast<std::size_t>(BIO_pending(out.get()));
        CMS_ContentInfo_free(cms);
    });

    std::printf("document: %.1f MiB, envelope: %zu bytes, best of %d rounds\n", mib, envelope_size,
                rounds);
    std::printf("baseline (SHA-256 + one copy):  %8.1f ms\n", baseline);
    std::printf("sign_bytes_cades_attached:      %8.1f ms  (%.2fx baseline)\n", ours,
                ours / baseline);
    std::printf("OpenSSL CMS_sign + i2d:         %8.1f ms  (%.2fx baseline)\n", openssl_cms,
                openssl_cms / baseline);
    return sink == 42 ? 1 : 0;
}
