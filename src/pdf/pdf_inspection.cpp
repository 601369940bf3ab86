#include "pdf/pdf_inspection.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/messages.hpp"
#include "pdf/pdf_objects.hpp"

#include <qpdf/QPDFExc.hh>

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

namespace quorvel {

using pdf_detail::integer_value;

namespace {

constexpr std::size_t HEADER_WINDOW = 1024;

// The largest cross-reference table whose reading is kept from the inspection to the update.
// A reading stays in memory while the person is asked, and up to sixteen requests wait in line: a
// crafted file of tens of MiB could name millions of objects. Larger tables (far beyond the
// 2 000-page document's 22 000) are read a second time instead.
constexpr std::size_t MAX_KEPT_XREF_ENTRIES = 200000;
// Deeper field trees than this are taken for loops of references.
constexpr int MAX_TREE_DEPTH = 64;

// Raised by a reading that succeeded but left qpdf's warnings behind: the file is read only by
// working around damage.
struct ReadWithWarnings {};

std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The offset after the file's last "startxref"; nullopt when there is none or no number after it.
std::optional<std::size_t> last_startxref(ByteView bytes) {
    const std::string_view text = as_text(bytes);
    const std::size_t at = text.rfind("startxref");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t i = at + 9;
    while (i < text.size() && std::strchr(" \t\r\n\f", text[i]) != nullptr && text[i] != '\0') {
        ++i;
    }
    std::size_t value = 0;
    const std::size_t first_digit = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first_digit < 15) {
        value = value * 10 + static_cast<std::size_t>(text[i] - '0');
        ++i;
    }
    if (i == first_digit) {
        return std::nullopt;
    }
    return value;
}

// Whether the cross-reference section at `offset` is a table (the keyword "xref").
bool xref_section_is_table(ByteView bytes, std::size_t offset) {
    const std::string_view text = as_text(bytes);
    while (offset < text.size() && std::strchr(" \t\r\n\f", text[offset]) != nullptr &&
           text[offset] != '\0') {
        ++offset;
    }
    return offset < text.size() && text.substr(offset, 4) == "xref";
}

// The /P of a DocMDP signature reference in signature dictionary `sig`, when it has one.
std::optional<int> docmdp_of(QPDFObjectHandle sig) {
    if (!sig.isDictionary()) {
        return std::nullopt;
    }
    QPDFObjectHandle references = sig.getKey("/Reference");
    if (!references.isArray()) {
        return std::nullopt;
    }
    std::optional<int> result;
    for (QPDFObjectHandle reference : references.aitems()) {
        if (!reference.isDictionary() || !reference.getKey("/TransformMethod").isName() ||
            reference.getKey("/TransformMethod").getName() != "/DocMDP") {
            continue;
        }
        int p = 2;
        QPDFObjectHandle params = reference.getKey("/TransformParams");
        long long value = 0;
        if (params.isDictionary() && integer_value(params.getKey("/P"), value)) {
            p = static_cast<int>(std::clamp(value, 1LL, 3LL));
        }
        result = result ? std::min(*result, p) : p;
    }
    return result;
}

void merge_docmdp(std::optional<int>& into, std::optional<int> p) {
    if (p) {
        into = into ? std::min(*into, *p) : *p;
    }
}

std::string text_of(QPDFObjectHandle value) {
    return value.isString() ? value.getUTF8Value() : std::string();
}

// Signature fields under `node` (a field of the form), depth first as the form lists them.
void collect_fields(QPDFObjectHandle node, const std::string& parent_name,
                    const std::string& inherited_type, int depth, std::set<QPDFObjGen>& seen,
                    PdfInspection& out) {
    if (!node.isDictionary() || depth > MAX_TREE_DEPTH) {
        return;
    }
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) {
        return;
    }
    std::string name = parent_name;
    if (node.hasKey("/T")) {
        const std::string partial = text_of(node.getKey("/T"));
        name = parent_name.empty() ? partial : parent_name + "." + partial;
    }
    std::string type = inherited_type;
    if (node.getKey("/FT").isName()) {
        type = node.getKey("/FT").getName();
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    bool has_field_kids = false;
    if (kids.isArray()) {
        for (QPDFObjectHandle kid : kids.aitems()) {
            // Kids without a partial name are the field's widgets, not fields of their own.
            if (kid.isDictionary() && kid.hasKey("/T")) {
                has_field_kids = true;
                collect_fields(kid, name, type, depth + 1, seen, out);
            }
        }
    }
    if (has_field_kids || type != "/Sig") {
        return;
    }
    PdfSignatureField field;
    field.name = name;
    QPDFObjectHandle value = node.getKey("/V");
    field.is_signed = !value.isNull();
    if (node.isIndirect()) {
        field.object_number = node.getObjGen().getObj();
        field.generation = node.getObjGen().getGen();
    }
    if (field.is_signed) {
        out.has_signatures = true;
        merge_docmdp(out.docmdp_permission, docmdp_of(value));
    }
    out.signature_fields.push_back(std::move(field));
}

PdfInspection read_inspection(ByteView bytes, bool attempt_recovery) {
    auto pdf = pdf_detail::open_pdf(bytes, attempt_recovery);
    if (pdf->isEncrypted()) {
        throw InvalidDocumentError(std::string(messages::pdf_encrypted));
    }
    PdfInspection out;
    QPDFObjectHandle trailer = pdf->getTrailer();
    QPDFObjectHandle root = trailer.getKey("/Root");
    if (!root.isDictionary() || !root.isIndirect()) {
        throw InvalidDocumentError(std::string(messages::pdf_invalid));
    }
    out.root_object_number = root.getObjGen().getObj();
    out.root_generation = root.getObjGen().getGen();
    QPDFObjectHandle info = trailer.getKey("/Info");
    if (info.isIndirect() && info.isDictionary()) {
        out.info_object_number = info.getObjGen().getObj();
        out.info_generation = info.getObjGen().getGen();
    }
    QPDFObjectHandle id = trailer.getKey("/ID");
    if (id.isArray() && id.getArrayNItems() == 2 && id.getArrayItem(0).isString() &&
        id.getArrayItem(1).isString()) {
        out.id_first_hex = to_hex_upper(as_bytes(id.getArrayItem(0).getStringValue()));
        out.id_second_hex = to_hex_upper(as_bytes(id.getArrayItem(1).getStringValue()));
    }
    long long size = 0;
    integer_value(trailer.getKey("/Size"), size);
    // The highest object number the cross-reference data names (getObjectCount would resolve
    // every object to find it).
    const auto table = pdf->getXRefTable();
    const std::size_t xref_entries = table.size();
    const long long highest = table.empty() ? 0 : table.rbegin()->first.getObj();
    out.next_object_number =
        static_cast<int>(std::clamp(std::max(size, highest + 1), 1LL, 8388607LL));

    QPDFObjectHandle pages = root.getKey("/Pages");
    long long count = 0;
    if (!pages.isDictionary() || !integer_value(pages.getKey("/Count"), count) || count < 1) {
        throw InvalidDocumentError(std::string(messages::pdf_invalid));
    }
    out.page_count = static_cast<int>(std::min<long long>(count, 1 << 30));

    QPDFObjectHandle form = root.getKey("/AcroForm");
    if (form.isDictionary() && form.getKey("/Fields").isArray()) {
        std::set<QPDFObjGen> seen;
        for (QPDFObjectHandle field : form.getKey("/Fields").aitems()) {
            collect_fields(field, {}, {}, 0, seen, out);
        }
    }
    QPDFObjectHandle perms = root.getKey("/Perms");
    if (perms.isDictionary() && perms.hasKey("/DocMDP")) {
        merge_docmdp(out.docmdp_permission, docmdp_of(perms.getKey("/DocMDP")));
        out.has_signatures = true;
    }

    const auto startxref = last_startxref(bytes);
    if (!startxref || *startxref >= bytes.size()) {
        throw ReadWithWarnings{};
    }
    out.startxref = *startxref;
    out.xref_is_stream = !xref_section_is_table(bytes, *startxref);

    if (pdf->anyWarnings()) {
        throw ReadWithWarnings{};
    }
    if (!attempt_recovery && xref_entries <= MAX_KEPT_XREF_ENTRIES) {
        // The update reads the same objects: a second parse of a large cross-reference table
        // would cost as much as this one.
        out.reading = std::make_shared<const PdfReading>(
            PdfReading{std::move(pdf), bytes.data(), bytes.size()});
    }
    return out;
}

}  // namespace

bool has_pdf_header(ByteView bytes) {
    const std::string_view head = as_text(bytes.first(std::min(bytes.size(), HEADER_WINDOW)));
    return head.find("%PDF-") != std::string_view::npos;
}

PdfInspection inspect_pdf(ByteView bytes) {
    if (!has_pdf_header(bytes)) {
        throw InvalidDocumentError(std::string(messages::pdf_invalid));
    }
    std::optional<PdfInspection> inspection;
    try {
        inspection = read_inspection(bytes, false);
    } catch (const InvalidDocumentError& e) {
        // Wrong offsets can hide the catalog from a reading that does not rebuild the table: the
        // second reading tells a damaged file from one that is not a PDF.
        if (e.user_message() != messages::pdf_invalid) {
            throw;
        }
    } catch (const SignerError&) {
        throw;
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) {
            throw InvalidDocumentError(std::string(messages::pdf_encrypted));
        }
    } catch (...) {
        // Read again below, this time letting the parser rebuild what it can.
    }
    if (!inspection) {
        bool readable = false;
        try {
            read_inspection(bytes, true);
            readable = true;
        } catch (const ReadWithWarnings&) {
            readable = true;
        } catch (const QPDFExc& e) {
            if (e.getErrorCode() == qpdf_e_password) {
                throw InvalidDocumentError(std::string(messages::pdf_encrypted));
            }
        } catch (const InvalidDocumentError& e) {
            if (e.user_message() == messages::pdf_encrypted) {
                throw;
            }
        } catch (...) {
            // Not a PDF the parser can read at all.
        }
        throw InvalidDocumentError(
            std::string(readable ? messages::pdf_damaged : messages::pdf_invalid));
    }
    if (inspection->docmdp_permission == 1) {
        throw DocumentLockedError();
    }
    return *inspection;
}

}  // namespace quorvel
