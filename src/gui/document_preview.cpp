#include "gui/document_preview.hpp"

#include "core/text.hpp"
#include "gui/gui_support.hpp"

#include <QByteArray>
#include <QMimeDatabase>
#include <QMimeType>

#include <array>
#include <string_view>

namespace quorvel {
namespace {

// An extension a preview may use, the detected types its content may have, and the extension of
// the copy. Types are compared by exact name, never by inheritance: a shell script sniffs as
// application/x-shellscript, HTML as text/html and SVG as image/svg+xml, and all of them inherit
// text/plain.
struct Viewable {
    std::string_view extension;
    std::array<std::string_view, 3> accepted;
    std::string_view copy_extension;
};

constexpr std::array<Viewable, 16> VIEWABLE = {{
    {"pdf", {"application/pdf"}, "pdf"},
    {"txt", {"text/plain"}, "txt"},
    // Structured text opens as plain text: a viewer of its own could follow links or run what
    // the file names (an XML style sheet, for instance).
    {"csv", {"text/plain"}, "txt"},
    {"json", {"text/plain", "application/json"}, "txt"},
    // XML with a declaration sniffs as application/xml; XHTML and SVG sniff as their own types
    // and are therefore refused.
    {"xml", {"application/xml", "text/plain"}, "txt"},
    {"png", {"image/png"}, "png"},
    {"jpg", {"image/jpeg"}, "jpg"},
    {"jpeg", {"image/jpeg"}, "jpeg"},
    {"gif", {"image/gif"}, "gif"},
    {"rtf", {"application/rtf"}, "rtf"},
    // Binary Office files are OLE compound storage: the content alone says no more than that.
    {"doc", {"application/x-ole-storage", "application/msword"}, "doc"},
    {"xls", {"application/x-ole-storage", "application/vnd.ms-excel"}, "xls"},
    // OOXML and ODF are zip archives; ODF sniffs as its own type when its "mimetype" member
    // comes first, as the standard asks.
    {"docx",
     {"application/zip", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
     "docx"},
    {"xlsx",
     {"application/zip", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
     "xlsx"},
    {"odt", {"application/zip", "application/vnd.oasis.opendocument.text"}, "odt"},
    {"ods", {"application/zip", "application/vnd.oasis.opendocument.spreadsheet"}, "ods"},
}};

// The extension a content gives a document whose name has none the table knows. Zip and OLE
// storage are absent: they do not say which kind of document they are.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> BY_CONTENT = {{
    {"application/pdf", "pdf"},
    {"text/plain", "txt"},
    {"application/xml", "txt"},
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"application/rtf", "rtf"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
}};

// Nothing can run from an empty file, whatever it is called.
constexpr std::string_view EMPTY_TYPE = "application/x-zerosize";

const Viewable* viewable_extension(std::string_view extension) {
    for (const Viewable& entry : VIEWABLE) {
        if (entry.extension == extension) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

QString preview_file_name(const std::string& display_name) {
    std::string name = clean_text(display_name);
    // Only the last part of anything that looks like a path.
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    std::string base = name;
    std::string extension = "bin";
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        const std::string found = ascii_lower(name.substr(dot + 1));
        base = name.substr(0, dot);
        if (viewable_extension(found) != nullptr) {
            extension = found;
        }
    }
    // No hidden file, no character that a file system refuses, and a length every one allows.
    std::string safe;
    for (const char c : base) {
        safe += (c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
                    ? '_'
                    : c;
    }
    while (!safe.empty() && (safe.front() == '.' || safe.front() == ' ')) {
        safe.erase(0, 1);
    }
    safe = trim(utf8_head(safe, 80));
    if (safe.empty()) {
        safe = "documento";
    }
    return qstr(safe + "." + extension);
}

PreviewPlan plan_preview(const std::string& display_name, ByteView content) {
    PreviewPlan plan;
    // Only the head is read: no copy of a large document is made.
    const QMimeType type = QMimeDatabase().mimeTypeForData(QByteArray::fromRawData(
        reinterpret_cast<const char*>(content.data()), static_cast<qsizetype>(content.size())));
    plan.detected_type = type.name();
    const std::string detected = type.name().toStdString();

    const QString named = preview_file_name(display_name);
    const qsizetype dot = named.lastIndexOf(QLatin1Char('.'));
    const QString base = named.left(dot);
    const std::string extension = named.mid(dot + 1).toStdString();

    std::string_view copy_extension;
    if (const Viewable* entry = viewable_extension(extension)) {
        for (const std::string_view accepted : entry->accepted) {
            if (!accepted.empty() && accepted == detected) {
                copy_extension = entry->copy_extension;
            }
        }
        if (detected == EMPTY_TYPE) {
            copy_extension = entry->copy_extension;
        }
    } else {
        for (const auto& [by_type, by_extension] : BY_CONTENT) {
            if (by_type == detected) {
                copy_extension = by_extension;
            }
        }
        if (detected == EMPTY_TYPE) {
            copy_extension = "txt";
        }
    }
    if (copy_extension.empty()) {
        return plan;
    }
    plan.viewable = true;
    plan.file_name = base + QLatin1Char('.') + qstr(copy_extension);
    return plan;
}

}  // namespace quorvel
