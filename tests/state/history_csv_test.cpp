#include "state/signature_history.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <ctime>
#include <optional>

using namespace quorvel;

namespace {

using Row = std::vector<std::string>;

// Reads CSV as a spreadsheet program does: ";" between cells, CRLF between rows, a cell that
// begins with a quote runs to the matching quote, and "" inside it stands for one quote.
std::vector<Row> parse_csv(const std::string& text) {
    std::vector<Row> rows;
    Row row;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"' && cell.empty()) {
            quoted = true;
        } else if (c == ';') {
            row.push_back(std::move(cell));
            cell.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::move(cell));
            cell.clear();
            rows.push_back(std::move(row));
            row.clear();
            ++i;
        } else {
            cell += c;
        }
    }
    EXPECT_FALSE(quoted) << "unterminated quote";
    EXPECT_TRUE(cell.empty() && row.empty()) << "last row without CRLF";
    return rows;
}

HistoryEntry entry_named(std::string document) {
    HistoryEntry entry;
    entry.time = std::chrono::sys_time<std::chrono::milliseconds>{
        std::chrono::milliseconds{1'797'549'122'123}};  // 2026-12-17T23:12:02.123Z
    entry.request_id = "r1";
    entry.origin = "https://portal.exemplo.gov.br";
    entry.document = std::move(document);
    entry.size = 1234;
    entry.sha256 = std::string(64, 'a');
    entry.format = SignatureFormat::cades_detached;
    entry.certificate =
        HistoryCertificate{std::string(64, 'c'), "JOÃO D'ÁVILA", "01234567890", "12345678000190"};
    entry.outcome = HistoryOutcome::failed;
    entry.error_code = "TOKEN_REMOVED";
    return entry;
}

// Runs with the local zone set to UTC-3 (Brasília, which keeps no summer time) and restores it.
class LocalZone {
public:
    LocalZone() {
        if (const char* zone = std::getenv("TZ")) {
            saved_ = zone;
        }
#if defined(_WIN32)
        _putenv_s("TZ", "BRT3");
        _tzset();
#else
        ::setenv("TZ", "<-03>3", 1);
        ::tzset();
#endif
    }
    ~LocalZone() {
#if defined(_WIN32)
        _putenv_s("TZ", saved_ ? saved_->c_str() : "");
        _tzset();
#else
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
#endif
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> saved_;
};

std::string csv_of(const std::vector<HistoryEntry>& entries) {
    std::ostringstream out;
    write_history_csv(out, entries);
    return out.str();
}

}  // namespace

TEST(HistoryCsvTest, NamesWithSeparatorsQuotesLineBreaksAndAccentsRoundTrip) {
    const LocalZone zone;
    const std::string name = "Contrato nº 12; \"versão\" final\r\nanexo ção.pdf";
    HistoryEntry local = entry_named("planilha.xlsx");
    local.origin.reset();
    local.certificate.reset();
    local.outcome = HistoryOutcome::signed_ok;
    local.format = SignatureFormat::pades;
    local.error_code.clear();
    local.signed_sha256 = std::string(64, 'f');
    const std::string text = csv_of({entry_named(name), local});

    ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
    const auto rows = parse_csv(text.substr(3));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (Row{"Data", "Site", "Documento", "Tamanho (bytes)", "SHA-256", "Formato",
                            "Titular", "CPF/CNPJ", "Certificado (id)", "Resultado",
                            "Código do erro", "SHA-256 do PDF assinado"}));
    const std::string date = "17/12/2026 20:12:02";
    EXPECT_EQ(rows[1], (Row{date, "https://portal.exemplo.gov.br", name, "1234",
                            std::string(64, 'a'), ".p7s separado do documento", "JOÃO D'ÁVILA",
                            "CNPJ 12.345.678/0001-90 / CPF 012.345.678-90", std::string(64, 'c'),
                            "Falhou", "TOKEN_REMOVED", ""}));
    EXPECT_EQ(rows[2],
              (Row{date, "Arquivo local", "planilha.xlsx", "1234", std::string(64, 'a'),
                   "PDF assinado (PAdES)", "", "", "", "Assinado", "", std::string(64, 'f')}));
}

TEST(HistoryCsvTest, CellsThatASpreadsheetWouldTakeForAFormulaAreMadeText) {
    const std::string prefixes[] = {"=", "+", "-", "@", "\t", "\r"};
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        const std::string hostile = prefix + "HYPERLINK(\"https://mal.example\";\"abrir\")";
        HistoryEntry entry = entry_named(hostile);
        entry.certificate->holder = prefix + "cmd|' /C calc'!A0";
        entry.certificate->cpf = "123";  // not a CPF's length: written as it is
        entry.certificate->cnpj.clear();
        const auto rows = parse_csv(csv_of({entry}).substr(3));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1][2], "'" + hostile);
        EXPECT_EQ(rows[1][6], "'" + prefix + "cmd|' /C calc'!A0");
        EXPECT_EQ(rows[1][7], "CPF 123");
    }
    // Only the first character counts.
    const auto rows = parse_csv(csv_of({entry_named("a=b-c@d.pdf")}).substr(3));
    EXPECT_EQ(rows[1][2], "a=b-c@d.pdf");
}
