/*
 * Writes history entries as semicolon-separated text for a spreadsheet, a header row first and
 * then one row per entry. Each cell, header included, goes through write_row, which applies
 * guarded and then csv_quoted, while the other helpers turn times and taxpayer numbers into
 * readable text beforehand.
 */
#include "state/signature_history.hpp"

#include "core/time_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace quorvel {
namespace {

// A page chooses the document name and its origin's host: a cell a spreadsheet would read as a
// formula ("=HYPERLINK(…)", "+cmd|…", "@SUM(…)") is made text by a leading apostrophe, which
// spreadsheet programs hide.
std::string guarded(std::string_view cell) {
    std::string out;
    if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' ||
                          cell[0] == '\t' || cell[0] == '\r')) {
        out += '\'';
    }
    out.append(cell);
    return out;
}

// RFC 4180 quoting with ";" as the separator.
std::string csv_quoted(std::string_view cell) {
    // Only a separator, a quote or a line break forces quoting. The cell a"b;c becomes "a""b;c",
    // with the inner quote doubled.
    if (cell.find_first_of(";\"\r\n") == std::string_view::npos) {
        return std::string(cell);
    }
    std::string out = "\"";
    for (const char c : cell) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

template <std::size_t N>
void write_row(std::ostream& out, const std::array<std::string, N>& cells) {
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) {
            out << ';';
        }
        // Guard first, then quote: the apostrophe has to end up inside the quotes, as the first
        // character of the cell's content.
        out << csv_quoted(guarded(cells[i]));
    }
    out << "\r\n";
}

std::string local_text(std::chrono::sys_time<std::chrono::milliseconds> time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
    const std::tm local = local_calendar(seconds);
    // tm_mon counts from 0 and tm_year from 1900, so a month of 2 and a year of 124 print as 03
    // and 2024. Milliseconds are dropped.
    return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", local.tm_mday, local.tm_mon + 1,
                       local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

// CPF and CNPJ in their usual punctuation, which also keeps a spreadsheet from taking them for
// numbers and dropping their leading zeros.
std::string punctuated(std::string_view digits, std::string_view form) {
    const std::size_t needed = static_cast<std::size_t>(std::count(form.begin(), form.end(), '#'));
    // Each # takes one digit: 00123456789 has the 11 that the CPF form needs and becomes
    // 001.234.567-89. Any other length is returned as it came, which also keeps next within
    // digits.
    if (digits.size() != needed) {
        return std::string(digits);
    }
    std::string out;
    std::size_t next = 0;
    for (const char c : form) {
        out += c == '#' ? digits[next++] : c;
    }
    return out;
}

std::string taxpayer_ids(const HistoryCertificate& certificate) {
    const std::string cpf = certificate.cpf.empty()
                                ? std::string()
                                : "CPF " + punctuated(certificate.cpf, "###.###.###-##");
    const std::string cnpj = certificate.cnpj.empty()
                                 ? std::string()
                                 : "CNPJ " + punctuated(certificate.cnpj, "##.###.###/####-##");
    if (!cpf.empty() && !cnpj.empty()) {
        return cnpj + " / " + cpf;
    }
    // With one of the two missing this returns the other, and with both missing an empty cell.
    return cpf.empty() ? cnpj : cpf;
}

}  // namespace

void write_history_csv(std::ostream& out, const std::vector<HistoryEntry>& entries) {
    // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of accented
    // text; it must come before the header.
    out << "\xEF\xBB\xBF";
    // Header and rows both have 12 cells in the same order; a new column has to be added to both.
    write_row(
        out, std::array<std::string, 12>{"Data", "Site", "Documento", "Tamanho (bytes)", "SHA-256",
                                         "Formato", "Titular", "CPF/CNPJ", "Certificado (id)",
                                         "Resultado", "Código do erro", "SHA-256 do PDF assinado"});
    for (const HistoryEntry& entry : entries) {
        // Stands in for an absent certificate, so its cells come out from default values and the
        // row keeps its 12 columns.
        const HistoryCertificate none;
        const HistoryCertificate& certificate = entry.certificate ? *entry.certificate : none;
        write_row(out, std::array<std::string, 12>{
                           local_text(entry.time), entry.site(), entry.document,
                           std::to_string(entry.size), entry.sha256,
                           std::string(format_label(entry.format)), certificate.holder,
                           taxpayer_ids(certificate), certificate.id,
                           std::string(history_outcome_label(entry.outcome)), entry.error_code,
                           entry.signed_sha256});
    }
}

}  // namespace quorvel
