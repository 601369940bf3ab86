/*
 * Drives the file-signing tab as a person would, by filling its fields and clicking its button,
 * and checks what comes out: the dialog shown, the log lines, the files written and the signature
 * count. The signature runs on a worker thread, so a test starts it and then runs the event loop
 * until the tab reports that it has ended. The fixture owns the state, the scripted dialogs and
 * the files that the tab and its worker use, and waits for the thread pool before any of them go.
 * A gate that holds the signer mid-signature lets the last tests examine a tab that is still busy
 * or already closed.
 */
#include "gui/tab_sign_file.hpp"

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "gui/tab_history.hpp"
#include "gui_test_support.hpp"
#include "pdf_samples.hpp"
#include "signing/file_signing.hpp"
#include "state/agent_state.hpp"
#include "support/platform.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Logger name by which the tests pick the tab's own lines out of everything captured.
const char* const LOGGER = "quorvel.gui.tab_sign_file";

// The document inside an attached envelope, after OpenSSL has checked the signature.
std::optional<std::string> verified_content(const Bytes& p7s) {
    // Reads straight from the caller's buffer without copying it, so `p7s` has to stay alive until
    // the parse is done.
    BioPtr in(BIO_new_mem_buf(p7s.data(), static_cast<int>(p7s.size())));
    std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo_free>> cms(
        d2i_CMS_bio(in.get(), nullptr));
    if (!cms) {
        return std::nullopt;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    // With no trust store given, the certificate chain check is switched off; the signature and
    // the digest of the content are still verified. The signer's certificate comes from the
    // envelope itself. No separate content is passed, so a detached signature fails here.
    // CMS_BINARY keeps line endings as they are, so the result can be compared byte for byte.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        return std::nullopt;
    }
    char* data = nullptr;
    // The pointer belongs to the memory BIO, so the bytes are copied out before `out` is released.
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Whether the bytes of `whole` begin with `prefix`.
bool starts_with(const Bytes& whole, const Bytes& prefix) {
    // The size test comes first because std::equal reads as many bytes from `whole` as `prefix`
    // has.
    return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Formats to the minute, 16 characters, in UTC or in the zone the C library holds at the moment of
// the call. A caller that changes the zone must therefore format before changing it back.
std::string format_minute(std::time_t t, bool utc) {
    std::tm parts{};
#if defined(_WIN32)
    if (utc) {
        gmtime_s(&parts, &t);
    } else {
        localtime_s(&parts, &t);
    }
#else
    if (utc) {
        gmtime_r(&t, &parts);
    } else {
        localtime_r(&t, &parts);
    }
#endif
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &parts);
    return text;
}

// Holds a signature inside the signer until the test opens it; opened at the latest when it goes,
// so that a failing test never leaves the worker waiting.
class SignatureGate {
public:
    // Relies on `open_` being declared before `wait_`: members are initialised in that order, and
    // the future has to come from a promise that already exists.
    SignatureGate() : wait_(open_.get_future().share()) {}
    ~SignatureGate() { open(); }

    // A signer whose signature waits here; `entered()` holds once it does.
    std::shared_ptr<TestSigner> held_signer() {
        auto signer = std::make_shared<TestSigner>(
            TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Assinante")),
            TestPki::shared().chain());
        // The future is captured by value so that a worker still waking up from wait() does not
        // depend on the gate's own copy. `entered_` is reached through `this`, so the gate must
        // exist when the signature begins.
        signer->on_sign = [this, wait = wait_] {
            // Set before the wait, so once a test sees it the worker is inside the signer and will
            // stay there until the gate opens.
            entered_ = true;
            wait.wait();
        };
        return signer;
    }
    bool entered() const { return entered_; }
    void open() {
        // A promise accepts one value and throws on a second. Tests open the gate themselves and
        // the destructor does it again, so the repeat has to do nothing.
        if (!opened_) {
            opened_ = true;
            open_.set_value();
        }
    }

private:
    std::promise<void> open_;
    std::shared_future<void> wait_;
    // Atomic because the worker writes it while the test thread polls it; `opened_` is touched by
    // the test thread alone.
    std::atomic<bool> entered_{false};
    bool opened_ = false;
};

// Each test starts with an A1 file and a document on disk and a tab with no signer. Tests that
// need one call activate_signer() or set their own.
class SignFileTabTest : public ::testing::Test {
protected:
    SignFileTabTest() {
        pfx = dir / "assinante.p12";
        write_pkcs12(pfx, TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Assinante")),
                     TestPki::shared(), P12Options{std::string("senha")});
        source = dir / "documento.pdf";
        // These are 27 bytes, because the accented letter takes two in UTF-8; the log line with
        // doc_bytes=27 depends on it.
        write_file(source, as_bytes("%PDF-1.4 conteúdo de teste"));
        tab = std::make_unique<SignFileTab>(nullptr, cfg, dialogs);
    }
    // No signature outlives the state and the files it was given.
    ~SignFileTabTest() override { QThreadPool::globalInstance()->waitForDone(); }

    void activate_signer() {
        // The signer gets the path and the password, and the file stays in `dir`, where a test can
        // remove it later.
        cfg.set_active_signer(std::make_shared<Pkcs12Signer>(pfx.string(), "senha"));
    }

    // A PDF is offered its signature in place first: the format named here is chosen.
    void start_signing(const std::string& file, const std::string& folder,
                       SignatureFormat format = SignatureFormat::cades) {
        // Forgets earlier dialogs, so that a test signing several times can expect exactly one for
        // each signature.
        dialogs.clear_shown();
        tab->file_field()->setText(QString::fromStdString(file));
        tab->folder_field()->setText(QString::fromStdString(folder));
        // Has to follow the file name, since naming a file makes the tab preselect a format, which
        // would replace a choice made earlier.
        choose_format(*tab, format);
        tab->sign_button()->click();
    }

    // The click, then the event loop until the tab has shown how its signature ended.
    void sign(const std::string& file, const std::string& folder,
              SignatureFormat format = SignatureFormat::cades) {
        start_signing(file, folder, format);
        // A fatal failure here returns only from this helper; the calling test goes on to its own
        // checks.
        ASSERT_TRUE(wait_for_signature()) << "the signature never ended";
    }

    // Whether the tab says that a signed PDF goes beside its original, under which name.
    bool pades_note_shown() const {
        for (const QLabel* label : tab->findChildren<QLabel*>()) {
            if (label->text().contains(QStringLiteral("contrato.pdf → contrato-assinado.pdf"))) {
                // isHidden() tells whether the label itself was hidden, and so works even when the
                // tab's window is not on screen.
                return !label->isHidden();
            }
        }
        // Reports a missing label as a failure of its own; returning false alone would look like a
        // note that is correctly hidden.
        ADD_FAILURE() << "no note on the signed PDF";
        return false;
    }

    bool wait_for_signature() {
        return wait_until([this] { return !tab->signing(); });
    }

    void expect_single_dialog(DialogKind kind, const QString& title, const QString& text) {
        // Fatal, because the lines below read element 0, which does not exist when nothing was
        // shown.
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].kind, kind) << dialog_kind_name(dialogs.shown()[0].kind);
        EXPECT_EQ(dialogs.shown()[0].title, title);
        EXPECT_EQ(dialogs.shown()[0].text, text);
        // The dialog has to belong to the window that holds the tab.
        EXPECT_EQ(dialogs.shown()[0].parent, tab->window());
    }

    TempDir dir;
    fs::path pfx, source;
    AgentState cfg;
    ScriptedDialogs dialogs;
    LogCapture capture;
    // Declared last so that it is destroyed first: it works with `cfg` and `dialogs`, which must
    // still exist at that point.
    std::unique_ptr<SignFileTab> tab;
};

// Tries once with both fields empty and once with valid ones. The same error both times shows that
// the certificate is checked before the fields are looked at.
TEST_F(SignFileTabTest, WithoutASignerOnlyTheCertificateErrorIsShown) {
    for (const auto& [file, folder] : {std::pair{std::string(), std::string()},
                                       std::pair{source.string(), dir.path().string()}}) {
        sign(file, folder);
        expect_single_dialog(
            DialogKind::Error, QStringLiteral("Certificado não disponível"),
            QStringLiteral(
                "Carregue um certificado (A1 ou A3) na aba Configuração antes de assinar."));
    }
    EXPECT_EQ(capture.messages(LOGGER),
              (std::vector<std::string>{"sign_file.validation certificate_not_loaded",
                                        "sign_file.validation certificate_not_loaded"}));
}

// When several inputs are wrong only the first is reported, the file before the folder, as the
// case with both empty shows. Text made of spaces counts as empty, and a folder given as the file
// counts as not found.
TEST_F(SignFileTabTest, InputsAreCheckedInOrderBeforeAnythingIsSigned) {
    activate_signer();
    const fs::path plain_file = dir / "ocupado.txt";
    write_file(plain_file, as_bytes("x"));
    const std::string missing = (dir / "sumiu.pdf").string();
    struct Case {
        std::string name, file, folder;
        DialogKind kind;
        QString title, text;
        std::string log;
    };
    const Case cases[] = {
        {"both empty", "", "", DialogKind::Warning, QStringLiteral("Validação"),
         QStringLiteral("Indique o arquivo a assinar."), "sign_file.validation missing_input_file"},
        {"blank file text", "   ", dir.path().string(), DialogKind::Warning,
         QStringLiteral("Validação"), QStringLiteral("Indique o arquivo a assinar."),
         "sign_file.validation missing_input_file"},
        {"blank folder text", source.string(), "  ", DialogKind::Warning,
         QStringLiteral("Validação"), QStringLiteral("Indique a pasta de destino."),
         "sign_file.validation missing_output_dir"},
        {"missing file", missing, dir.path().string(), DialogKind::Error, QStringLiteral("Erro"),
         QStringLiteral("Arquivo não encontrado:\n") + QString::fromStdString(missing),
         "sign_file.validation file_not_found path=" + missing},
        {"folder given as file", dir.path().string(), dir.path().string(), DialogKind::Error,
         QStringLiteral("Erro"),
         QStringLiteral("Arquivo não encontrado:\n") + QString::fromStdString(dir.path().string()),
         "sign_file.validation file_not_found path=" + dir.path().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture keeps the lines of all earlier cases, so each case compares with the count
        // before it and allows exactly one new line.
        const std::size_t before = capture.messages(LOGGER).size();
        sign(c.file, c.folder);
        expect_single_dialog(c.kind, c.title, c.text);
        const auto lines = capture.messages(LOGGER);
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), c.log);
    }
    // The first member of the snapshot is the number of signatures recorded.
    EXPECT_EQ(cfg.stats.snapshot().first, 0);
}

TEST_F(SignFileTabTest, FileGivenAsDestinationCannotBecomeAFolder) {
    activate_signer();
    const fs::path plain_file = dir / "ocupado.txt";
    write_file(plain_file, as_bytes("x"));
    sign(source.string(), plain_file.string());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Error);
    EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("Erro"));
    EXPECT_TRUE(dialogs.shown()[0].text.startsWith(
        QStringLiteral("Não foi possível criar ou aceder à pasta:\n")));
    // The fixed opening is 42 characters long, line break included, so a text longer than 45 must
    // carry a detail after it. The wording of that detail depends on the system and is not
    // compared.
    EXPECT_GT(dialogs.shown()[0].text.size(), 45);
    const auto lines = capture.messages(LOGGER);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(
                  "sign_file.os_error create_out_dir path=" + plain_file.string() + " err=", 0),
              0u);
    // The failed attempt to create a folder must leave the file that stands in its place.
    EXPECT_TRUE(fs::is_regular_file(plain_file));
}

// The time zone this process's C library converts local times with (nullopt: none set).
void set_zone(const std::optional<std::string>& zone) {
    // Changing the variable is not enough: the C library keeps the zone it read earlier, and
    // localtime_r need not look again, so the tzset call that follows makes the change count.
    set_environment("TZ", zone);
#if defined(_WIN32)
    _tzset();
#else
    ::tzset();
#endif
}

TEST_F(SignFileTabTest, SignsIntoAMissingFolderAndRecordsTheOutputNameInLocalTimeWithTheZone) {
    activate_signer();
    // A zone far from UTC makes a local-time recording visible.
    const char* old_tz = std::getenv("TZ");
    const std::optional<std::string> saved_tz =
        old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    // In this notation the sign is reversed: +05 lies west of Greenwich, five hours behind UTC,
    // which is why the recorded text must say UTC-05:00.
    set_zone("XYZ+05");
    const fs::path out_dir = dir / "saida" / "com" / "pais";
    const std::time_t before = std::time(nullptr);
    // The spaces around the path must be trimmed, or the file would not be found. None of the
    // three folder levels exists yet.
    sign("  " + source.string() + " ", out_dir.string());
    const std::time_t after = std::time(nullptr);
    // Formatted while the test zone is still set; after the restore below the same call could give
    // another hour.
    const std::string local_before = format_minute(before, false);
    const std::string local_after = format_minute(after, false);
    set_zone(saved_tz);

    // The suffix is added to the full name and does not replace .pdf.
    const fs::path output = out_dir / "documento.pdf.p7s";
    expect_single_dialog(
        DialogKind::Information, QStringLiteral("Assinatura"),
        QStringLiteral("Arquivo guardado:\n") + QString::fromStdString(output.string()));
    ASSERT_TRUE(fs::is_regular_file(output));
    EXPECT_EQ(verified_content(read_file(output)),
              std::optional<std::string>("%PDF-1.4 conteúdo de teste"));

    const auto [count, last] = cfg.stats.snapshot();
    EXPECT_EQ(count, 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->name, "documento.pdf.p7s");
    EXPECT_TRUE(last->ok);
    // The same clock as a failure's: local time, with the zone it was read in.
    ASSERT_EQ(last->time.size(), 43u) << last->time;
    EXPECT_EQ(last->time.substr(19), " (hora local, UTC-05:00)");
    const std::string minute = last->time.substr(0, 16);
    // The recording happens somewhere between the two clock readings, which may fall on either
    // side of a minute change, so either minute is right.
    EXPECT_TRUE(minute == local_before || minute == local_after) << last->time;
    // With five hours between the zones the two texts cannot match, so a recording made in UTC
    // would be caught here.
    EXPECT_NE(minute, format_minute(before, true));

    EXPECT_EQ(capture.messages(LOGGER),
              (std::vector<std::string>{"sign_file.start path=" + source.string() + " doc_bytes=27",
                                        "sign_file.saved path=" + output.string()}));
}

TEST_F(SignFileTabTest, OutputIsNamedAfterTheSourceAndReplacesAnExistingFile) {
    activate_signer();
    struct Case {
        std::string source_name, output_name;
    };
    // The second source already ends in .p7s and still gets another, so signing an envelope into
    // its own folder never replaces the envelope itself.
    const Case cases[] = {{"LEIAME", "LEIAME.p7s"}, {"ja-assinado.p7s", "ja-assinado.p7s.p7s"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source_name);
        const fs::path file = dir / c.source_name;
        write_file(file, as_bytes("dados"));
        // The source's own folder as destination, with an old envelope already there.
        write_file(dir / c.output_name, as_bytes("antigo"));
        sign(file.string(), dir.path().string());
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Information);
        EXPECT_EQ(verified_content(read_file(dir / c.output_name)),
                  std::optional<std::string>("dados"));
        EXPECT_EQ(cfg.stats.snapshot().second->name, c.output_name);
    }
    // Only the directories are dropped; a double extension stays whole.
    EXPECT_EQ(p7s_output_name("/a/b/c.tar.gz"), "c.tar.gz.p7s");
}

TEST_F(SignFileTabTest, SigningFailuresShowTheUserMessageAndLogTheCode) {
    activate_signer();
    const fs::path empty = dir / "vazio.pdf";
    write_file(empty, {});
    sign(empty.string(), (dir / "out").string());
    expect_single_dialog(DialogKind::Error, QStringLiteral("Assinatura"),
                         QStringLiteral("Documento inválido ou vazio."));
    // A refused document leaves no output file behind.
    EXPECT_FALSE(fs::exists(dir / "out" / "vazio.pdf.p7s"));
    EXPECT_EQ(capture.messages(LOGGER).back(), "sign_file.gui_error INVALID_DOCUMENT");

    // The A1 file removed after loading: the signer re-reads it for every signature.
    fs::remove(pfx);
    sign(source.string(), (dir / "out").string());
    // The path in the message is that of the certificate, not of the document, which is still
    // there.
    expect_single_dialog(
        DialogKind::Error, QStringLiteral("Assinatura"),
        QStringLiteral("Arquivo não encontrado: ") + QString::fromStdString(pfx.string()));
    EXPECT_EQ(capture.messages(LOGGER).back(), "sign_file.gui_error CERTIFICATE_INVALID");
    EXPECT_FALSE(fs::exists(dir / "out" / "documento.pdf.p7s"));
    EXPECT_EQ(cfg.stats.snapshot().first, 0) << "failures are not recorded";
}

TEST_F(SignFileTabTest, ReadAndWriteFailuresAreReportedWithTheSystemText) {
    activate_signer();
    // A regular file whose reading fails: the process's own memory at address 0.
    sign("/proc/self/mem", dir.path().string());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("Erro"));
    EXPECT_TRUE(
        dialogs.shown()[0].text.startsWith(QStringLiteral("Não foi possível ler o arquivo:\n")));
    // Only the start is compared, because what follows err= is the operating system's own text.
    EXPECT_EQ(capture.messages(LOGGER).back().rfind(
                  "sign_file.os_error read_source path=/proc/self/mem err=", 0),
              0u);
    // The start line is logged only after the document has been read, so a failed read must leave
    // none.
    for (const auto& m : capture.messages(LOGGER)) {
        EXPECT_EQ(m.find("sign_file.start"), std::string::npos);
    }

    // A folder in the way of the output file.
    const fs::path blocked = dir / "documento.pdf.p7s";
    // A directory with the output's exact name lets the document be read and signed but makes the
    // write fail, also for a user who may write anywhere.
    fs::create_directory(blocked);
    sign(source.string(), dir.path().string());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Error);
    EXPECT_TRUE(dialogs.shown()[0].text.startsWith(QStringLiteral("Não foi possível gravar ") +
                                                   QString::fromStdString(blocked.string()) +
                                                   QStringLiteral(":\n")));
    EXPECT_EQ(capture.messages(LOGGER).back().rfind(
                  "sign_file.os_error write_p7s path=" + blocked.string() + " err=", 0),
              0u);
    EXPECT_EQ(cfg.stats.snapshot().first, 0);
}

TEST_F(SignFileTabTest, APdfByItsNameOrItsFirstBytesIsOfferedItsSignatureInPlace) {
    const std::string pdf = one_file_pdf();
    // With 900 spaces in front the PDF header still falls within the first 1024 bytes; with the
    // 1100 of the next sample it begins beyond them.
    const std::string header_late = std::string(900, ' ') + pdf;
    const std::string header_too_late = std::string(1100, ' ') + pdf;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no such file
        bool offered;
    };
    // Either sign is enough: the name ending in .pdf in any case, even for a file that does not
    // exist or holds plain text, or a PDF header near the start. The last case has neither, since
    // substr(1) drops the % of the header and the name ends in .txt.
    const Case cases[] = {
        {"contrato.pdf", pdf, true},
        {"CONTRATO.Pdf", "o nome basta", true},
        {"ainda-nao-existe.pdf", std::nullopt, true},
        {"sem-extensao", pdf, true},
        {"cabecalho-dentro-de-1024.bin", header_late, true},
        {"cabecalho-depois-de-1024.bin", header_too_late, false},
        {"notas.txt", "texto comum", false},
        {"ainda-nao-existe.txt", std::nullopt, false},
        {"contrato.pdf.txt", pdf.substr(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        if (c.content) {
            write_file(file, as_bytes(*c.content));
        }
        // The leading spaces check that the name is trimmed here too, before the file is looked
        // at.
        tab->file_field()->setText(QStringLiteral("  ") + QString::fromStdString(file.string()));
        EXPECT_EQ(!tab->format_list()->isHidden(), c.offered);
        // Preselected for a PDF, whose note then says where it is written.
        EXPECT_EQ(tab->chosen_format(),
                  c.offered ? SignatureFormat::pades : SignatureFormat::cades);
        EXPECT_EQ(pades_note_shown(), c.offered);
    }
    QComboBox* list = tab->format_list();
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->itemText(0), QStringLiteral(".p7s"));
    EXPECT_EQ(list->itemText(1), QStringLiteral("PDF assinado (PAdES)"));

    // The person's choice holds while a PDF is named; the next PDF after another file starts
    // with the signature in place again.
    tab->file_field()->setText(QString::fromStdString((dir / "contrato.pdf").string()));
    choose_format(*tab, SignatureFormat::cades);
    EXPECT_EQ(tab->chosen_format(), SignatureFormat::cades);
    EXPECT_FALSE(pades_note_shown());
    // The loop above wrote this file with PDF content, so the tab moves from one PDF to another
    // and the choice stays.
    tab->file_field()->setText(QString::fromStdString((dir / "sem-extensao").string()));
    EXPECT_EQ(tab->chosen_format(), SignatureFormat::cades);
    // Naming a file that is no PDF ends the choice, so the PDF named next gets the preselected
    // format again.
    tab->file_field()->setText(QString::fromStdString((dir / "notas.txt").string()));
    tab->file_field()->setText(QString::fromStdString((dir / "contrato.pdf").string()));
    EXPECT_EQ(tab->chosen_format(), SignatureFormat::pades);
}

// Signs the same original three times. The name takes the first free number: none, then (2), then
// (3).
TEST_F(SignFileTabTest, APdfSignedInPlaceIsWrittenBesideTheOriginalAndNeverOverAFile) {
    activate_signer();
    const fs::path pdf = dir / "contrato.pdf";
    const Bytes original = bytes_of(one_file_pdf(2));
    write_file(pdf, original);
    // A folder typed there is not used: the signed PDF goes beside its original.
    const fs::path folder = dir / "saida";
    struct Case {
        const char* what;
        std::string folder;
        const char* written;
    };
    const Case cases[] = {
        {"first signature", folder.string(), "contrato-assinado.pdf"},
        {"a signed copy already there", "", "contrato-assinado (2).pdf"},
        {"two already there", "", "contrato-assinado (3).pdf"},
    };
    // Every signed copy and its bytes, compared again after each later signature to prove that a
    // new one takes a new name instead of replacing an old file.
    std::vector<std::pair<fs::path, Bytes>> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sign(pdf.string(), c.folder, SignatureFormat::pades);
        const fs::path written = dir / c.written;
        expect_single_dialog(
            DialogKind::Information, QStringLiteral("Assinatura"),
            QStringLiteral("Arquivo guardado:\n") + QString::fromStdString(written.string()));
        EXPECT_EQ(read_file(pdf), original) << "the original is never written";
        const Bytes signed_pdf = read_file(written);
        EXPECT_GT(signed_pdf.size(), original.size());
        // The signed file begins with the original, byte for byte, and everything the signature
        // adds comes after it.
        EXPECT_TRUE(starts_with(signed_pdf, original)) << "an incremental update of the original";
        expect_signed_pdf(original, written, 1);
        for (const auto& [path, bytes] : kept) {
            EXPECT_EQ(read_file(path), bytes) << path << " was written over";
        }
        kept.emplace_back(written, signed_pdf);
    }
    // The first case named this folder, and it must not even have been created.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(cfg.stats.snapshot().first, 3);
    EXPECT_EQ(cfg.stats.snapshot().second->name, "contrato-assinado (3).pdf");

    // The same PDF as a .p7s still goes into the chosen folder.
    sign(pdf.string(), folder.string(), SignatureFormat::cades);
    // The envelope holds the original, not one of the signed copies beside it.
    EXPECT_EQ(verified_content(read_file(folder / "contrato.pdf.p7s")),
              std::optional<std::string>(std::string(original.begin(), original.end())));
}

TEST_F(SignFileTabTest, APdfThatCannotBeSignedInPlaceShowsTheRefusalAndNothingIsWritten) {
    activate_signer();
    const std::string pdf = one_file_pdf();
    // A line added after the header moves every object away from where the table says it is.
    std::string shifted = pdf;
    // Inserts 19 bytes after the header line, so the offsets recorded for what follows are 19 too
    // small.
    shifted.insert(pdf.find('\n') + 1, "% uma linha a mais\n");
    const auto encrypted = [&](const char* user, const char* owner) {
        return bytes_of(encrypt(pdf, user, owner));
    };
    struct Case {
        const char* name;
        Bytes content;
        std::string_view message;
    };
    // The third file has an empty user password, so it opens without asking for one, and is
    // refused all the same. The last has the right extension but no PDF header, which shows that
    // the name alone gets a file offered, not signed.
    const Case cases[] = {
        {"danificado.pdf", bytes_of(shifted), messages::pdf_damaged},
        {"senha-de-abertura.pdf", encrypted("aberta", "dono"), messages::pdf_encrypted},
        {"so-restricoes.pdf", encrypted("", "dono"), messages::pdf_encrypted},
        {"texto.pdf", bytes_of("apenas texto, sem cabeçalho"), messages::pdf_invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        write_file(file, c.content);
        sign(file.string(), "", SignatureFormat::pades);
        expect_single_dialog(
            DialogKind::Error, QStringLiteral("Assinatura"),
            QString::fromUtf8(c.message.data(), static_cast<qsizetype>(c.message.size())));
        // The log code is the same for all four, so the message in the dialog is what tells the
        // reasons apart.
        EXPECT_EQ(capture.messages(LOGGER).back(), "sign_file.gui_error INVALID_DOCUMENT");
        EXPECT_EQ(read_file(file), c.content);
        // Rebuilds the name a success would have used, danificado-assinado.pdf for the first case,
        // to check that it is absent.
        const std::string stem = fs::path(c.name).stem().string();
        EXPECT_FALSE(fs::exists(dir / (stem + "-assinado.pdf")));
    }
    EXPECT_EQ(cfg.stats.snapshot().first, 0);
}

// Follows one signature in each format from the tab through the history to the table of the
// history tab.
TEST_F(SignFileTabTest, ALocalSignatureIsRecordedAndShownAsAskedByTheLocalFile) {
    auto history = std::make_shared<SignatureHistory>(dir / "dados" / "historico.jsonl");
    // Set before the history tab is built, so the tab finds the history in the state it is given.
    cfg.set_history(history);
    HistoryTab history_tab(nullptr, cfg, dialogs);
    activate_signer();
    for (const SignatureFormat format : {SignatureFormat::cades, SignatureFormat::pades}) {
        SCOPED_TRACE(std::string(format_name(format)));
        // Named after the format, so the two entries differ and the wait below cannot be satisfied
        // by the entry from the round before.
        const fs::path pdf = dir / (std::string(format_name(format)) + ".pdf");
        write_file(pdf, as_bytes(one_file_pdf()));
        sign(pdf.string(), (dir / "assinados").string(), format);
        const std::optional<HistoryEntry> newest = history->newest();
        ASSERT_TRUE(newest.has_value());
        // An entry without an origin stands for a local file, and the table shows it as "Arquivo
        // local".
        EXPECT_EQ(newest->origin, std::nullopt);
        EXPECT_EQ(newest->document, pdf.filename().string());
        EXPECT_EQ(newest->format, format);
        EXPECT_EQ(newest->outcome, HistoryOutcome::signed_ok);
        // The digest of the signed file is present for the signature in place and empty for the
        // .p7s.
        EXPECT_EQ(newest->signed_sha256.empty(), format != SignatureFormat::pades);
        // The history tab hears of the entry and shows it on top.
        ASSERT_TRUE(wait_until([&] {
            // The row count is tested first because entry(0) needs a row, and the table may still
            // be empty on the first pass.
            return history_tab.model()->rowCount() > 0 &&
                   history_tab.model()->entry(0).document == pdf.filename().string();
        }));
        EXPECT_EQ(history_tab.model()->index(0, HistoryModel::site_column).data().toString(),
                  QStringLiteral("Arquivo local"));
        EXPECT_EQ(history_tab.model()->index(0, HistoryModel::outcome_column).data().toString(),
                  QStringLiteral("Assinado"));
    }
    ASSERT_TRUE(wait_until([&] { return history_tab.model()->rowCount() == 2; }));
}

TEST_F(SignFileTabTest, ChoosersFillTheFieldsOnlyWhenSomethingIsChosen) {
    tab->file_field()->setText(QStringLiteral("antes"));
    tab->folder_field()->setText(QStringLiteral("antes"));
    // An answer of nullopt plays the part of a person who cancels the chooser; the fields must
    // then keep their text.
    dialogs.answer_path(DialogKind::OpenFile, std::nullopt);
    dialogs.answer_path(DialogKind::Folder, std::nullopt);
    tab->browse_file_button()->click();
    tab->browse_folder_button()->click();
    EXPECT_EQ(tab->file_field()->text(), QStringLiteral("antes"));
    EXPECT_EQ(tab->folder_field()->text(), QStringLiteral("antes"));

    dialogs.answer_path(DialogKind::OpenFile, QStringLiteral("/docs/a.pdf"));
    dialogs.answer_path(DialogKind::Folder, QStringLiteral("/saida"));
    tab->browse_file_button()->click();
    tab->browse_folder_button()->click();
    EXPECT_EQ(tab->file_field()->text(), QStringLiteral("/docs/a.pdf"));
    EXPECT_EQ(tab->folder_field()->text(), QStringLiteral("/saida"));
    // Nothing clears the list in this test, so entries 0 and 1 are the two choosers that were
    // cancelled.
    EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("Arquivo a assinar"));
    EXPECT_TRUE(dialogs.shown()[0].text.isEmpty()) << "no file-type filter";
    EXPECT_EQ(dialogs.shown()[1].title, QStringLiteral("Pasta de destino"));
}

// Uses the gate to stop the first signature halfway, then tries to start another by both routes.
TEST_F(SignFileTabTest, WhileASignatureRunsTheButtonStartsNoSecondOne) {
    SignatureGate gate;
    const auto held = gate.held_signer();
    cfg.set_active_signer(held);
    start_signing(source.string(), dir.path().string());
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));
    EXPECT_TRUE(tab->signing());
    EXPECT_FALSE(tab->sign_button()->isEnabled());
    tab->sign_button()->click();
    // Called directly because Qt ignores a click on a disabled button; this reaches the method
    // behind the button, which must itself refuse to start while a signature runs.
    tab->sign_and_save();
    EXPECT_TRUE(dialogs.shown().empty()) << "nothing is shown before the signature ends";

    gate.open();
    ASSERT_TRUE(wait_for_signature());
    EXPECT_TRUE(tab->sign_button()->isEnabled());
    expect_single_dialog(DialogKind::Information, QStringLiteral("Assinatura"),
                         QStringLiteral("Arquivo guardado:\n") +
                             QString::fromStdString((dir / "documento.pdf.p7s").string()));
    // One call to the signer shows that the extra attempts neither ran nor were queued for later.
    EXPECT_EQ(held->sign_calls.load(), 1);
    EXPECT_EQ(cfg.stats.snapshot().first, 1);
}

// The worker must be able to finish without the tab: the file, the record and the log line still
// come, and only the dialog is dropped.
TEST_F(SignFileTabTest, ATabClosedWhileItSignsIsNotTouchedAndTheWorkStillEnds) {
    SignatureGate gate;
    cfg.set_active_signer(gate.held_signer());
    start_signing(source.string(), dir.path().string());
    ASSERT_TRUE(wait_until([&] { return gate.entered(); }));

    // Destroyed while the worker is held inside the signer; opening the gate first could let the
    // signature end before the tab is gone.
    tab.reset();
    gate.open();
    QThreadPool::globalInstance()->waitForDone();
    // Whatever the work posted is delivered now, to no one.
    QCoreApplication::sendPostedEvents();
    // Runs after the pool is idle, so anything the worker posted is already queued and would be
    // delivered now if it still had a receiver.
    QCoreApplication::processEvents();

    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_EQ(verified_content(read_file(dir / "documento.pdf.p7s")),
              std::optional<std::string>("%PDF-1.4 conteúdo de teste"));
    EXPECT_EQ(cfg.stats.snapshot().first, 1);
    EXPECT_EQ(capture.messages(LOGGER).back(),
              "sign_file.saved path=" + (dir / "documento.pdf.p7s").string());
}

TEST_F(SignFileTabTest, AFailureOutsideTheSignerErrorsIsReportedAsTheHandlers) {
    // This signer throws what `failure` holds. A plain runtime_error is no signing error with a
    // message for the person, so it takes the path of an unexpected exception.
    auto failing = std::make_shared<TestSigner>(TestPki::shared().issue(KeyType::P256));
    failing->failure = std::make_exception_ptr(std::runtime_error("falha de outra natureza"));
    cfg.set_active_signer(failing);
    ::testing::internal::CaptureStderr();
    // sign() returns only after the signature has ended, so the error text is written while stderr
    // is still being captured.
    sign(source.string(), dir.path().string());
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("Exception in GUI event handler sign_and_save"), std::string::npos)
        << console;
    EXPECT_NE(console.find("falha de outra natureza"), std::string::npos) << console;
    EXPECT_TRUE(dialogs.shown().empty());
    // Even after an unexpected exception the tab has to be ready for another attempt.
    EXPECT_TRUE(tab->sign_button()->isEnabled());
    EXPECT_FALSE(fs::exists(dir / "documento.pdf.p7s"));
    EXPECT_EQ(cfg.stats.snapshot().first, 0);
}

}  // namespace
}  // namespace quorvel::test
