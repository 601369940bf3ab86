// The check every signature passes before its envelope leaves (signature_verifies with the
// certificate's public key) against the signature itself, made in the same run with the same key
// in memory: what the check adds to each signature, before the key is even read from its file.
//
//   signature_check_bench [rounds]   (2000)

#include "crypto/signer.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// Median of `rounds` runs, in microseconds.
double median_us(int rounds, const std::function<void(int)>& run) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run(i);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
    return times[static_cast<std::size_t>(rounds / 2)];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 2000);
    int failures = 0;
    std::printf("signature check vs the signature itself, median of %d, microseconds\n", rounds);
    for (const test::KeyType type : {test::KeyType::Rsa2048, test::KeyType::P256}) {
        const test::Issued identity = test::TestPki::shared().issue(type);
        Bytes digest(32);
        const double sign = median_us(rounds, [&](int i) {
            digest[0] = static_cast<std::uint8_t>(i);
            failures += test::reference_sign(identity.key.get(), digest).empty() ? 1 : 0;
        });
        const Bytes signature = test::reference_sign(identity.key.get(), digest);
        const double check = median_us(rounds, [&](int) {
            failures += signature_verifies(identity.cert.get(), digest, signature) ? 0 : 1;
        });
        std::printf("  %-9s  sign %8.1f   check %8.1f   check/sign %.2f\n",
                    test::key_type_label(type).c_str(), sign, check, check / sign);
    }
    if (failures != 0) {
        std::fprintf(stderr, "%d signatures or checks failed\n", failures);
        return 1;
    }
    return 0;
}
