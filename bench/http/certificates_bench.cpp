// GET /certificates through the HTTP service, one connection per request, for an origin allowed
// to list the whole set: 50 cached PKCS#12 files and a SoftHSMv2 token with two certificates,
// against the same service with one cached file, both running in this process and measured in
// alternating rounds of the same run.
//
//   certificates_bench [requests per set]
//
// Target: p95 under 20 ms with the large set.

#include "bench_net.hpp"
#include "certificate_set_setup.hpp"

#include "server/server.hpp"
#include "signing/signer_service.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace quorvel;
using namespace quorvel::bench;

constexpr const char* ORIGIN = "https://bench.example";

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

// One agent's set and HTTP service, on its own loopback port.
class Service {
public:
    Service(const std::vector<std::string>& files, const std::filesystem::path& cache,
            std::vector<std::string> drivers)
        : signers_(state_) {
        configure_files(state_, files);
        state_.server.allowed_origins = merge_allowed_origins({ORIGIN});
        allow_certificate_listing(state_, ORIGIN);
        set_ = signers_.start_certificate_set(set_options(cache, std::move(drivers)));
        if (!set_->wait_ready(std::chrono::seconds(30))) {
            throw std::runtime_error("the set never became ready");
        }
        std::promise<unsigned short> listening;
        thread_ = std::thread([this, &listening] {
            run_server("127.0.0.1", 0, state_, stop_, std::chrono::system_clock::now(), {},
                       [&](unsigned short port) { listening.set_value(port); });
        });
        port_ = listening.get_future().get();
    }
    ~Service() {
        stop_ = true;
        thread_.join();
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    unsigned short port() const { return port_; }
    std::size_t set_size() const { return set_->entries().size(); }

private:
    AgentState state_;
    SignerService signers_;
    std::shared_ptr<CertificateSet> set_;
    StopFlag stop_{false};
    std::thread thread_;
    unsigned short port_ = 0;
};

const std::string REQUEST =
    std::string("GET /certificates HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: ") + ORIGIN + "\r\n\r\n";

// The number of certificates one answer lists; throws unless it is a full listing.
std::size_t listed_count(const std::string& answer) {
    if (status_of(answer) != 200) {
        throw std::runtime_error("GET /certificates did not answer 200");
    }
    const auto body = answer.find("\r\n\r\n");
    const auto json = boost::json::parse(answer.substr(body + 4)).as_object();
    if (!json.at("certificates_allowed").as_bool()) {
        throw std::runtime_error("the origin was not allowed to list the set");
    }
    return json.at("certificates").as_array().size();
}

// Milliseconds per request, `count` sequential requests each on a new connection.
void measure(const Service& service, int count, std::size_t expected_size,
             std::vector<double>& samples) {
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const std::string answer = round_trip(service.port(), REQUEST, expected_size);
        samples.push_back(ms(Clock::now() - start));
        if (status_of(answer) != 200) {
            throw std::runtime_error("unexpected answer during the run");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 3000;
    load_openssl_providers();

    test::SoftHsmToken token;
    fill_token(token);
    test::TempDir dir;
    const auto files = make_pkcs12_files(dir.path(), 50);
    const std::vector<std::string> one_file{files.front()};
    fill_cache(dir / "one.json", one_file);
    fill_cache(dir / "many.json", files);

    const Service one(one_file, dir / "one.json", {});
    const Service many(files, dir / "many.json", {test::SoftHsmToken::MODULE});

    const std::string one_sample = round_trip(one.port(), REQUEST);
    const std::string many_sample = round_trip(many.port(), REQUEST);
    const std::size_t one_listed = listed_count(one_sample);
    const std::size_t many_listed = listed_count(many_sample);
    if (many_listed != many.set_size() || many_listed < 52) {
        throw std::runtime_error("the large set's answer does not list every certificate");
    }

    // Warm up, then alternate rounds so that both sets meet the same machine state.
    std::vector<double> warm;
    measure(one, 100, one_sample.size(), warm);
    measure(many, 100, many_sample.size(), warm);
    std::vector<double> one_ms;
    std::vector<double> many_ms;
    constexpr int ROUNDS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        measure(one, count / ROUNDS, one_sample.size(), one_ms);
        measure(many, count / ROUNDS, many_sample.size(), many_ms);
    }

    std::printf(
        "GET /certificates, origin allowed to list, one connection per request, %zu requests "
        "each\n",
        one_ms.size());
    std::printf("  %-34s %8s %10s %9s %9s %9s\n", "", "listed", "bytes", "p50 ms", "p95 ms",
                "p99 ms");
    const auto row = [](const char* name, std::size_t listed, std::size_t bytes,
                        const std::vector<double>& samples) {
        std::printf("  %-34s %8zu %10zu %9.3f %9.3f %9.3f\n", name, listed, bytes,
                    percentile(samples, 0.50), percentile(samples, 0.95),
                    percentile(samples, 0.99));
    };
    row("1 arquivo (baseline)", one_listed, one_sample.size(), one_ms);
    row("50 arquivos + token SoftHSM", many_listed, many_sample.size(), many_ms);
    const double p95 = percentile(many_ms, 0.95);
    std::printf("  ratio large/baseline: p50 %.2f, p95 %.2f, p99 %.2f\n",
                percentile(many_ms, 0.50) / percentile(one_ms, 0.50),
                p95 / percentile(one_ms, 0.95),
                percentile(many_ms, 0.99) / percentile(one_ms, 0.99));
    std::printf("  target p95 < 20 ms with the large set: %s (%.3f ms)\n",
                p95 < 20.0 ? "met" : "NOT met", p95);
    return 0;
}
