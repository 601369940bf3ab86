// The signature history's cost, each figure beside a baseline of the same run:
//
// 1. What recording a request adds to its answer: the same 1 KiB POST /sign (RSA-2048 PKCS#12,
//    auto-approving confirmer) to quorvel_bench_server processes, one keeping a history and two
//    without (the second against the first shows the machine's noise), in turn, with
//    SignatureHistory::append alone timed in this process beside them (the entry the service
//    writes for that request, fdatasync included).
// 2. Reading a large history as the window does: the first page newest first
//    (read_newest_first()->next(500)) beside reading every entry, with the files' pages dropped
//    from the page cache first and then warm.
// 3. With the window's model built in: the time until the history's model holds its first rows
//    (offscreen Qt), every row fetched as a person scrolling to the end would, a common and a
//    rare search through the whole history, and the longest the event loop went without turning
//    meanwhile beside the same loop left idle.
//
//   history_bench [sign_rounds] [entries] [folder]   (200, 100000, /var/tmp)
//
// The files live in a new folder under `folder`, removed at the end: fdatasync costs what the
// file system makes it cost, so that folder should be on the file system of the user's data
// folder, not a tmpfs. The large history of step 2 is written at start in the store's line format
// with the store's rotation limits (one append per entry would wait for the disk 100 000 times);
// its newest entry goes through SignatureHistory::append.

#include "bench_net.hpp"
#include "synthetic_history.hpp"

#include "core/hex.hpp"
#include "crypto/openssl_util.hpp"
#include "server/base64.hpp"
#include "state/signature_history.hpp"
#include "support/test_pki.hpp"

#if defined(QUORVEL_BENCH_HISTORY_MODEL)
#include "gui/history_model.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTableView>
#include <QTimer>
#endif

#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef QUORVEL_BENCH_SERVER_PATH
#error "QUORVEL_BENCH_SERVER_PATH must name the quorvel_bench_server executable"
#endif

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;
using namespace quorvel::test;

constexpr const char* PASSWORD = "senha-de-teste";
// An origin the service allows without configuration.
constexpr const char* ORIGIN = "chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfap";
constexpr const char* DOCUMENT_NAME = "peticao-inicial.bin";
constexpr std::size_t FIRST_PAGE = 500;

// Latencies of one series.
struct Series {
    std::vector<Clock::duration> samples;

    double percentile_ms(double p) const {
        std::vector<Clock::duration> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
        return ms(sorted[at]);
    }
    double median() const { return percentile_ms(0.5); }
    double p95() const { return percentile_ms(0.95); }
};

// A new folder under `parent` that the destructor removes with its contents.
class WorkFolder {
public:
    explicit WorkFolder(const fs::path& parent) {
        std::string pattern = (parent / "quorvel-history-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp under " + parent.string() + ": " +
                                     std::strerror(errno));
        }
        path_ = pattern;
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The file system's type, told by the magic number `stat -f` reads too.
std::string file_system_type(const fs::path& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return std::string("unknown: ") + std::strerror(errno);
    struct Known {
        unsigned long magic;
        const char* name;
    };
    static constexpr std::array<Known, 9> KNOWN{{{0xEF53, "ext2/ext3/ext4"},
                                                 {0x58465342, "xfs"},
                                                 {0x9123683E, "btrfs"},
                                                 {0x01021994, "tmpfs"},
                                                 {0x794C7630, "overlayfs"},
                                                 {0x2FC12FC1, "zfs"},
                                                 {0xF2F52010, "f2fs"},
                                                 {0x6969, "nfs"},
                                                 {0x65735546, "fuse"}}};
    const auto magic = static_cast<unsigned long>(info.f_type);
    for (const Known& known : KNOWN) {
        if (known.magic == magic) return known.name;
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", magic);
    return text;
}

Bytes document_of(std::size_t size) {
    Bytes doc(size);
    std::uint32_t x = 0x2468ace0;
    for (auto& b : doc) {
        x = x * 1664525 + 1013904223;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return doc;
}

std::string sign_request(ByteView document) {
    std::string body =
        std::string("{\"document_name\": \"") + DOCUMENT_NAME + "\", \"document_bytes\": \"";
    base64::append(body, document);
    body += "\"}";
    std::string request =
        std::string("POST /sign HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: ") + ORIGIN +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    request += body;
    return request;
}

Clock::duration time_sign(unsigned short port, const std::string& request) {
    const auto start = Clock::now();
    const std::string response = round_trip(port, request, 64 * 1024);
    const auto took = Clock::now() - start;
    if (status_of(response) != 200) {
        throw std::runtime_error("the service answered: " + response.substr(0, 300));
    }
    return took;
}

// Every entry of a history, newest first, read in pages of FIRST_PAGE.
std::vector<HistoryEntry> read_all(const SignatureHistory& history) {
    std::vector<HistoryEntry> all;
    const auto reader = history.read_newest_first();
    while (!reader->at_end()) {
        std::vector<HistoryEntry> page = reader->next(FIRST_PAGE);
        if (page.empty()) break;
        all.insert(all.end(), std::make_move_iterator(page.begin()),
                   std::make_move_iterator(page.end()));
    }
    return all;
}

// --- 1. What an entry adds to an answer ---------------------------------------------------------

void bench_answer(const fs::path& folder, int rounds) {
    const TestPki pki(KeyType::P256);
    const auto p12 = folder / "rsa2048.p12";
    CertOptions holder;
    holder.subject = {{"O", "ICP-Brasil"}, {"CN", "MARIA DA SILVA:12345678909"}};
    write_pkcs12(p12, pki.issue(KeyType::Rsa2048, holder), pki);

    const fs::path recorded_file = folder / "service" / "historico.jsonl";
    const std::vector<std::string> plain_argv = {
        QUORVEL_BENCH_SERVER_PATH, "--pfx", p12.string(), "--password", PASSWORD, "--port", "0"};
    std::vector<std::string> recorded_argv = plain_argv;
    recorded_argv.insert(recorded_argv.end(), {"--history", recorded_file.string()});
    ChildServer plain(plain_argv);
    ChildServer recorded(recorded_argv);
    // A second server without a history: how far two identical ones differ here (A/A).
    ChildServer plain_again(plain_argv);

    const Bytes document = document_of(1024);
    const std::string request = sign_request(document);
    SignatureHistory alone(folder / "alone" / "historico.jsonl");
    HistoryEntry entry;
    entry.request_id = "0b6f1c2e-5d4a-4f8e-9a3b-7c2d1e0f9a8b";
    entry.origin = ORIGIN;
    entry.document = DOCUMENT_NAME;
    entry.size = document.size();
    entry.sha256 = to_hex(sha256(document));
    entry.certificate =
        HistoryCertificate{std::string(64, 'a'), "MARIA DA SILVA", "12345678909", ""};
    entry.outcome = HistoryOutcome::signed_ok;
    auto append_alone = [&] {
        entry.time = std::chrono::time_point_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now());
        const auto start = Clock::now();
        if (!alone.append(entry)) throw std::runtime_error("append failed");
        return Clock::now() - start;
    };

    constexpr int WARM = 5;
    for (int i = 0; i < WARM; ++i) {
        time_sign(plain.port(), request);
        time_sign(recorded.port(), request);
        time_sign(plain_again.port(), request);
        append_alone();
    }
    // The four in a turning order, so that none always follows the same one.
    Series without, with, again, append;
    for (int i = 0; i < rounds; ++i) {
        for (int step = 0; step < 4; ++step) {
            switch ((i + step) % 4) {
                case 0:
                    without.samples.push_back(time_sign(plain.port(), request));
                    break;
                case 1:
                    with.samples.push_back(time_sign(recorded.port(), request));
                    break;
                case 2:
                    again.samples.push_back(time_sign(plain_again.port(), request));
                    break;
                default:
                    append.samples.push_back(append_alone());
                    break;
            }
        }
    }

    // The service must have recorded every request it answered, as signed.
    const SignatureHistory written(recorded_file);
    const std::vector<HistoryEntry> entries = read_all(written);
    const auto expected = static_cast<std::size_t>(rounds + WARM);
    for (const HistoryEntry& e : entries) {
        if (e.outcome != HistoryOutcome::signed_ok || e.sha256 != entry.sha256) {
            throw std::runtime_error("the service recorded an entry other than the one signed");
        }
    }
    if (entries.size() != expected) {
        throw std::runtime_error("the service recorded " + std::to_string(entries.size()) +
                                 " entries for " + std::to_string(expected) + " signatures");
    }

    std::printf(
        "1. POST /sign, 1 KiB document, RSA-2048 PKCS#12, auto-approved; %d requests each, in "
        "turn\n",
        rounds);
    std::printf("                              median        p95\n");
    std::printf("  without history (baseline) %8.3f ms %8.3f ms\n", without.median(),
                without.p95());
    std::printf("  with history               %8.3f ms %8.3f ms\n", with.median(), with.p95());
    std::printf("  without, second server     %8.3f ms %8.3f ms\n", again.median(), again.p95());
    std::printf("  append alone (in-process)  %8.3f ms %8.3f ms\n", append.median(), append.p95());
    std::printf("  ratio with / without       %8.2f    %8.2f\n", with.median() / without.median(),
                with.p95() / without.p95());
    std::printf("  ratio A/A (second/first)   %8.2f    %8.2f   (the noise of this machine)\n",
                again.median() / without.median(), again.p95() / without.p95());
    std::printf("  added to the answer        %8.3f ms %8.3f ms\n",
                with.median() - without.median(), with.p95() - without.p95());
    std::printf("  (%zu entries read back from the service's history, all \"signed\")\n\n",
                entries.size());
}

// --- 2. Reading a large history -----------------------------------------------------------------

Clock::duration time_first_page(const SignatureHistory& history) {
    const auto start = Clock::now();
    const std::vector<HistoryEntry> page = history.read_newest_first()->next(FIRST_PAGE);
    const auto took = Clock::now() - start;
    if (page.size() != FIRST_PAGE) throw std::runtime_error("the first page came short");
    return took;
}

// Every entry read newest first, a page at a time, each page let go before the next as the
// window's reader does: keeping 100 000 entries to free them at once would time the allocator.
Clock::duration time_whole(const SignatureHistory& history, std::size_t expected) {
    const auto start = Clock::now();
    const auto reader = history.read_newest_first();
    std::size_t count = 0;
    std::chrono::sys_time<std::chrono::milliseconds> previous =
        std::chrono::sys_time<std::chrono::milliseconds>::max();
    bool ordered = true;
    while (!reader->at_end()) {
        const std::vector<HistoryEntry> page = reader->next(FIRST_PAGE);
        if (page.empty()) break;
        for (const HistoryEntry& entry : page) {
            ordered = ordered && entry.time <= previous;
            previous = entry.time;
        }
        count += page.size();
    }
    const auto took = Clock::now() - start;
    if (count != expected) {
        throw std::runtime_error("read " + std::to_string(count) + " entries of " +
                                 std::to_string(expected));
    }
    if (!ordered) throw std::runtime_error("the entries did not come newest first");
    return took;
}

void bench_reading(const fs::path& file, std::size_t count, const HistoryLimits& limits,
                   std::size_t held) {
    const SignatureHistory history(file, limits);
    const std::vector<fs::path> names = history_files(file, limits);
    std::uintmax_t bytes = 0;
    for (const fs::path& name : names) bytes += fs::file_size(name);

    drop_cached_pages(names);
    const double cold_first = ms(time_first_page(history));
    drop_cached_pages(names);
    const double cold_whole = ms(time_whole(history, held));

    constexpr int ROUNDS = 5;
    Series first, whole;
    for (int i = 0; i < ROUNDS; ++i) {
        first.samples.push_back(time_first_page(history));
        whole.samples.push_back(time_whole(history, held));
    }
    std::printf(
        "2. A history of %zu entries written (%zu held), %.1f MiB in %zu files (rotated past %.0f "
        "MiB)\n",
        count, held, static_cast<double>(bytes) / 1048576.0, names.size(),
        static_cast<double>(limits.rotate_bytes) / 1048576.0);
    std::printf("                                        first %zu newest    every entry   ratio\n",
                FIRST_PAGE);
    std::printf("  pages dropped from the cache          %10.2f ms   %10.1f ms   %6.0f\n",
                cold_first, cold_whole, cold_whole / cold_first);
    std::printf("  warm, median of %d                     %10.2f ms   %10.1f ms   %6.0f\n\n",
                ROUNDS, first.median(), whole.median(), whole.median() / first.median());
}

#if defined(QUORVEL_BENCH_HISTORY_MODEL)

// --- 3. The window's model ----------------------------------------------------------------------

// The longest gap between turns of the event loop while it runs, seen by a 2 ms timer.
class LoopWatch {
public:
    LoopWatch() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, clock_.nsecsElapsed());
            clock_.restart();
        });
    }
    void start() {
        longest_ = 0;
        clock_.start();
        timer_.start();
    }
    double stop_ms() {
        timer_.stop();
        longest_ = std::max(longest_, clock_.nsecsElapsed());
        return static_cast<double>(longest_) / 1e6;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

// Runs the event loop until `done` holds after a page arrived; throws after a minute.
template <typename Done>
void wait_for(HistoryModel& model, Done done) {
    if (done()) return;
    QEventLoop loop;
    QObject::connect(&model, &HistoryModel::loading_changed, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(60'000, &loop, [&] { loop.exit(1); });
    if (loop.exec() != 0) throw std::runtime_error("the model did not get there within a minute");
}

void bench_model(const fs::path& file, const HistoryLimits& limits, std::size_t held, int argc,
                 char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    auto history = std::make_shared<SignatureHistory>(file, limits);
    HistoryModel model;
    QTableView view;
    view.setModel(&model);
    view.resize(900, 600);
    view.show();
    LoopWatch watch;

    // The baseline: the same loop with nothing to do, for a second.
    watch.start();
    QEventLoop idle;
    QTimer::singleShot(1000, &idle, &QEventLoop::quit);
    idle.exec();
    const double idle_gap = watch.stop_ms();

    drop_cached_pages(history_files(file, limits));
    watch.start();
    QElapsedTimer clock;
    clock.start();
    model.set_history(history);
    wait_for(model, [&] { return model.rowCount() > 0; });
    const double first_rows = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const int first_count = model.rowCount();
    // A person scrolling to the very end: each fetch asks for the next page.
    while (!model.complete()) {
        if (!model.loading()) model.fetchMore(QModelIndex());
        wait_for(model, [&] { return !model.loading(); });
    }
    const double all_rows = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const double scroll_gap = watch.stop_ms();
    const int all_count = model.rowCount();
    if (static_cast<std::size_t>(model.rowCount()) != held) {
        throw std::runtime_error("the model holds " + std::to_string(model.rowCount()) +
                                 " rows of " + std::to_string(held));
    }

    std::printf("3. The history tab's model (offscreen Qt, a QTableView on it), same history\n");
    std::printf("  first rows shown (%d), pages dropped first %10.1f ms\n", first_count,
                first_rows);
    std::printf("  every row fetched, as scrolling to the end %10.1f ms  (%d rows)\n", all_rows,
                all_count);
    std::printf(
        "  longest event-loop gap: idle %.1f ms (baseline), loading and scrolling %.1f ms\n",
        idle_gap, scroll_gap);

    // A search that a quarter of the entries pass, and one whose few matches are spread over the
    // whole history (the first rows then wait for the end).
    struct Search {
        QString text;
        bool (*passes)(const HistoryEntry&);
    };
    const std::array<Search, 2> searches{{
        {QStringLiteral("maria"),
         [](const HistoryEntry& e) {
             return e.certificate && e.certificate->holder == "MARIA DA SILVA";
         }},
        {QStringLiteral("cartório-RARO-2"),
         [](const HistoryEntry& e) { return e.site() == "https://cartorio-raro-2.example"; }},
    }};
    for (const Search& search : searches) {
        watch.start();
        clock.restart();
        model.set_filter(HistoryFilter{search.text, std::nullopt, HistoryPeriod::all});
        // What the window is held for while the rows shown before are let go.
        const double search_reset = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        wait_for(model, [&] { return model.rowCount() > 0; });
        const double search_first = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        const int search_first_count = model.rowCount();
        while (!model.complete()) {
            if (!model.loading()) model.fetchMore(QModelIndex());
            wait_for(model, [&] { return !model.loading(); });
        }
        const double search_all = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        const double search_gap = watch.stop_ms();
        const int matches = model.rowCount();
        for (int row = 0; row < matches; ++row) {
            if (!search.passes(model.entry(row))) {
                throw std::runtime_error("the search let through " + model.entry(row).site());
            }
        }
        std::printf(
            "  search \"%s\": set_filter returned in %.1f ms; first %d rows %.1f ms, all %d "
            "matches %.1f ms; longest event-loop gap %.1f ms\n",
            search.text.toStdString().c_str(), search_reset, search_first_count, search_first,
            matches, search_all, search_gap);
    }
    std::printf("\n");
}

#endif

}  // namespace

int run(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const auto count = static_cast<std::size_t>(argc > 2 ? std::atoll(argv[2]) : 100000);
    const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::path("/var/tmp");
    if (rounds < 1 || count < FIRST_PAGE) {
        throw std::invalid_argument("usage: history_bench [sign_rounds] [entries >= 500] [folder]");
    }
    const WorkFolder folder(parent);
    const std::string type = file_system_type(folder.path());
    std::printf("History files in %s, file system %s%s\n\n", folder.path().c_str(), type.c_str(),
                type == "tmpfs" ? " (memory: fdatasync costs nothing there, unlike a disk)" : "");

    bench_answer(folder.path(), rounds);

    const HistoryLimits limits;
    const fs::path file = folder.path() / "large" / "historico.jsonl";
    fs::create_directories(file.parent_path());
    const auto start = Clock::now();
    const std::size_t held = write_synthetic_history(file, count, limits);
    std::printf("(history written in %.1f s)\n", ms(Clock::now() - start) / 1000.0);
    bench_reading(file, count, limits, held);
#if defined(QUORVEL_BENCH_HISTORY_MODEL)
    bench_model(file, limits, held, argc, argv);
#else
    std::printf("3. The history tab's model: not built (no Qt in this build)\n");
#endif
    return 0;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "history_bench: %s\n", e.what());
        return 1;
    }
}
