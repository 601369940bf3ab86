// The base64 encoder of the sign answer: the AVX2 path against OpenSSL's encoder alone, over an
// envelope-sized buffer. The AVX2 path stays only while it is clearly faster.

#include "server/base64.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double best_ms(int rounds, const quorvel::Bytes& data, std::string& out,
               void (*encoder)(quorvel::ByteView, char*)) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        encoder(data, out.data());
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 38;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    quorvel::Bytes data(mib << 20);
    std::mt19937 rng(5);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::string out(quorvel::base64::encoded_size(data.size()), '\0');

    // Touch the output once so that page faults are not counted.
    quorvel::base64::encode_portable(data, out.data());
    const double portable = best_ms(rounds, data, out, &quorvel::base64::encode_portable);
    const double vector = best_ms(rounds, data, out, &quorvel::base64::encode_to);
    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("base64 encoding of %zu MiB, best of %d rounds\n", mib, rounds);
    std::printf("  OpenSSL EVP_EncodeBlock (baseline): %8.2f ms  %7.0f MB/s\n", portable,
                mb / portable * 1e3);
    std::printf("  encode_to (AVX2 where available)  : %8.2f ms  %7.0f MB/s\n", vector,
                mb / vector * 1e3);
    std::printf("  ratio encode_to/baseline          : %8.2f\n", vector / portable);
    return 0;
}
