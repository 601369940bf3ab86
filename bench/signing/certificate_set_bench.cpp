// The set of certificates with 50 cached PKCS#12 files and a SoftHSMv2 token holding two
// certificates, against a set of one cached file, measured in the same run:
//   - start-up: constructing the signing service and starting its set, until it returns (what
//     holds up listening) and until the first token listing is done (the set fully listable);
//   - entries(): what GET /certificates reads, per call (p50, p95);
//   - a CAdES signature with a file chosen and opened through the set against one with the
//     default's active signer (same key type, same document).
//
//   certificate_set_bench [start-up runs] [listing calls] [signatures]

#include "crypto/cades_sign.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"
#include "support/softhsm_fixture.hpp"
#include "support/test_pki.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr const char* PASSWORD = "senha-de-bancada";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

// One configuration of the set: its files (the first is the default) and its drivers.
struct Setup {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> drivers;
    std::filesystem::path cache;
};

CertificateSetOptions options_for(const Setup& setup) {
    CertificateSetOptions options;
    options.cache_file = setup.cache;
    options.drivers = [drivers = setup.drivers](const std::string&) { return drivers; };
    options.save = [](const Settings&) {};
    return options;
}

void configure(AgentState& state, const Setup& setup) {
    state.cert.pfx_path = setup.files.front();
    state.certificates.a1_files.assign(setup.files.begin() + 1, setup.files.end());
}

// Fills the cache as the window's "Adicionar arquivo…" does.
void fill_cache(const Setup& setup) {
    AgentState state;
    configure(state, setup);
    CertificateSet set(state, options_for(setup));
    for (const std::string& file : setup.files) {
        set.add_file(file, SharedSecret(PASSWORD));
    }
}

struct StartUp {
    double returned_ms = 0;  // p50 until start_certificate_set returned
    double ready_ms = 0;     // p50 until the first token listing was done
    std::size_t entries = 0;
};

StartUp measure_start_up(const Setup& setup, int runs) {
    std::vector<double> returned;
    std::vector<double> ready;
    std::size_t entries = 0;
    for (int i = 0; i < runs; ++i) {
        AgentState state;
        configure(state, setup);
        const auto start = Clock::now();
        SignerService service(state);
        const auto set = service.start_certificate_set(options_for(setup));
        returned.push_back(ms_since(start));
        if (!set->wait_ready(std::chrono::seconds(30))) {
            throw std::runtime_error("the set never became ready");
        }
        ready.push_back(ms_since(start));
        entries = set->entries().size();
    }
    return {percentile(returned, 0.5), percentile(ready, 0.5), entries};
}

std::pair<double, double> measure_listing(const Setup& setup, int calls) {
    AgentState state;
    configure(state, setup);
    SignerService service(state);
    const auto set = service.start_certificate_set(options_for(setup));
    set->wait_ready(std::chrono::seconds(30));
    std::vector<double> samples;
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        const auto listed = set->entries();
        samples.push_back(ms_since(start));
        if (listed.empty()) {
            throw std::runtime_error("empty listing");
        }
    }
    return {percentile(samples, 0.5), percentile(samples, 0.95)};
}

// Milliseconds per signature of each way, measured in alternating rounds so that a drift of the
// machine's speed during the run weighs on both alike.
std::pair<double, double> per_signature_ms(int count,
                                           const std::function<std::shared_ptr<Signer>()>& first,
                                           const std::function<void()>& after_first,
                                           const std::function<std::shared_ptr<Signer>()>& second,
                                           const std::function<void()>& after_second) {
    const std::string document(64 * 1024, 'q');
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
    const auto once = [&bytes](const auto& choose, const auto& after) {
        const auto start = Clock::now();
        sign_bytes_cades_attached(bytes, choose());
        after();
        return ms_since(start);
    };
    once(first, after_first);
    once(second, after_second);
    double first_total = 0;
    double second_total = 0;
    for (int i = 0; i < count; ++i) {
        first_total += once(first, after_first);
        second_total += once(second, after_second);
    }
    return {first_total / count, second_total / count};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int signatures = argc > 3 ? std::atoi(argv[3]) : 300;
    load_openssl_providers();

    test::SoftHsmToken token;
    const auto& pki = test::TestPki::shared();
    token.import(pki.issue(test::KeyType::P256, test::CertOptions::with_cn("Token Ana")), "01");
    token.import(pki.issue(test::KeyType::Rsa2048, test::CertOptions::with_cn("Token Bia")), "02");

    test::TempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 50; ++i) {
        const auto pair =
            pki.issue_with_key(test::generate_key(test::KeyType::P256),
                               test::CertOptions::with_cn("Cliente " + std::to_string(i)));
        const auto path = dir / ("cliente-" + std::to_string(i) + ".p12");
        test::write_pkcs12(path, pair, pki, test::P12Options{std::string(PASSWORD)});
        files.push_back(path.string());
    }
    const Setup one{"1 arquivo", {files.front()}, {}, dir / "one.json"};
    const Setup many{"50 arquivos + token", files, {test::SoftHsmToken::MODULE}, dir / "many.json"};
    fill_cache(one);
    fill_cache(many);

    std::printf("start-up (p50 of %d runs)         returned ms   listable ms   entries\n", runs);
    const StartUp base = measure_start_up(one, runs);
    const StartUp big = measure_start_up(many, runs);
    for (const auto& [setup, figures] : {std::pair{&one, base}, std::pair{&many, big}}) {
        std::printf("  %-30s %11.2f %13.2f %9zu\n", setup->name, figures.returned_ms,
                    figures.ready_ms, figures.entries);
    }
    std::printf("  growth: %.2f ms until it returns, %.2f ms until listable\n",
                big.returned_ms - base.returned_ms, big.ready_ms - base.ready_ms);

    std::printf("\nentries() per call (%d calls)        p50 ms      p95 ms\n", calls);
    const auto [one_p50, one_p95] = measure_listing(one, calls);
    const auto [many_p50, many_p95] = measure_listing(many, calls);
    std::printf("  %-30s %9.4f %11.4f\n", one.name, one_p50, one_p95);
    std::printf("  %-30s %9.4f %11.4f\n", many.name, many_p50, many_p95);

    // The default opened as at start-up, and another file of the same key type chosen in the
    // dialog: unlocked once, remembered, released after every signature as the service does.
    AgentState state;
    configure(state, many);
    SignerService service(state);
    const auto set = service.start_certificate_set(options_for(many));
    state.set_active_signer(std::make_shared<Pkcs12Signer>(files.front(), SharedSecret(PASSWORD)));
    set->configured_changed();
    const auto listed = set->entries();
    const std::string default_id = listed.front().id;
    const std::string chosen_id = listed[1].id;
    if (!set->unlock(chosen_id, SharedSecret(PASSWORD), true).ok) {
        std::fprintf(stderr, "unlock failed\n");
        return 1;
    }
    const auto [with_default, with_chosen] = per_signature_ms(
        signatures, [&] { return set->signer_for(default_id); },
        [&] { set->release_after_signature(default_id); },
        [&] { return set->signer_for(chosen_id); },
        [&] { set->release_after_signature(chosen_id); });
    std::printf("\nCAdES signature, 64 KiB, P-256 (%d each)   ms per signature\n", signatures);
    std::printf("  %-30s %9.3f\n", "default (active signer)", with_default);
    std::printf("  %-30s %9.3f\n", "chosen in the set", with_chosen);
    std::printf("  ratio chosen/default: %.3f\n", with_chosen / with_default);
    return 0;
}
