// Token signatures per second on SoftHSMv2 through A3Pkcs11Signer, for RSA-2048 and P-256, against
// two baselines measured in the same run:
//   - a raw C_SignInit + C_Sign loop on one logged-in session, straight on the driver's function
//     table (the floor: what the token itself costs);
//   - `pkcs11-tool --sign`, one process per signature (process start, module load, login and
//     signature each time: what a signer that does not keep its session open would pay).
//
//   token_bench [signatures] [pkcs11-tool runs]

#include "crypto/signer.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "support/softhsm_fixture.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

const std::string MODULE = test::SoftHsmToken::MODULE;
const std::string PIN = test::SoftHsmToken::PIN;

// Seconds per iteration of `body`, run `count` times after one warm-up call.
double per_call(int count, const std::function<void()>& body) {
    body();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        body();
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / count;
}

Bytes digest_for(int i) {
    Bytes digest(32);
    for (std::size_t j = 0; j < digest.size(); ++j) {
        digest[j] = static_cast<std::uint8_t>(i * 31 + static_cast<int>(j));
    }
    return digest;
}

// The raw baseline: one session, one login, then only C_SignInit + C_Sign per signature, with a
// buffer large enough that no length query is needed.
double raw_loop(int count, CK_MECHANISM_TYPE mechanism, const Bytes& data) {
    pkcs11::Module module(MODULE);
    CK_FUNCTION_LIST* f = module.functions();
    const CK_SLOT_ID slot = module.slot_list(true).front();
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        throw std::runtime_error("raw: C_OpenSession");
    }
    std::string pin = PIN;
    if (f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) !=
        CKR_OK) {
        throw std::runtime_error("raw: C_Login");
    }
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    f->C_FindObjectsInit(session, tmpl, 1);
    f->C_FindObjects(session, &key, 1, &found);
    f->C_FindObjectsFinal(session);
    if (found != 1) {
        throw std::runtime_error("raw: no private key");
    }
    Bytes input = data;
    Bytes out(1024);
    const double seconds = per_call(count, [&] {
        CK_MECHANISM mech{mechanism, nullptr, 0};
        CK_ULONG len = out.size();
        if (f->C_SignInit(session, &mech, key) != CKR_OK ||
            f->C_Sign(session, input.data(), input.size(), out.data(), &len) != CKR_OK) {
            throw std::runtime_error("raw: C_Sign");
        }
    });
    f->C_Logout(session);
    f->C_CloseSession(session);
    return seconds;
}

double signer_loop(int count) {
    A3Pkcs11Signer signer(MODULE, PIN);
    int i = 0;
    const double seconds = per_call(count, [&] { signer.sign(digest_for(++i)); });
    signer.close();
    return seconds;
}

double pkcs11_tool_loop(int count, const test::SoftHsmToken& token, const char* mechanism,
                        const Bytes& data) {
    const std::filesystem::path input = token.dir() / "bench-input.bin";
    const std::filesystem::path output = token.dir() / "bench-output.bin";
    test::write_file(input, data);
    const std::string command = "pkcs11-tool --module " + MODULE + " --login --pin " + PIN +
                                " --sign --mechanism " + mechanism + " --id 01 --input-file " +
                                test::shell_quote(input.string()) + " --output-file " +
                                test::shell_quote(output.string()) + " >/dev/null 2>&1";
    return per_call(count, [&] {
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("pkcs11-tool --sign failed: " + command);
        }
    });
}

void run(test::KeyType type, int count, int tool_runs) {
    test::SoftHsmToken token;
    token.import(test::TestPki::shared().issue_with_key(test::generate_key(type),
                                                        test::CertOptions::with_cn("Bench")),
                 "01");
    const bool rsa = type == test::KeyType::Rsa2048;
    const Bytes digest = digest_for(0);
    const Bytes data = rsa ? sha256_digestinfo(digest) : digest;
    const CK_MECHANISM_TYPE mechanism = rsa ? CKM_RSA_PKCS : CKM_ECDSA;

    const double raw = raw_loop(count, mechanism, data);
    const double ours = signer_loop(count);
    const double tool = pkcs11_tool_loop(tool_runs, token, rsa ? "RSA-PKCS" : "ECDSA", data);

    std::printf("%s (SoftHSMv2)\n", test::key_type_label(type).c_str());
    std::printf("  raw C_SignInit+C_Sign loop : %9.1f us/signature  %8.0f signatures/s  (%d)\n",
                raw * 1e6, 1 / raw, count);
    std::printf("  A3Pkcs11Signer::sign       : %9.1f us/signature  %8.0f signatures/s  (%d)\n",
                ours * 1e6, 1 / ours, count);
    std::printf("  pkcs11-tool --sign         : %9.1f us/signature  %8.0f signatures/s  (%d)\n",
                tool * 1e6, 1 / tool, tool_runs);
    std::printf("  signer / raw loop          : %9.2f x the time\n", ours / raw);
    std::printf("  pkcs11-tool / signer       : %9.1f x the time\n\n", tool / ours);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 500;
    const int tool_runs = argc > 2 ? std::atoi(argv[2]) : 20;
    if (count <= 0 || tool_runs <= 0) {
        std::fprintf(stderr, "usage: token_bench [signatures] [pkcs11-tool runs]\n");
        return 2;
    }
    try {
        run(test::KeyType::Rsa2048, count, tool_runs);
        run(test::KeyType::P256, count, tool_runs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "token_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
