#include "synthetic_history.hpp"

#include "core/hex.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;

// A spread of entries like a person's years of use: a few sites often, many rarely, names with
// accents, most signed, some declined, unanswered, abandoned or failed.
class EntryMaker {
public:
    HistoryEntry make(std::size_t index, std::chrono::sys_time<std::chrono::milliseconds> time) {
        static constexpr std::array<const char*, 6> FREQUENT{
            "https://portal.tribunal.example", "https://esocial.governo.example",
            "https://nfe.fazenda.example",     "https://cartorio.example",
            "https://banco.example",           "https://prefeitura.example"};
        static constexpr std::array<const char*, 8> DOCUMENTS{
            "Contrato de prestação de serviços nº {}.pdf",
            "Procuração \"ad judicia\" — processo {}.pdf",
            "Nota fiscal {}.xml",
            "Declaração; anexo {}.pdf",
            "Petição inicial {}.pdf",
            "Relatório trimestral {} (versão final).docx",
            "Guia de recolhimento {}.pdf",
            "Ata da reunião {}.odt"};
        static constexpr std::array<std::array<const char*, 4>, 4> CERTIFICATES{{
            {"MARIA DA SILVA", "12345678909", "", "a1"},
            {"JOÃO PEREIRA DE SOUZA", "98765432100", "", "b2"},
            {"EMPRESA EXEMPLO LTDA", "", "11222333000181", "c3"},
            {"ANA LÚCIA CONCEIÇÃO", "52998224725", "", "d4"},
        }};
        HistoryEntry entry;
        entry.time = time;
        entry.request_id = random_hex(16);
        const std::uint32_t r = next() % 1000;
        if (r < 20) {
            entry.origin = std::nullopt;  // the sign-file tab
        } else if (r < 30) {
            entry.origin = "https://cartorio-raro-" + std::to_string(next() % 4) + ".example";
        } else if (r < 120) {
            entry.origin = "https://orgao-" + std::to_string(next() % 300) + ".example";
        } else {
            entry.origin = FREQUENT[next() % FREQUENT.size()];
        }
        std::string name = DOCUMENTS[next() % DOCUMENTS.size()];
        name.replace(name.find("{}"), 2, std::to_string(index));
        entry.document = name;
        entry.size = 1000 + next() % 5'000'000;
        entry.sha256 = random_hex(32);
        entry.format = static_cast<SignatureFormat>(next() % 3);
        if (next() % 50 != 0) {
            const auto& c = CERTIFICATES[next() % CERTIFICATES.size()];
            entry.certificate = HistoryCertificate{
                std::string(32, c[3][0]) + std::string(32, c[3][1]), c[0], c[1], c[2]};
        }
        const std::uint32_t o = next() % 100;
        entry.outcome = o < 85   ? HistoryOutcome::signed_ok
                        : o < 91 ? HistoryOutcome::declined
                        : o < 95 ? HistoryOutcome::timed_out
                        : o < 97 ? HistoryOutcome::abandoned
                                 : HistoryOutcome::failed;
        if (entry.outcome == HistoryOutcome::failed) entry.error_code = "TOKEN_REMOVED";
        if (entry.outcome == HistoryOutcome::signed_ok && entry.format == SignatureFormat::pades) {
            entry.signed_sha256 = random_hex(32);
        }
        return entry;
    }

private:
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    std::string random_hex(std::size_t bytes) {
        Bytes raw(bytes);
        for (auto& b : raw) b = static_cast<std::uint8_t>(next() >> 24);
        return to_hex(raw);
    }

    std::uint32_t state_ = 0x9e3779b9;
};

void write_durably(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("write " + path.string() + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::size_t write_synthetic_history(const fs::path& file, std::size_t count,
                                    const HistoryLimits& limits) {
    EntryMaker maker;
    const auto now =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auto time_of = [&](std::size_t index) {
        return now - std::chrono::milliseconds((count - 1 - index) * 61'237);
    };
    std::vector<std::string> files(1);  // oldest first; the last is the current file
    std::vector<std::size_t> lines(1);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        files.back() += history_entry_json(maker.make(i, time_of(i)));
        files.back() += '\n';
        ++lines.back();
        if (files.back().size() > limits.rotate_bytes) {
            files.emplace_back();
            lines.push_back(0);
        }
    }
    const std::size_t first_kept =
        files.size() > limits.kept_files + 1 ? files.size() - (limits.kept_files + 1) : 0;
    std::size_t held = 1;
    for (std::size_t i = first_kept; i < files.size(); ++i) {
        const std::size_t rotation = files.size() - 1 - i;
        fs::path name = file;
        if (rotation > 0) name += "." + std::to_string(rotation);
        write_durably(name, files[i]);
        held += lines[i];
    }
    SignatureHistory history(file, limits);
    if (!history.append(maker.make(count - 1, time_of(count - 1)))) {
        throw std::runtime_error("the store could not append to the written history");
    }
    return held;
}

std::vector<fs::path> history_files(const fs::path& file, const HistoryLimits& limits) {
    std::vector<fs::path> names;
    for (std::size_t index = 0; index <= limits.kept_files; ++index) {
        fs::path name = file;
        if (index > 0) name += "." + std::to_string(index);
        if (fs::exists(name)) names.push_back(name);
    }
    return names;
}

void drop_cached_pages(const std::vector<fs::path>& names) {
    for (const fs::path& name : names) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

}  // namespace quorvel::bench
