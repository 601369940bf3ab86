// The real agent, headless (offscreen Qt platform, started as at login), each under a private
// HOME, in two configurations measured in the same run:
//   - baseline: one PKCS#12 file, the default, no driver named to the agent;
//   - large: that default beside 49 further files whose public parts are cached and a SoftHSMv2
//     driver named through the environment, its token holding two certificates.
// It prints:
//   1. start-up: from exec until the port answers GET /health, the median of several starts of
//      each, alternated;
//   2. idle cost: the CPU time (user + system) each agent uses while nothing is asked of it,
//      both running side by side over the same interval. The token watch loads each driver it
//      knows every second; drivers detected on this machine are watched in both.
// Before measuring, a first start of each is checked to list the certificates it should (1, and
// 52) to an origin allowed to list them. Each agent stops at its start-up password prompt (nobody
// types it); the service listens before the prompt opens, as it does for a person.
//
//   agent_start_bench [starts] [idle seconds]
//
// Target: start-up grows by at most 100 ms.

#include "bench_net.hpp"
#include "certificate_set_setup.hpp"

#include "pkcs11/pkcs11_drivers.hpp"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef QUORVEL_AGENT_PATH
#error "QUORVEL_AGENT_PATH must name the quorvel executable"
#endif

namespace {

using namespace quorvel;
using namespace quorvel::bench;
namespace fs = std::filesystem;

constexpr const char* ALLOWED = "https://app.example";

std::string toml_list(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i ? ", \"" : "\"") + values[i] + "\"";
    }
    return out + "]";
}

// A private HOME whose config.toml names the files and the port, with the files' cache beside.
struct Home {
    fs::path path;
    unsigned short port;
    std::string driver;  // named to the agent through the environment; empty: none

    Home(fs::path home, unsigned short p, const std::vector<std::string>& files, std::string drv)
        : path(std::move(home)), port(p), driver(std::move(drv)) {
        const fs::path folder = path / ".config" / "quorvel";
        fs::create_directories(folder);
        std::ofstream config(folder / "config.toml");
        config << "[cert]\ncert_type = \"a1\"\npfx_path = \"" << files.front() << "\"\n"
               << "\n[server]\nhost = \"127.0.0.1\"\nport = " << port << "\nallowed_origins = [\""
               << ALLOWED << "\"]\n";
        // The origin may list the whole set, so that the run can check what each agent holds.
        config << "\n[certificates]\na1_files = " << toml_list({files.begin() + 1, files.end()})
               << "\nlisting_origins = [\"" << ALLOWED << "\"]\n";
        config.close();
        fill_cache(folder / "certificates.json", files);
    }
};

std::string health_request() {
    return std::string("GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: ") + ALLOWED +
           "\r\n\r\n";
}

// How many certificates the agent lists to the allowed origin once its first token listing is
// done (the token is watched on a thread of its own, after the service listens).
std::size_t listed_count(unsigned short port, std::size_t expected) {
    const std::string request =
        std::string("GET /certificates HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: ") + ALLOWED +
        "\r\n\r\n";
    std::size_t listed = 0;
    for (int i = 0; i < 100 && listed != expected; ++i) {
        const std::string answer = round_trip(port, request);
        if (status_of(answer) != 200) throw std::runtime_error("GET /certificates failed");
        const auto json = boost::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
        listed = json.at("certificates").as_array().size();
        if (listed != expected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return listed;
}

bool answers(unsigned short port) {
    try {
        return status_of(round_trip(port, health_request())) == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// One run of the agent; the destructor ends it (SIGTERM, then waits for it).
class Agent {
public:
    explicit Agent(const Home& home) {
        if (answers(home.port)) {
            throw std::runtime_error("something already answers on the agent's port");
        }
        started_ = Clock::now();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::setenv("HOME", home.path.c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            for (std::string_view name : ENV_VARS) {
                ::unsetenv(std::string(name).c_str());
            }
            if (!home.driver.empty()) {
                ::setenv(std::string(ENV_VARS.front()).c_str(), home.driver.c_str(), 1);
            }
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                ::close(null);
            }
            ::execl(QUORVEL_AGENT_PATH, QUORVEL_AGENT_PATH, "--background",
                    static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        // Asked often, so that the figure is not rounded up to the polling step.
        while (!answers(home.port)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the agent ended before it listened");
            }
            if (Clock::now() - started_ > std::chrono::seconds(20)) {
                throw std::runtime_error("the agent did not answer /health");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        listening_after_ = Clock::now() - started_;
    }
    ~Agent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    Clock::duration listening_after() const { return listening_after_; }

    // User plus system CPU time of the process so far (all its threads), in seconds.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may hold spaces: the fields are counted after its closing parenthesis.
        const auto close = text.rfind(')');
        if (close == std::string::npos) throw std::runtime_error("cannot read the agent's stat");
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long long utime = 0;
        long long stime = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index == 14) utime = std::stoll(field);
            if (index == 15) stime = std::stoll(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = -1;
    Clock::time_point started_;
    Clock::duration listening_after_{};
};

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::atoi(argv[1]) : 9;
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    std::srand(static_cast<unsigned>(::getpid()));
    load_openssl_providers();

    test::SoftHsmToken token;  // sets SOFTHSM2_CONF, which the agents inherit
    fill_token(token);
    test::TempDir dir;
    fs::create_directories(dir / "files");
    const auto files = make_pkcs12_files(dir / "files", 50);
    const Home one(dir / "one", free_port(), {files.front()}, "");
    const Home many(dir / "many", free_port(), files, test::SoftHsmToken::MODULE);

    std::printf("drivers detected on this machine (watched by both):");
    const auto detected = detect_drivers();
    for (const KnownDriver& driver : detected) std::printf(" %s", driver.path.c_str());
    std::printf("%s\n", detected.empty() ? " none" : "");

    // A first start of each is not counted: it fills the page cache with the program's libraries.
    for (const Home* home : {&one, &many}) {
        Agent warm(*home);
        const std::size_t expected = home == &one ? 1 : files.size() + 2;
        const std::size_t listed = listed_count(home->port, expected);
        std::printf("  %s lists %zu certificates\n", home->path.filename().c_str(), listed);
        if (listed != expected)
            throw std::runtime_error("the agent does not hold the set it should");
    }
    std::vector<Clock::duration> one_start;
    std::vector<Clock::duration> many_start;
    for (int i = 0; i < starts; ++i) {
        // Alternating which goes first, so that neither always follows the other's shutdown.
        if (i % 2 == 0) {
            { one_start.push_back(Agent(one).listening_after()); }
            { many_start.push_back(Agent(many).listening_after()); }
        } else {
            { many_start.push_back(Agent(many).listening_after()); }
            { one_start.push_back(Agent(one).listening_after()); }
        }
    }
    const double base_ms = median_ms(one_start);
    const double large_ms = median_ms(many_start);
    std::printf("\nstart-up, exec until GET /health answers (median of %d starts each)\n", starts);
    std::printf("  %-44s %9.1f ms\n", "1 arquivo, no driver named (baseline)", base_ms);
    std::printf("  %-44s %9.1f ms\n", "50 arquivos + SoftHSM driver and token", large_ms);
    std::printf("  growth %.1f ms, ratio %.2f; target growth <= 100 ms: %s\n", large_ms - base_ms,
                large_ms / base_ms, large_ms - base_ms <= 100.0 ? "met" : "NOT met");

    // Both idle side by side; the first seconds (the set's first token listing, the prompt being
    // laid out) are left out.
    Agent idle_one(one);
    Agent idle_many(many);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double one_before = idle_one.cpu_seconds();
    const double many_before = idle_many.cpu_seconds();
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double one_cpu = idle_one.cpu_seconds() - one_before;
    const double many_cpu = idle_many.cpu_seconds() - many_before;
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    std::printf("\nidle agent, CPU time (user + system) over %.1f s of wall time\n", wall);
    std::printf("  %-44s %8.3f s (%.2f%% of one core)\n", "1 arquivo, no driver named (baseline)",
                one_cpu, 100.0 * one_cpu / wall);
    std::printf("  %-44s %8.3f s (%.2f%% of one core)\n", "50 arquivos + SoftHSM driver and token",
                many_cpu, 100.0 * many_cpu / wall);
    std::printf("  difference %.3f s, %.1f ms of CPU per second idle\n", many_cpu - one_cpu,
                1000.0 * (many_cpu - one_cpu) / wall);
    return 0;
}
