/*
 * Checks two parts of document preview: the decision whether a document may be opened and under
 * which file name, and the life of the folders that hold the copies. The decision tests feed
 * plan_preview tables of names and bytes, and a refused plan must carry no file name. The folder
 * tests build real folders under a temporary base and require remove_stale_previews to delete just
 * those whose owner is gone. How a crash is staged depends on the platform: a folder without a
 * lock file on Windows, a child process killed with SIGKILL elsewhere.
 */
#include "gui/document_preview.hpp"
#include "gui/preview_folder.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

// Built from pointer and length, so the zero bytes inside the binary samples count as content. The
// callers' strings outlive each plan_preview call, so a view into them stays valid there.
ByteView bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Heads of content the desktop would run or render with a browser engine, whatever the name.
const std::pair<const char*, std::string> DANGEROUS[] = {
    {"Windows executable", std::string("MZ\x90\0\x03\0\0\0\x04\0", 10)},
    {"ELF executable", std::string("\x7f"
                                   "ELF\x02\x01\x01\0\0\0",
                                   10)},
    {"shell script", "#!/bin/sh\necho hi\n"},
    {"python script", "#!/usr/bin/env python3\nprint(1)\n"},
    {"HTML", "<html><body>x</body></html>"},
    {"HTML with a doctype", "<!DOCTYPE html>\n<html><script>alert(1)</script>"},
    {"XHTML",
     "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><body/></html>"},
    {"SVG with a declaration",
     "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>"},
};

// Crosses the 9 contents above with 20 names, 180 pairs in all, because no extension, known or
// unknown, may make up for content of these kinds.
TEST(PlanPreview, ContentThatRunsOrRendersIsRefusedUnderEveryName) {
    // Besides ordinary extensions the list has a name without one, an empty name, and a path with
    // an upper-case extension.
    const char* const names[] = {
        "a.pdf",  "a.txt", "a.csv",  "a.json", "a.xml", "a.doc",     "a.xls",
        "a.docx", "a.odt", "a.rtf",  "a.png",  "a.jpg", "a",         "a.bin",
        "a.xyz",  "a.sh",  "a.html", "a.svg",  "",      "dir/a.TXT",
    };
    for (const auto& [what, content] : DANGEROUS) {
        for (const char* name : names) {
            SCOPED_TRACE(std::string(what) + " named \"" + name + "\"");
            const PreviewPlan plan = plan_preview(name, bytes_of(content));
            EXPECT_FALSE(plan.viewable) << plan.detected_type.toStdString();
            // A refused plan has an empty name as well as a false flag, so a caller that looks at
            // only one of them still gets a refusal.
            EXPECT_TRUE(plan.file_name.isEmpty());
        }
    }
}

// Name and content have to agree: a known extension sets what the bytes may be, and the bytes
// choose the extension only when the name has none that is known.
TEST(PlanPreview, TheContentMustBeWhatTheTableAcceptsForTheName) {
    const std::string pdf = "%PDF-1.7\n%\xe2\xe3\n1 0 obj\n<<>>\nendobj\n";
    // The binary samples give their length because a string built from a bare literal would stop
    // at the first zero byte, here after 8 of the 16 bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string jpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11);
    const std::string ole = std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1\0\0\0\0", 12);
    const std::string zip = std::string("PK\x03\x04\x14\0\0\0\x08\0", 10);
    const std::string text = "Contrato de prestação de serviços.\n";
    const std::string xml = "<?xml version=\"1.0\"?>\n<nota><valor>1</valor></nota>\n";
    const std::string noise = std::string("\0\x01\x02\x03\xfe\xff binário", 14);
    struct Case {
        const char* name;
        std::string content;
        std::optional<const char*> copy;  // empty: refused
    };
    // The copy's name may differ from the document's: foto.JPG becomes foto.jpg, arquivo.exe
    // holding a PDF becomes arquivo.pdf, and a name without an extension gets one added. Empty
    // content is accepted, keeping vazio.pdf as it is and turning vazio into vazio.txt. In the
    // last group the same bytes that pass under one name fail under another, as with the OLE
    // sample in texto.doc and texto.docx.
    const Case cases[] = {
        {"contrato.pdf", pdf, "contrato.pdf"},
        {"notas.txt", text, "notas.txt"},
        // Structured text opens as plain text.
        {"dados.csv", "a;b\n1;2\n", "dados.txt"},
        {"dados.json", "{\"a\": [1, 2]}", "dados.txt"},
        {"nota.xml", xml, "nota.txt"},
        {"nota.xml", "<nota>1</nota>", "nota.txt"},
        {"foto.JPG", jpeg, "foto.jpg"},
        {"foto.png", png, "foto.png"},
        {"texto.rtf", "{\\rtf1\\ansi texto}", "texto.rtf"},
        // Binary Office files sniff only as OLE storage, OOXML and ODF only as zip.
        {"texto.doc", ole, "texto.doc"},
        {"planilha.xls", ole, "planilha.xls"},
        {"texto.docx", zip, "texto.docx"},
        {"planilha.xlsx", zip, "planilha.xlsx"},
        {"texto.odt", zip, "texto.odt"},
        {"planilha.ods", zip, "planilha.ods"},
        {"vazio.pdf", "", "vazio.pdf"},
        // Without an extension the table knows, a type that names one chooses it.
        {"sem extensão", pdf, "sem extensão.pdf"},
        {"arquivo.exe", pdf, "arquivo.pdf"},
        {"imagem.bin", png, "imagem.png"},
        {"leia-me", text, "leia-me.txt"},
        {"vazio", "", "vazio.txt"},
        // A name whose content says otherwise, or a content that names no document type.
        {"contrato.pdf", text, std::nullopt},
        {"foto.png", pdf, std::nullopt},
        {"notas.txt", pdf, std::nullopt},
        {"notas.txt", xml, std::nullopt},
        {"texto.docx", ole, std::nullopt},
        {"texto.doc", zip, std::nullopt},
        {"foto.jpg", png, std::nullopt},
        {"arquivo", zip, std::nullopt},
        {"arquivo", ole, std::nullopt},
        {"arquivo", noise, std::nullopt},
        {"arquivo.pdf", noise, std::nullopt},
        {"arquivo.txt", noise, std::nullopt},
    };
    for (const Case& c : cases) {
        // The trace shows at most the first 12 bytes of the content, since several cases share a
        // name and differ only there.
        SCOPED_TRACE(std::string(c.name) + " holding " +
                     (c.content.empty() ? "nothing" : c.content.substr(0, 12)));
        const PreviewPlan plan = plan_preview(c.name, bytes_of(c.content));
        EXPECT_EQ(plan.viewable, c.copy.has_value()) << plan.detected_type.toStdString();
        // For a refusal the expected value is a null QString, which Qt compares equal to an empty
        // one.
        EXPECT_EQ(plan.file_name, c.copy ? QString::fromUtf8(*c.copy) : QString());
    }
}

#if defined(_WIN32)

// Windows: what a crashed agent leaves is a preview folder whose lock file Windows has deleted
// with the dead process's handle; a running agent's folder has its lock file open.
TEST(PreviewFolders, OnlyFoldersNoRunningAgentHoldsAreRemovedAndLinksAreLeftAlone) {
    QTemporaryDir base_dir;
    ASSERT_TRUE(base_dir.isValid());
    const std::string base = base_dir.path().toStdString();
    std::string gone;
    {
        // Lives in its own block so that its destructor runs at the closing brace, before the
        // check that the folder is gone.
        const PreviewFolder ours(base);
        ASSERT_TRUE(ours.valid());
        // rfind with start position 0 can match only at the beginning, so a result of 0 means
        // "starts with".
        ASSERT_EQ(ours.path().rfind(base + "/" + PreviewFolder::PREFIX, 0), 0u) << ours.path();
        QFile copy(QString::fromStdString(ours.path() + "/contrato.pdf"));
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
        copy.write("%PDF-1.7\n");
        // Closed before the block ends, because Windows by default does not delete a file that is
        // still open and the folder must go with its contents.
        copy.close();
        // Held while it lives: another run's clean-up leaves it.
        EXPECT_EQ(remove_stale_previews({base}), 0);
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(ours.path() + "/contrato.pdf")));
        gone = ours.path();
    }
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(gone))) << "removed with the object";

    // Left by a crash: the folder and the document, no open lock.
    const QString crashed = QString::fromStdString(base + "/" + PreviewFolder::PREFIX + "caiu");
    // Made by hand, without a PreviewFolder, so no lock is held on it: the state a dead process
    // leaves.
    ASSERT_TRUE(QDir().mkpath(crashed));
    QFile copy(crashed + "/contrato.pdf");
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.close();
    // Not preview folders of this agent: kept whatever their name.
    const QString other = QString::fromStdString(base + "/outra-pasta");
    // The two decoys each miss one condition: the first is a folder without the prefix, this one
    // has the prefix but is a plain file.
    const QString plain_file =
        QString::fromStdString(base + "/" + PreviewFolder::PREFIX + "arquivo");
    ASSERT_TRUE(QDir().mkpath(other));
    // The temporary QFile closes at the end of the statement, leaving an empty file that nobody
    // holds open.
    ASSERT_TRUE(QFile(plain_file).open(QIODevice::WriteOnly));

    // The result is the number of folders removed, so 1 means that only the crashed one went.
    EXPECT_EQ(remove_stale_previews({base}), 1);
    EXPECT_FALSE(QFileInfo::exists(crashed));
    EXPECT_TRUE(QFileInfo::exists(other));
    EXPECT_TRUE(QFileInfo::exists(plain_file));
    // A base folder that does not exist counts as having nothing to clean up, while a
    // PreviewFolder asked to live there reports itself invalid.
    EXPECT_EQ(remove_stale_previews({base + "/nao-existe"}), 0);
    const PreviewFolder nowhere(base + "/nao-existe");
    EXPECT_FALSE(nowhere.valid());
}

// There is a single candidate here, so the folder used for new previews and the list to clean up
// must name the same place.
TEST(PreviewFolders, PreviewsGoToTheUsersOwnTemporaryFolder) {
    EXPECT_EQ(preview_base_folder(), QDir::tempPath().toStdString());
    EXPECT_EQ(preview_base_folders(), std::vector<std::string>{QDir::tempPath().toStdString()});
}

#else

// Permission bits of the path itself, not of a link's target, with the set-id and sticky bits
// included. A path that cannot be examined gives -1, which equals no real mode.
int mode_of(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Uses lstat so that a link counts as present by itself, even when its target is gone; the
// clean-up test needs this to tell a kept link from a kept target.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A process of our own that makes a preview folder under `base` and keeps it until it is killed,
// as a running agent does.
class FolderHolder {
public:
    // Forks a child that creates the folder and sends its path back through a pipe; the
    // constructor returns once the path has arrived. If the pipe or the fork fails, path() stays
    // empty, which the tests assert against before going on.
    explicit FolderHolder(const std::string& base) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            // Created after the fork, so the folder belongs to the child alone and loses its owner
            // when that child dies.
            const PreviewFolder folder(base);
            const std::string line = folder.path() + "\n";
            (void)!::write(fds[1], line.data(), line.size());
            // The child must never leave this loop: returning would run the folder's destructor
            // and then the rest of the tests a second time. pause() comes back after a handled
            // signal, hence the loop.
            for (;;) {
                ::pause();
            }
        }
        ::close(fds[1]);
        char c = 0;
        // Stops at the newline rather than at end of file, since the living child keeps its end of
        // the pipe open and end of file would not come. If the child dies early the read returns 0
        // and the loop ends as well.
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
            path_ += c;
        }
        ::close(fds[0]);
    }
    ~FolderHolder() { kill(); }
    // A copy would hold the same process id, and both destructors would try to end that process.
    FolderHolder(const FolderHolder&) = delete;
    FolderHolder& operator=(const FolderHolder&) = delete;

    // Ends it the way a crash does: its folder's clean-up never runs.
    void kill() {
        // Makes a second call harmless, as when a test kills the holder and the destructor
        // follows. It also keeps -1 from reaching ::kill, where it would address every process the
        // user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // Reset only after waitpid has returned, when the child has ended and its open files
            // are closed, so a clean-up that follows finds no owner.
            pid_ = -1;
        }
    }
    const std::string& path() const { return path_; }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// Puts seven entries under one base, of which a single one, the killed child's folder, may be
// removed.
TEST(PreviewFolders, OnlyFoldersWhoseOwnerDiedAreRemovedAtStartUp) {
    QTemporaryDir base_dir;
    ASSERT_TRUE(base_dir.isValid());
    const std::string base = base_dir.path().toStdString();

    FolderHolder running(base);
    FolderHolder crashed(base);
    ASSERT_FALSE(running.path().empty());
    ASSERT_FALSE(crashed.path().empty());
    ASSERT_EQ(running.path().rfind(base + "/" + PreviewFolder::PREFIX, 0), 0u) << running.path();
    crashed.kill();
    ASSERT_TRUE(exists(crashed.path())) << "a crash leaves its folder";
    // Gives the dead folder a document, so the clean-up has to remove a folder that is not empty.
    QFile copy(QString::fromStdString(crashed.path() + "/contrato.pdf"));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write("%PDF-1.7\n");
    copy.close();

    // Created after both forks, so neither child inherits anything this folder holds open.
    const PreviewFolder ours(base);
    ASSERT_TRUE(ours.valid());
    // What is not a preview folder of this agent stays, whatever its name.
    const std::string other = base + "/outra-pasta";
    const std::string plain_file = base + "/" + PreviewFolder::PREFIX + "arquivo";
    const std::string link = base + "/" + PreviewFolder::PREFIX + "atalho";
    // Has no preview prefix, so its survival shows that the clean-up did not follow the link to
    // it.
    const std::string link_target = base + "/alvo";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(link_target.c_str(), 0700), 0);
    ASSERT_TRUE(QFile(QString::fromStdString(plain_file)).open(QIODevice::WriteOnly));
    ASSERT_EQ(::symlink(link_target.c_str(), link.c_str()), 0);

    EXPECT_EQ(remove_stale_previews({base}), 1);
    EXPECT_FALSE(exists(crashed.path()));
    EXPECT_TRUE(exists(running.path())) << "another session still shows it";
    EXPECT_TRUE(exists(ours.path()));
    for (const std::string& kept : {other, plain_file, link, link_target}) {
        EXPECT_TRUE(exists(kept)) << kept;
    }

    running.kill();
    // The same folder that was kept a moment ago now counts as stale; the owner's death is all
    // that changed.
    EXPECT_EQ(remove_stale_previews({base}), 1);
    EXPECT_FALSE(exists(running.path()));
    EXPECT_TRUE(exists(ours.path()));
    EXPECT_EQ(remove_stale_previews({base + "/nao-existe"}), 0);
}

TEST(PreviewFolders, AFolderIsPrivateLockedWhileItLivesAndGoneAfter) {
    QTemporaryDir base_dir;
    ASSERT_TRUE(base_dir.isValid());
    std::string path;
    {
        const PreviewFolder folder(base_dir.path().toStdString());
        ASSERT_TRUE(folder.valid());
        path = folder.path();
        EXPECT_EQ(mode_of(path), 0700);
        QFile file(QString::fromStdString(path + "/a.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        // The clean-up also spares a folder held by the very process that runs it.
        EXPECT_EQ(remove_stale_previews({base_dir.path().toStdString()}), 0);
    }
    EXPECT_FALSE(exists(path));
    const PreviewFolder nowhere(base_dir.path().toStdString() + "/nao-existe");
    EXPECT_FALSE(nowhere.valid());
}

// Only an absolute path to a real directory with mode 0700 is taken from XDG_RUNTIME_DIR;
// otherwise previews go to the temporary folder.
TEST(PreviewFolders, TheRuntimeFolderIsUsedOnlyWhenItIsPrivate) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string because the pointer from getenv may stop being valid once the variable
    // is changed below.
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const std::string runtime = scratch.path().toStdString() + "/runtime";
    const std::string link = scratch.path().toStdString() + "/atalho";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(runtime.c_str(), link.c_str()), 0);
    const std::string temp = QDir::tempPath().toStdString();

    struct Case {
        const char* what;
        std::optional<std::string> value;
        int mode;
        std::string expected;
    };
    // Each refused case breaks one condition. The link leads to a directory that would pass with
    // mode 0700, so it is refused for being a link.
    const Case cases[] = {
        {"private", runtime, 0700, runtime},        {"others may enter", runtime, 0755, temp},
        {"others may write", runtime, 0777, temp},  {"a link to it", link, 0700, temp},
        {"a relative path", "runtime", 0700, temp}, {"not set", std::nullopt, 0700, temp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each case, which undoes the 0777 of the case before the link. chmod is
        // used because, unlike the mode given to mkdir, it is not reduced by the umask.
        ASSERT_EQ(::chmod(runtime.c_str(), static_cast<mode_t>(c.mode)), 0);
        if (c.value) {
            ::setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        EXPECT_EQ(preview_base_folder(), c.expected);
        const std::vector<std::string> bases = preview_base_folders();
        // The folder in use comes first and the temporary folder last; when the runtime folder is
        // refused both positions name the same path.
        EXPECT_EQ(bases.front(), c.expected);
        EXPECT_EQ(bases.back(), temp) << "a run that used the other folder is cleaned up too";
    }
    // Unset and empty are different states of the variable, so a variable that was missing is
    // removed again instead of being set to "".
    if (previous) {
        ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

#endif

}  // namespace
}  // namespace quorvel::test
