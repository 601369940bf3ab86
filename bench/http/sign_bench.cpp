// POST /sign through the real service (a separate quorvel_bench_server process, auto-approving
// confirmer, A1 signer) against a baseline measured in the same run: in-process PKCS12_parse +
// CMS_sign + i2d per signature, for the same PKCS#12 file and document. The file is read each
// time on both sides, as the A1 signer does; the signer then decrypts only the key (it read the
// certificates when it loaded the file), where PKCS12_parse decrypts the certificates too.
//
//   sign_bench [small_rounds] [large_rounds]   (40 and 5)
//
// Targets: 1 KiB document, median latency <= 1.1x the baseline (RSA-2048 and P-256);
// 37.5 MiB document, median round trip of 5 <= 0.9x the baseline, and the server's peak memory
// growth (VmHWM) <= 2x the request body; a 50 MiB body whose "document_name" is one huge JSON
// array, peak growth <= 2x the body too.

#include "bench_net.hpp"

#include "crypto/openssl_util.hpp"
#include "server/base64.hpp"
#include "support/test_pki.hpp"

#include <openssl/cms.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef QUORVEL_BENCH_SERVER_PATH
#error "QUORVEL_BENCH_SERVER_PATH must name the quorvel_bench_server executable"
#endif

namespace {

using namespace quorvel;
using namespace quorvel::bench;
using namespace quorvel::test;

constexpr const char* PASSWORD = "senha-de-teste";
constexpr const char* ORIGIN = "chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfap";
constexpr std::size_t LARGE_DOCUMENT = 39321600 - 60;  // 37.5 MiB, less room for the JSON around it

using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo_free>>;

Bytes baseline_sign(const std::filesystem::path& p12_path, ByteView document) {
    const Bytes file = read_file(p12_path);
    const unsigned char* cursor = file.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (!p12 || PKCS12_parse(p12.get(), PASSWORD, &key, &cert, &ca) != 1) {
        throw std::runtime_error("baseline: PKCS12_parse failed");
    }
    EvpPkeyPtr key_owner(key);
    X509Ptr cert_owner(cert);
    X509StackPtr ca_owner(ca);
    BioPtr data(BIO_new_mem_buf(document.data(), static_cast<int>(document.size())));
    CmsPtr cms(CMS_sign(cert, key, ca, data.get(), CMS_BINARY));
    if (!cms) throw std::runtime_error("baseline: CMS_sign failed");
    const int len = i2d_CMS_ContentInfo(cms.get(), nullptr);
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_CMS_ContentInfo(cms.get(), &p);
    return out;
}

std::string sign_request(ByteView document) {
    std::string body = "{\"document_name\": \"bench.bin\", \"document_bytes\": \"";
    base64::append(body, document);
    body += "\"}";
    std::string request =
        std::string("POST /sign HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: ") + ORIGIN +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    request += body;
    return request;
}

Bytes document_of(std::size_t size) {
    Bytes doc(size);
    std::uint32_t x = 0x12345678;
    for (auto& b : doc) {
        x = x * 1664525 + 1013904223;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return doc;
}

Clock::duration time_baseline(const std::filesystem::path& p12, ByteView document) {
    const auto start = Clock::now();
    const Bytes envelope = baseline_sign(p12, document);
    const auto took = Clock::now() - start;
    if (envelope.size() < document.size()) throw std::runtime_error("baseline envelope too small");
    return took;
}

Clock::duration time_service(unsigned short port, const std::string& request) {
    // The answer carries the envelope (a little more than the document) in base64.
    const std::size_t expected = request.size() + 64 * 1024;
    const auto start = Clock::now();
    const std::string response = round_trip(port, request, expected);
    const auto took = Clock::now() - start;
    if (status_of(response) != 200) {
        throw std::runtime_error("the service answered: " + response.substr(0, 300));
    }
    return took;
}

std::vector<std::string> server_argv(const std::filesystem::path& p12) {
    return {
        QUORVEL_BENCH_SERVER_PATH, "--pfx", p12.string(), "--password", PASSWORD, "--port", "0"};
}

}  // namespace

int run(int argc, char** argv) {
    const int small_rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    const int large_rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const TestPki pki(KeyType::P256);
    TempDir dir;

    std::printf("POST /sign over loopback HTTP vs in-process PKCS12_parse + CMS_sign + i2d\n\n");
    const Bytes small = document_of(1024);
    const std::string small_request = sign_request(small);
    std::filesystem::path rsa_p12;
    for (const KeyType type : {KeyType::Rsa2048, KeyType::P256}) {
        const auto p12 = dir / (key_type_test_name(type) + ".p12");
        write_pkcs12(p12, pki.issue(type), pki);
        if (type == KeyType::Rsa2048) rsa_p12 = p12;
        ChildServer server(server_argv(p12));
        for (int i = 0; i < 3; ++i) {
            time_baseline(p12, small);
            time_service(server.port(), small_request);
        }
        std::vector<Clock::duration> base;
        std::vector<Clock::duration> service;
        for (int i = 0; i < small_rounds; ++i) {  // interleaved, so both see the same machine state
            base.push_back(time_baseline(p12, small));
            service.push_back(time_service(server.port(), small_request));
        }
        const double b = median_ms(base);
        const double s = median_ms(service);
        std::printf("1 KiB document, %s, %d signatures each (median latency)\n",
                    key_type_label(type).c_str(), small_rounds);
        std::printf(
            "  baseline   : %8.3f ms\n  /sign      : %8.3f ms\n  ratio      : %8.2f  (target <= "
            "1.10)\n\n",
            b, s, s / b);
    }

    const Bytes large = document_of(LARGE_DOCUMENT);
    const std::string large_request = sign_request(large);
    const std::size_t body_size = large_request.size() - large_request.find("\r\n\r\n") - 4;
    if (body_size > 52428800)
        throw std::logic_error("the large request does not fit the body limit");
    ChildServer server(server_argv(rsa_p12));
    time_service(server.port(), small_request);  // warm: code paths and allocator, small sizes only
    const long long rss_before = server.peak_rss();
    std::vector<Clock::duration> base;
    std::vector<Clock::duration> service;
    for (int i = 0; i < large_rounds; ++i) {
        base.push_back(time_baseline(rsa_p12, large));
        service.push_back(time_service(server.port(), large_request));
    }
    const long long rss_after = server.peak_rss();
    const double b = median_ms(base);
    const double s = median_ms(service);
    const double growth = static_cast<double>(rss_after - rss_before);
    std::printf(
        "%.1f MiB document (%zu-byte request body), RSA-2048, %d signatures each (median)\n",
        LARGE_DOCUMENT / 1048576.0, body_size, large_rounds);
    std::printf(
        "  baseline   : %8.1f ms\n  /sign      : %8.1f ms  (round trip: upload, sign, download; "
        "first, cold: %.1f ms)\n",
        b, s, ms(service.front()));
    std::printf("  ratio      : %8.2f  (target <= 0.90)\n", s / b);
    std::printf(
        "  server peak RSS (VmHWM): %.1f MiB before, %.1f MiB after; growth %.1f MiB = %.2fx the "
        "request body (target <= 2.00)\n",
        rss_before / 1048576.0, rss_after / 1048576.0, growth / 1048576.0, growth / body_size);

    // A body of the largest size made of one "document_name" array: the name is kept to its
    // first KiB whatever the value, and no document comes.
    std::string name_body = "{\"document_name\": [";
    while (name_body.size() < 52428800 - 64) name_body += "1.5e300, \"ab\", [true, null], ";
    name_body += "0]}";
    const std::string name_request =
        std::string("POST /sign HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: ") + ORIGIN +
        "\r\nContent-Length: " + std::to_string(name_body.size()) + "\r\n\r\n" + name_body;
    ChildServer name_server(server_argv(rsa_p12));
    const long long name_before = name_server.peak_rss();
    const int name_status = status_of(round_trip(name_server.port(), name_request));
    const double name_growth = static_cast<double>(name_server.peak_rss() - name_before);
    std::printf(
        "\n%zu-byte body whose \"document_name\" is one JSON array: answered %d\n"
        "  server peak RSS growth %.1f MiB = %.2fx the request body (target <= 2.00)\n",
        name_body.size(), name_status, name_growth / 1048576.0, name_growth / name_body.size());
    return 0;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sign_bench: %s\n", e.what());
        return 1;
    }
}
