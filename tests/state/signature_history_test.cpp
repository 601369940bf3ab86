#include "state/signature_history.hpp"

#include "core/files.hpp"
#include "state/signature_history_detail.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace quorvel;
using namespace quorvel::test;
namespace fs = std::filesystem;

namespace {

using Milliseconds = std::chrono::sys_time<std::chrono::milliseconds>;

Milliseconds at(long long millis) {
    return Milliseconds{std::chrono::milliseconds{millis}};
}

// A signed PDF from a page, with a certificate that has both a CPF and a CNPJ.
HistoryEntry sample_entry(long long millis = 1'797'549'122'123) {
    HistoryEntry entry;
    entry.time = at(millis);
    entry.request_id = "req-7";
    entry.origin = "https://portal.exemplo.gov.br";
    entry.document = "Contrato nº 12; \"versão\" final.pdf";
    entry.size = 48'213;
    entry.sha256 = std::string(64, 'a');
    entry.format = SignatureFormat::pades;
    entry.certificate =
        HistoryCertificate{std::string(64, 'c'), "MARIA DA SILVA", "01234567890", "12345678000190"};
    entry.outcome = HistoryOutcome::signed_ok;
    entry.signed_sha256 = std::string(64, 'b');
    return entry;
}

void expect_same(const HistoryEntry& a, const HistoryEntry& b) {
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.request_id, b.request_id);
    EXPECT_EQ(a.origin, b.origin);
    EXPECT_EQ(a.document, b.document);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.format, b.format);
    ASSERT_EQ(a.certificate.has_value(), b.certificate.has_value());
    if (a.certificate) {
        EXPECT_EQ(a.certificate->id, b.certificate->id);
        EXPECT_EQ(a.certificate->holder, b.certificate->holder);
        EXPECT_EQ(a.certificate->cpf, b.certificate->cpf);
        EXPECT_EQ(a.certificate->cnpj, b.certificate->cnpj);
    }
    EXPECT_EQ(a.outcome, b.outcome);
    EXPECT_EQ(a.error_code, b.error_code);
    EXPECT_EQ(a.signed_sha256, b.signed_sha256);
}

std::string read_text(const fs::path& path) {
    std::string text;
    EXPECT_FALSE(files::read_all(path, text)) << path;
    return text;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// Every entry the reader yields, in pages of `page`.
std::vector<HistoryEntry> read_all_entries(const SignatureHistory& history, std::size_t page = 7) {
    std::vector<HistoryEntry> all;
    auto reader = history.read_newest_first();
    while (!reader->at_end()) {
        auto entries = reader->next(page);
        EXPECT_FALSE(entries.empty());
        all.insert(all.end(), entries.begin(), entries.end());
    }
    EXPECT_TRUE(reader->next(page).empty());
    return all;
}

// Entries numbered by their size, so that their order can be read back.
HistoryEntry numbered(std::uint64_t number) {
    HistoryEntry entry = sample_entry(1'797'549'122'000 + static_cast<long long>(number));
    entry.size = number;
    return entry;
}

std::vector<std::uint64_t> numbers_of(const std::vector<HistoryEntry>& entries) {
    std::vector<std::uint64_t> numbers;
    for (const auto& entry : entries) {
        numbers.push_back(entry.size);
    }
    return numbers;
}

std::vector<std::uint64_t> descending(std::uint64_t from, std::uint64_t to_inclusive) {
    std::vector<std::uint64_t> numbers;
    for (std::uint64_t n = from + 1; n-- > to_inclusive;) {
        numbers.push_back(n);
    }
    return numbers;
}

}  // namespace

TEST(HistoryEntryTest, EachOutcomeRoundTripsThroughItsLine) {
    struct Case {
        const char* name;
        HistoryOutcome outcome;
        SignatureFormat format;
        bool local_file;
        bool with_certificate;
        const char* error_code;
        const char* signed_sha256;
        const char* code;
        const char* label;
    };
    const std::string signed_pdf(64, 'e');
    const Case cases[] = {
        {"signed pdf", HistoryOutcome::signed_ok, SignatureFormat::pades, false, true, "", "eeee",
         "signed", "Assinado"},
        {"signed local file", HistoryOutcome::signed_ok, SignatureFormat::cades, true, true, "", "",
         "signed", "Assinado"},
        {"declined", HistoryOutcome::declined, SignatureFormat::cades_detached, false, true, "", "",
         "declined", "Recusado"},
        {"timed out, no certificate", HistoryOutcome::timed_out, SignatureFormat::cades, false,
         false, "", "", "timed_out", "Sem resposta"},
        {"abandoned", HistoryOutcome::abandoned, SignatureFormat::pades, false, true, "", "",
         "abandoned", "Abandonado"},
        {"failed", HistoryOutcome::failed, SignatureFormat::cades, true, true, "PIN_LOCKED", "",
         "failed", "Falhou"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryEntry entry = sample_entry();
        entry.outcome = c.outcome;
        entry.format = c.format;
        if (c.local_file) {
            entry.origin.reset();
            entry.request_id.clear();
        }
        if (!c.with_certificate) {
            entry.certificate.reset();
        }
        entry.error_code = c.error_code;
        entry.signed_sha256 = c.signed_sha256;

        const std::string line = history_entry_json(entry);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(line.rfind("{\"v\":1,\"time\":\"2026-12-17T23:12:02.123Z\",", 0), 0u) << line;
        EXPECT_NE(line.find("\"outcome\":\"" + std::string(c.code) + "\""), std::string::npos);
        EXPECT_EQ(history_outcome_label(c.outcome), c.label);
        EXPECT_EQ(history_outcome_from_code(c.code), c.outcome);
        EXPECT_EQ(entry.site(), c.local_file ? "Arquivo local" : "https://portal.exemplo.gov.br");
        if (c.local_file) {
            EXPECT_NE(line.find("\"request_id\":null,\"origin\":null,"), std::string::npos);
        }
        if (!c.with_certificate) {
            EXPECT_NE(line.find("\"certificate\":null,"), std::string::npos);
        }
        if (*c.error_code == '\0') {
            EXPECT_NE(line.find("\"error_code\":null,"), std::string::npos);
        }

        const auto parsed = parse_history_entry(line);
        ASSERT_TRUE(parsed) << line;
        expect_same(*parsed, entry);
        EXPECT_EQ(history_entry_json(*parsed), line);
    }
    EXPECT_FALSE(history_outcome_from_code("Assinado"));
}

TEST(HistoryEntryTest, MembersAreInTheFileOrder) {
    const std::string line = history_entry_json(sample_entry());
    const char* order[] = {"\"v\"",           "\"time\"",    "\"request_id\"", "\"origin\"",
                           "\"document\"",    "\"size\"",    "\"sha256\"",     "\"format\"",
                           "\"certificate\"", "\"id\"",      "\"holder\"",     "\"cpf\"",
                           "\"cnpj\"",        "\"outcome\"", "\"error_code\"", "\"signed_sha256\""};
    std::size_t previous = 0;
    for (const char* member : order) {
        const std::size_t at = line.find(member);
        ASSERT_NE(at, std::string::npos) << member;
        EXPECT_GE(at, previous) << member;
        previous = at;
    }
}

TEST(HistoryEntryTest, MalformedUtf8IsWrittenSoTheLineStaysReadable) {
    HistoryEntry entry = sample_entry();
    entry.document = "nota\xff\xfe.pdf";
    const auto parsed = parse_history_entry(history_entry_json(entry));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->document, "nota\xEF\xBF\xBD\xEF\xBF\xBD.pdf");
}

TEST(HistoryEntryTest, LinesThatAreNotWholeVersionOneEntriesAreRefused) {
    const std::string line = history_entry_json(sample_entry());
    // A crash may cut the line anywhere.
    for (std::size_t length = 0; length < line.size(); ++length) {
        EXPECT_FALSE(parse_history_entry(line.substr(0, length))) << length;
    }
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = line;
        const std::size_t at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return changed.replace(at, from.size(), to);
    };
    const std::string refused[] = {
        replaced("\"v\":1", "\"v\":2"),
        replaced("\"v\":1", "\"v\":1.0"),
        replaced("\"v\":1", "\"v\":\"1\""),
        replaced("\"v\":1,", ""),
        replaced("\"time\":\"2026-12-17T23:12:02.123Z\"", "\"time\":\"2026-12-17 23:12:02\""),
        replaced("\"time\":\"2026-12-17T23:12:02.123Z\"", "\"time\":\"2026-02-30T23:12:02.123Z\""),
        replaced("\"time\":\"2026-12-17T23:12:02.123Z\"", "\"time\":1797549122123"),
        replaced("\"request_id\":\"req-7\"", "\"request_id\":7"),
        replaced("\"origin\":\"https://portal.exemplo.gov.br\"", "\"origin\":[]"),
        replaced("\"size\":48213", "\"size\":-1"),
        replaced("\"size\":48213", "\"size\":\"48213\""),
        replaced("\"size\":48213", "\"size\":4.5"),
        replaced("\"format\":\"pades\"", "\"format\":\"xades\""),
        replaced("\"outcome\":\"signed\"", "\"outcome\":\"Assinado\""),
        replaced("\"outcome\":\"signed\",", ""),
        replaced("\"holder\":\"MARIA DA SILVA\"", "\"holder\":null"),
        replaced("\"cpf\":\"01234567890\"", "\"cpf\":1234567890"),
        replaced("\"error_code\":null", "\"error_code\":false"),
        "[" + line + "]",
        line + line,
        "null",
        "",
        "{}",
        "\x01\x02 lixo \xff",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(parse_history_entry(text)) << text;
    }
    // Blanks around a whole entry (a CR left by an editor) do not make it another entry.
    EXPECT_TRUE(parse_history_entry(" " + line + "\r"));
}

TEST(HistoryEntryTest, DefaultPathFollowsTheUsersDataFolder) {
#if defined(_WIN32)
    const fs::path path = default_history_path();
    EXPECT_EQ(path.filename(), "historico.jsonl");
    EXPECT_EQ(path.parent_path().filename(), "quorvel");
#else
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string saved_value = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/tmp/dados", 1);
    EXPECT_EQ(default_history_path(), fs::path("/tmp/dados/quorvel/historico.jsonl"));
    ::setenv("XDG_DATA_HOME", "relativo", 1);
    EXPECT_EQ(default_history_path(),
              fs::path(std::getenv("HOME")) / ".local/share/quorvel/historico.jsonl");
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
#endif
}

TEST(SignatureHistoryTest, AppendWritesOneLinePerEntryInAnOwnerOnlyFile) {
    TempDir dir;
    const fs::path file = dir.path() / "dados" / "quorvel" / "historico.jsonl";
    SignatureHistory history(file);
    EXPECT_FALSE(history.newest());
    EXPECT_TRUE(history.read_newest_first()->at_end());

    int notified = 0;
    history.set_listener([&] { ++notified; });
    const HistoryEntry first = numbered(1);
    const HistoryEntry second = numbered(2);
    ASSERT_TRUE(history.append(first));
    ASSERT_TRUE(history.append(second));
    EXPECT_EQ(notified, 2);
    EXPECT_FALSE(history.last_failure());

    EXPECT_EQ(read_text(file),
              history_entry_json(first) + "\n" + history_entry_json(second) + "\n");
    const auto newest = history.newest();
    ASSERT_TRUE(newest);
    expect_same(*newest, second);
#if !defined(_WIN32)
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A file whose rights were widened is narrowed again by the next append.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(history.append(numbered(3)));
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

TEST(SignatureHistoryTest, TornLastLineIsSkippedAndTheNextEntryStartsOnItsOwnLine) {
    const std::string kept_1 = history_entry_json(numbered(1));
    const std::string kept_2 = history_entry_json(numbered(2));
    const std::string whole_3 = history_entry_json(numbered(3));
    struct Case {
        const char* name;
        std::string before;  // the file as a crash left it
        std::vector<std::uint64_t> read;
        std::size_t skipped;
        std::size_t warnings;  // while reading, and again when the next entry ends the line
    };
    const Case cases[] = {
        {"torn after whole lines",
         kept_1 + "\n" + kept_2 + "\n" + whole_3.substr(0, 57),
         {2, 1},
         1,
         1},
        {"nothing but a torn line", whole_3.substr(0, 200), {}, 1, 1},
        {"cut just before its line end", kept_1 + "\n" + whole_3, {3, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "historico.jsonl";
        write_text(file, c.before);
        SignatureHistory history(file);
        {
            LogCapture logs;
            auto reader = history.read_newest_first();
            EXPECT_EQ(numbers_of(reader->next(10)), c.read);
            EXPECT_TRUE(reader->at_end());
            EXPECT_EQ(dynamic_cast<history_detail::FileHistoryReader&>(*reader).skipped(),
                      c.skipped);
            EXPECT_EQ(logs.starting_with("history.torn_line_skipped").size(), c.warnings);
        }
        {
            LogCapture logs;
            ASSERT_TRUE(history.append(numbered(4)));
            ASSERT_TRUE(history.append(numbered(5)));
            EXPECT_EQ(logs.starting_with("history.torn_line_skipped").size(), 1u);
        }
        // Whatever came before is kept as it was, and the new entries are whole lines.
        EXPECT_EQ(read_text(file), c.before + "\n" + history_entry_json(numbered(4)) + "\n" +
                                       history_entry_json(numbered(5)) + "\n");
        std::vector<std::uint64_t> expected{5, 4};
        expected.insert(expected.end(), c.read.begin(), c.read.end());
        EXPECT_EQ(numbers_of(read_all_entries(history)), expected);
    }
}

TEST(SignatureHistoryTest, ReaderPagesALargeFileAndReadsOnlyTheEndForTheNewestPage) {
    TempDir dir;
    const fs::path file = dir / "historico.jsonl";
    constexpr std::uint64_t COUNT = 10'000;
    {
        std::string text;
        for (std::uint64_t n = 1; n <= COUNT; ++n) {
            text += history_entry_json(numbered(n));
            text += '\n';
        }
        write_text(file, text);
    }
    const auto file_size = fs::file_size(file);
    SignatureHistory history(file);

    auto reader = history.read_newest_first();
    const auto& file_reader = dynamic_cast<const history_detail::FileHistoryReader&>(*reader);
    EXPECT_EQ(numbers_of(reader->next(50)), descending(COUNT, COUNT - 49));
    EXPECT_LT(file_reader.bytes_read(), file_size / 20) << "of " << file_size;

    // Pages of odd sizes meet every chunk boundary somewhere.
    std::vector<std::uint64_t> rest;
    for (std::size_t page = 1; !reader->at_end(); page = page % 613 + 97) {
        const auto numbers = numbers_of(reader->next(page));
        rest.insert(rest.end(), numbers.begin(), numbers.end());
    }
    EXPECT_EQ(rest, descending(COUNT - 50, 1));
    EXPECT_EQ(file_reader.bytes_read(), file_size);
    EXPECT_EQ(file_reader.skipped(), 0u);
}

TEST(SignatureHistoryTest, ReaderSeesTheFilesAsTheyWereWhenItWasMade) {
    TempDir dir;
    const std::uint64_t line = history_entry_json(numbered(1)).size() + 1;
    // Past the limit at every second entry, one rotated file kept.
    SignatureHistory history(dir / "historico.jsonl", HistoryLimits{line + line / 2, 1});
    ASSERT_TRUE(history.append(numbered(1)));
    auto reader = history.read_newest_first();
    // The file the reader holds grows, is rotated, then removed as the oldest.
    for (std::uint64_t n = 2; n <= 7; ++n) {
        ASSERT_TRUE(history.append(numbered(n))) << history.last_failure().value_or("");
    }
    EXPECT_FALSE(fs::exists(dir / "historico.jsonl.2"));
    EXPECT_EQ(numbers_of(reader->next(10)), (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(reader->at_end());
    EXPECT_EQ(numbers_of(read_all_entries(history)), (std::vector<std::uint64_t>{7, 6, 5}));
}

TEST(SignatureHistoryTest, RotationKeepsFiveFilesAndTheReaderReadsAcrossThemInOrder) {
    TempDir dir;
    const fs::path file = dir / "historico.jsonl";
    const std::uint64_t line = history_entry_json(numbered(100)).size() + 1;
    // Past the limit after every third entry.
    SignatureHistory history(file, HistoryLimits{2 * line + line / 2, 5});
    LogCapture logs;
    for (std::uint64_t n = 100; n < 130; ++n) {
        ASSERT_TRUE(history.append(numbered(n)));
    }
    EXPECT_EQ(logs.starting_with("history.rotated").size(), 10u);
    EXPECT_FALSE(fs::exists(file));  // the 30th entry was rotated away with its file
    EXPECT_FALSE(fs::exists(dir / "historico.jsonl.6"));
    for (int index = 1; index <= 5; ++index) {
        const fs::path rotated = dir / ("historico.jsonl." + std::to_string(index));
        ASSERT_TRUE(fs::exists(rotated)) << rotated;
        // .1 holds the newest three, .5 the oldest kept.
        const std::uint64_t newest = 129 - 3 * static_cast<std::uint64_t>(index - 1);
        EXPECT_EQ(lines_of(read_text(rotated)),
                  (std::vector<std::string>{history_entry_json(numbered(newest - 2)),
                                            history_entry_json(numbered(newest - 1)),
                                            history_entry_json(numbered(newest))}))
            << rotated;
    }
    EXPECT_EQ(numbers_of(read_all_entries(history)), descending(129, 115));

    ASSERT_TRUE(history.append(numbered(130)));
    EXPECT_EQ(read_text(file), history_entry_json(numbered(130)) + "\n");
    EXPECT_EQ(numbers_of(read_all_entries(history, 4)), descending(130, 115));
    EXPECT_EQ(history.newest()->size, 130u);
}

TEST(SignatureHistoryTest, ClearRemovesEveryFileAndTheNextAppendStartsAnew) {
    TempDir dir;
    const fs::path file = dir / "historico.jsonl";
    const std::uint64_t line = history_entry_json(numbered(1)).size() + 1;
    SignatureHistory history(file, HistoryLimits{line + line / 2, 5});
    for (std::uint64_t n = 1; n <= 5; ++n) {
        ASSERT_TRUE(history.append(numbered(n)));
    }
    ASSERT_TRUE(fs::exists(dir / "historico.jsonl.2"));
    int notified = 0;
    history.set_listener([&] { ++notified; });

    history.clear();
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(history.newest());
    EXPECT_TRUE(history.read_newest_first()->at_end());

    ASSERT_TRUE(history.append(numbered(6)));
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(numbers_of(read_all_entries(history)), (std::vector<std::uint64_t>{6}));

    // The window may still hold a reader when the person clears: it keeps what it was reading,
    // and the history goes on in new files.
    auto reader = history.read_newest_first();
    history.clear();
    ASSERT_TRUE(history.append(numbered(7))) << history.last_failure().value_or("");
    EXPECT_EQ(numbers_of(reader->next(10)), (std::vector<std::uint64_t>{6}));
    EXPECT_EQ(numbers_of(read_all_entries(history)), (std::vector<std::uint64_t>{7}));
}

TEST(SignatureHistoryTest, ConcurrentAppendsGiveWholeLines) {
    TempDir dir;
    SignatureHistory history(dir / "historico.jsonl");
    constexpr int THREADS = 6;
    constexpr int EACH = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                HistoryEntry entry = sample_entry();
                entry.request_id = std::to_string(t) + "-" + std::to_string(i);
                // Lines of different lengths, so that interleaved writes would show.
                entry.document = std::string(static_cast<std::size_t>(1 + t * 97 + i), 'd');
                if (!history.append(entry)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> seen;
    const auto lines = lines_of(read_text(history.file()));
    for (const auto& text : lines) {
        const auto entry = parse_history_entry(text);
        ASSERT_TRUE(entry) << text;
        seen.insert(entry->request_id);
    }
    EXPECT_EQ(lines.size(), std::size_t{THREADS * EACH});
    EXPECT_EQ(seen.size(), std::size_t{THREADS * EACH});
}

TEST(SignatureHistoryTest, LinesThatAreNotEntriesAreSkippedWithoutHoldingThemWhole) {
    TempDir dir;
    const fs::path file = dir / "historico.jsonl";
    const std::string overlong(3 * history_detail::FileHistoryReader::MAX_LINE, 'x');
    write_text(file, overlong + "\n" + history_entry_json(numbered(1)) + "\nlixo\n\n" +
                         history_entry_json(numbered(2)) + "\n" + overlong + "\n" +
                         history_entry_json(numbered(3)) + "\n{\"v\":2}\n");
    SignatureHistory history(file);
    auto reader = history.read_newest_first();
    EXPECT_EQ(numbers_of(reader->next(10)), (std::vector<std::uint64_t>{3, 2, 1}));
    EXPECT_TRUE(reader->at_end());
    EXPECT_EQ(dynamic_cast<history_detail::FileHistoryReader&>(*reader).skipped(), 4u);
}

TEST(SignatureHistoryTest, FailedWriteIsReportedAndTheNextGoodWriteClearsIt) {
    TempDir dir;
    // A regular file where the folder should be fails for every user, root included.
    const fs::path blocker = dir / "dados";
    write_text(blocker, "não é uma pasta");
    SignatureHistory history(blocker / "quorvel" / "historico.jsonl");
    int notified = 0;
    history.set_listener([&] { ++notified; });
    HistoryEntry entry = sample_entry();
    entry.document = "segredo-do-cliente.pdf";
    {
        LogCapture logs;
        EXPECT_FALSE(history.append(entry));
        const auto failures = logs.starting_with("history.write_failed reason=");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].find("segredo"), std::string::npos) << failures[0];
    }
    EXPECT_EQ(notified, 1);
    ASSERT_TRUE(history.last_failure());
    EXPECT_EQ(history.last_failure()->rfind("Não foi possível gravar o histórico em ", 0), 0u)
        << *history.last_failure();
    EXPECT_NE(history.last_failure()->find("(ao criar a pasta)."), std::string::npos)
        << *history.last_failure();

    fs::remove(blocker);
    ASSERT_TRUE(history.append(entry));
    EXPECT_FALSE(history.last_failure());
    EXPECT_EQ(history.newest()->document, "segredo-do-cliente.pdf");

#if !defined(_WIN32)
    // A folder without write permission, where permissions bite (not for root).
    if (::geteuid() != 0) {
        const fs::path locked = dir / "trancada";
        fs::create_directory(locked);
        ::chmod(locked.c_str(), 0500);
        SignatureHistory refused(locked / "historico.jsonl");
        EXPECT_FALSE(refused.append(entry));
        EXPECT_TRUE(refused.last_failure());
        ::chmod(locked.c_str(), 0700);
    }
#endif
}

TEST(SignatureHistoryTest, ABareFileNameIsKeptInTheCurrentFolder) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const std::uint64_t line = history_entry_json(numbered(1)).size() + 1;
    SignatureHistory history("historico.jsonl", HistoryLimits{line + line / 2, 5});
    const bool first = history.append(numbered(1));
    const bool second = history.append(numbered(2));  // rotated
    const bool third = history.append(numbered(3));
    fs::current_path(previous);
    EXPECT_TRUE(first && second && third) << history.last_failure().value_or("");
    EXPECT_EQ(read_text(dir / "historico.jsonl"), history_entry_json(numbered(3)) + "\n");
    EXPECT_TRUE(fs::exists(dir / "historico.jsonl.1"));
}
