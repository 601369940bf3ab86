#include "state/signature_history.hpp"

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "state/history_file.hpp"
#include "state/signature_history_detail.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

namespace quorvel {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::int64_t LINE_VERSION = 1;

std::shared_ptr<spdlog::logger> logger() {
    return logging::get("quorvel.history");
}

constexpr HistoryOutcome ALL_OUTCOMES[] = {HistoryOutcome::signed_ok, HistoryOutcome::declined,
                                           HistoryOutcome::timed_out, HistoryOutcome::abandoned,
                                           HistoryOutcome::failed};

// Boost.JSON writes a string's bytes as they are, and its parser refuses malformed UTF-8: an
// entry holding such bytes would be written and then never read again.
std::string valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

bj::value text_or_null(std::string_view text) {
    if (text.empty()) {
        return nullptr;
    }
    return bj::value(bj::string(valid_utf8(text)));
}

std::string time_text(std::chrono::sys_time<std::chrono::milliseconds> time) {
    using namespace std::chrono;
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

// Exactly "YYYY-MM-DDTHH:MM:SS.mmmZ", as time_text writes it.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parse_time(std::string_view text) {
    using namespace std::chrono;
    static constexpr std::string_view FORM = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != FORM.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < FORM.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (FORM[i] == 'd' ? !digit : text[i] != FORM[i]) {
            return std::nullopt;
        }
    }
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                              day{static_cast<unsigned>(number(8, 2))}};
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return sys_days{date} + hours{hour} + minutes{minute} + seconds{second} +
           milliseconds{number(20, 3)};
}

// The member's string; nullopt when it is missing or of another type.
std::optional<std::string> string_member(const bj::object& object, std::string_view key) {
    const bj::value* value = object.if_contains(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return std::string(value->get_string());
}

// The member's string, "" for null; nullopt when it is missing or of another type.
std::optional<std::string> nullable_string_member(const bj::object& object, std::string_view key) {
    const bj::value* value = object.if_contains(key);
    if (value && value->is_null()) {
        return std::string();
    }
    return string_member(object, key);
}

std::optional<std::uint64_t> unsigned_member(const bj::object& object, std::string_view key) {
    const bj::value* value = object.if_contains(key);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_uint64()) {
        return value->get_uint64();
    }
    if (value->is_int64() && value->get_int64() >= 0) {
        return static_cast<std::uint64_t>(value->get_int64());
    }
    return std::nullopt;
}

std::optional<HistoryCertificate> parse_certificate(const bj::object& object) {
    auto id = string_member(object, "id");
    auto holder = string_member(object, "holder");
    auto cpf = nullable_string_member(object, "cpf");
    auto cnpj = nullable_string_member(object, "cnpj");
    if (!id || !holder || !cpf || !cnpj) {
        return std::nullopt;
    }
    return HistoryCertificate{std::move(*id), std::move(*holder), std::move(*cpf),
                              std::move(*cnpj)};
}

fs::path rotated_name(const fs::path& file, std::size_t index) {
    fs::path name = file;
    // Appended in two steps: GCC 12 at -O3 sees a false overlap in "." + std::to_string(index).
    name += '.';
    name += std::to_string(index);
    return name;
}

// The history is the person's; a listener that fails must not turn a recorded signature into an
// error for the page.
void notify(const std::function<void()>& listener) {
    if (!listener) {
        return;
    }
    try {
        listener();
    } catch (const std::exception& error) {
        logger()->warn(logging::with_trace("history.listener_failed", error));
    } catch (...) {
        logger()->warn(logging::with_trace("history.listener_failed", std::current_exception()));
    }
}

// Renames the file to .1, .1 to .2 … and drops the oldest beyond the kept ones; the next append
// begins a new file.
void rotate(const fs::path& file, const HistoryLimits& limits) {
    std::error_code error;
    if (limits.kept_files == 0) {
        error = history_file::remove_file(file);
    } else {
        error = history_file::remove_file(rotated_name(file, limits.kept_files));
        for (std::size_t index = limits.kept_files - 1; !error && index >= 1; --index) {
            const fs::path from = rotated_name(file, index);
            if (fs::exists(from, error)) {
                fs::rename(from, rotated_name(file, index + 1), error);
            }
        }
        if (!error) {
            fs::rename(file, rotated_name(file, 1), error);
        }
    }
    if (error) {
        // The entry is written; the next append tries again.
        logger()->warn("history.rotate_failed reason={}", error.message());
        return;
    }
    history_file::sync_folder(file.parent_path());
    logger()->info("history.rotated kept_files={}", limits.kept_files);
}

}  // namespace

std::string_view history_outcome_code(HistoryOutcome outcome) {
    switch (outcome) {
        case HistoryOutcome::signed_ok:
            return "signed";
        case HistoryOutcome::declined:
            return "declined";
        case HistoryOutcome::timed_out:
            return "timed_out";
        case HistoryOutcome::abandoned:
            return "abandoned";
        case HistoryOutcome::failed:
            break;
    }
    return "failed";
}

std::optional<HistoryOutcome> history_outcome_from_code(std::string_view code) {
    for (const HistoryOutcome outcome : ALL_OUTCOMES) {
        if (code == history_outcome_code(outcome)) {
            return outcome;
        }
    }
    return std::nullopt;
}

std::string_view history_outcome_label(HistoryOutcome outcome) {
    switch (outcome) {
        case HistoryOutcome::signed_ok:
            return "Assinado";
        case HistoryOutcome::declined:
            return "Recusado";
        case HistoryOutcome::timed_out:
            return "Sem resposta";
        case HistoryOutcome::abandoned:
            return "Abandonado";
        case HistoryOutcome::failed:
            break;
    }
    return "Falhou";
}

std::string HistoryEntry::site() const {
    return origin ? *origin : std::string(HISTORY_LOCAL_FILE);
}

std::string history_entry_json(const HistoryEntry& entry) {
    // boost::json::object keeps members in the order they are added, which is the file's order.
    bj::object line;
    line["v"] = LINE_VERSION;
    line["time"] = time_text(entry.time);
    line["request_id"] = text_or_null(entry.request_id);
    line["origin"] =
        entry.origin ? bj::value(bj::string(valid_utf8(*entry.origin))) : bj::value(nullptr);
    line["document"] = valid_utf8(entry.document);
    line["size"] = entry.size;
    line["sha256"] = valid_utf8(entry.sha256);
    line["format"] = format_name(entry.format);
    if (entry.certificate) {
        bj::object certificate;
        certificate["id"] = valid_utf8(entry.certificate->id);
        certificate["holder"] = valid_utf8(entry.certificate->holder);
        certificate["cpf"] = text_or_null(entry.certificate->cpf);
        certificate["cnpj"] = text_or_null(entry.certificate->cnpj);
        line["certificate"] = std::move(certificate);
    } else {
        line["certificate"] = nullptr;
    }
    line["outcome"] = history_outcome_code(entry.outcome);
    line["error_code"] = text_or_null(entry.error_code);
    line["signed_sha256"] = text_or_null(entry.signed_sha256);
    return bj::serialize(line);
}

std::optional<HistoryEntry> parse_history_entry(std::string_view line) {
    std::error_code error;
    const bj::value value = bj::parse(line, error);
    if (error || !value.is_object()) {
        return std::nullopt;
    }
    const bj::object& object = value.get_object();
    const bj::value* version = object.if_contains("v");
    if (!version || !version->is_int64() || version->get_int64() != LINE_VERSION) {
        return std::nullopt;
    }
    HistoryEntry entry;
    const auto time = string_member(object, "time");
    auto request_id = nullable_string_member(object, "request_id");
    auto document = string_member(object, "document");
    const auto size = unsigned_member(object, "size");
    auto sha256 = string_member(object, "sha256");
    const auto format_text = string_member(object, "format");
    const auto outcome_text = string_member(object, "outcome");
    auto error_code = nullable_string_member(object, "error_code");
    auto signed_sha256 = nullable_string_member(object, "signed_sha256");
    const bj::value* origin = object.if_contains("origin");
    const bj::value* certificate = object.if_contains("certificate");
    if (!time || !request_id || !document || !size || !sha256 || !format_text || !outcome_text ||
        !error_code || !signed_sha256 || !origin || !(origin->is_null() || origin->is_string()) ||
        !certificate || !(certificate->is_null() || certificate->is_object())) {
        return std::nullopt;
    }
    const auto when = parse_time(*time);
    const auto format = format_from_name(*format_text);
    const auto outcome = history_outcome_from_code(*outcome_text);
    if (!when || !format || !outcome) {
        return std::nullopt;
    }
    if (certificate->is_object()) {
        entry.certificate = parse_certificate(certificate->get_object());
        if (!entry.certificate) {
            return std::nullopt;
        }
    }
    if (origin->is_string()) {
        entry.origin = std::string(origin->get_string());
    }
    entry.time = *when;
    entry.request_id = std::move(*request_id);
    entry.document = std::move(*document);
    entry.size = *size;
    entry.sha256 = std::move(*sha256);
    entry.format = *format;
    entry.outcome = *outcome;
    entry.error_code = std::move(*error_code);
    entry.signed_sha256 = std::move(*signed_sha256);
    return entry;
}

std::filesystem::path default_history_path() {
#if defined(_WIN32)
    fs::path base;
    if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata && *appdata) {
        base = fs::path(appdata);
    } else if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) {
        base = fs::path(profile) / "AppData" / "Roaming";
    } else {
        throw std::runtime_error(
            "Não foi possível determinar a pasta de dados do usuário (APPDATA).");
    }
#else
    fs::path base;
    // A relative XDG_DATA_HOME is to be ignored, as the XDG base directory rules say.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
        base = fs::path(data);
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".local" / "share";
    } else {
        throw std::runtime_error("Não foi possível determinar a pasta pessoal do usuário (HOME).");
    }
#endif
    return base / "quorvel" / "historico.jsonl";
}

SignatureHistory::SignatureHistory(std::filesystem::path file, HistoryLimits limits)
    : file_(std::move(file)), limits_(limits) {}

SignatureHistory::~SignatureHistory() = default;

bool SignatureHistory::append(const HistoryEntry& entry) {
    std::string line;
    try {
        line = history_entry_json(entry);
    } catch (const std::exception& error) {
        // Only memory can run out here; the signature is answered all the same.
        std::lock_guard lock(mutex_);
        logger()->error("history.write_failed reason={}", error.what());
        last_failure_ = fmt::format("Não foi possível gravar o histórico: {}", error.what());
        return false;
    }
    line += '\n';
    bool written = false;
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        const history_file::AppendResult result = history_file::append_durably(file_, line);
        if (result.torn_line_ended) {
            logger()->warn("history.torn_line_skipped file={}", files::utf8(file_));
        }
        if (result.error) {
            const std::string reason = result.error.message();
            logger()->error("history.write_failed reason={} step=\"{}\" file={}", reason,
                            result.step, files::utf8(file_));
            last_failure_ = fmt::format("Não foi possível gravar o histórico em {}: {} (ao {}).",
                                        files::utf8(file_), reason, result.step);
        } else {
            written = true;
            last_failure_.reset();
            if (result.size_after > limits_.rotate_bytes) {
                rotate(file_, limits_);
            }
        }
        listener = listener_;
    }
    notify(listener);
    return written;
}

std::optional<std::string> SignatureHistory::last_failure() const {
    std::lock_guard lock(mutex_);
    return last_failure_;
}

std::unique_ptr<HistoryReader> SignatureHistory::read_newest_first() const {
    std::vector<history_detail::HistorySource> sources;
    {
        // Under the lock no append is half written and no rotation is half done.
        std::lock_guard lock(mutex_);
        for (std::size_t index = 0; index <= limits_.kept_files; ++index) {
            const fs::path name = index == 0 ? file_ : rotated_name(file_, index);
            std::error_code error;
            auto handle = history_file::open_for_reading(name, error);
            if (error) {
                logger()->warn("history.read_failed file={} reason={}", files::utf8(name),
                               error.message());
            }
            if (handle) {
                sources.push_back({files::utf8(name), std::move(handle)});
            }
        }
    }
    return std::make_unique<history_detail::FileHistoryReader>(std::move(sources));
}

std::optional<HistoryEntry> SignatureHistory::newest() const {
    auto entries = read_newest_first()->next(1);
    if (entries.empty()) {
        return std::nullopt;
    }
    return std::move(entries.front());
}

void SignatureHistory::clear() {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t index = 0; index <= limits_.kept_files; ++index) {
            const fs::path name = index == 0 ? file_ : rotated_name(file_, index);
            if (const std::error_code error = history_file::remove_file(name)) {
                logger()->warn("history.clear_failed file={} reason={}", files::utf8(name),
                               error.message());
            }
        }
        history_file::sync_folder(file_.parent_path());
        logger()->info("history.cleared");
        listener = listener_;
    }
    notify(listener);
}

void SignatureHistory::set_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

}  // namespace quorvel
