/*
 * Builds the bytes that, appended to a PDF, add a signature field and a signature dictionary with
 * room for a CMS signature. prepare_pdf_signature checks the options, writes the changed and new
 * objects through UpdateWriter, closes with a cross-reference section of the original's kind, then
 * patches in /ByteRange. pdf_byte_range_sha256 hashes the original and the update except for the
 * reserved gap, and place_pdf_signature fills that gap. Both need the result of the preparation,
 * and the hash needs the same original too. The original bytes are never altered.
 */
#include "pdf/pdf_signature.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/messages.hpp"
#include "pdf/pdf_appearance.hpp"
#include "pdf/pdf_objects.hpp"
#include "pdf/pdf_page_tree.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

namespace quorvel {

using pdf_detail::pdf_number;
using pdf_detail::reference;

namespace {

// Room for "0 a b c" with offsets of up to ten digits; the numbers are patched in afterwards
// with blanks after them, so the file's length never changes.
constexpr std::size_t BYTE_RANGE_WIDTH = 40;

// With duplicate names the first field in form order wins. The pointer leads into `inspection` and
// is valid only while its field list is unchanged; null means no such field.
const PdfSignatureField* find_field(const PdfInspection& inspection, const std::string& name) {
    for (const auto& field : inspection.signature_fields) {
        if (field.name == name) {
            return &field;
        }
    }
    return nullptr;
}

// The first "Assinatura<n>" that no field at the top of the form is named.
std::string new_field_name(QPDFObjectHandle form) {
    std::set<std::string> taken;
    if (form.isDictionary() && form.getKey("/Fields").isArray()) {
        for (QPDFObjectHandle field : form.getKey("/Fields").aitems()) {
            if (field.isDictionary() && field.getKey("/T").isString()) {
                taken.insert(field.getKey("/T").getUTF8Value());
            }
        }
    }
    // With Assinatura1 and Assinatura3 taken, the answer is Assinatura2. The set is finite, so the
    // loop ends.
    for (int n = 1;; ++n) {
        std::string name = "Assinatura" + std::to_string(n);
        if (!taken.contains(name)) {
            return name;
        }
    }
}

// The update being written: its text and the offsets (in the whole file) of its objects.
class UpdateWriter {
public:
    // `original_size` is added to every position, so the offsets count from the start of the final
    // file, not of the update.
    explicit UpdateWriter(std::size_t original_size) : base_(original_size) {}

    // Returns where `body` starts in text().
    std::size_t object(int number, int generation, const std::string& body) {
        // The offset is taken before the "n g obj" line, where a cross-reference entry must point.
        // With a 5000-byte original and one newline already in the text, the first object is at
        // 5001. Writing the same number again would make the entry point to the later body.
        offsets_[number] = {base_ + text_.size(), generation};
        text_ += std::to_string(number) + " " + std::to_string(generation) + " obj\n";
        const std::size_t body_at = text_.size();
        text_ += body;
        text_ += "\nendobj\n";
        return body_at;
    }

    // Once an object is recorded, an edit through this reference must keep the text's length, or
    // the offsets stored for what follows become wrong.
    std::string& text() { return text_; }
    std::size_t position() const { return base_ + text_.size(); }

    // A cross-reference table and trailer (also for a hybrid original: its own trailer names
    // its /XRefStm for readers that look for it).
    void table(const std::string& trailer_entries) {
        // startxref must name the place of the "xref" keyword, so the position is taken before it
        // is written.
        const std::size_t at = position();
        text_ += "xref\n";
        for_each_run([&](int first, int count, Offsets::const_iterator it) {
            text_ += std::to_string(first) + " " + std::to_string(count) + "\n";
            for (int k = 0; k < count; ++k, ++it) {
                char entry[32];
                // Table entries must be exactly 20 bytes, since readers compute their places: 10
                // digits, a blank, 5 digits, a blank, "n" and a two-byte line end. An object at
                // 5001 gives "0000005001 00000 n".
                std::snprintf(entry, sizeof entry, "%010zu %05d n\r\n", it->second.first,
                              it->second.second);
                text_ += entry;
            }
        });
        text_ +=
            "trailer\n<< " + trailer_entries + ">>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    }

    // A cross-reference stream, object `number`, which lists itself too.
    void stream(int number, const std::string& trailer_entries) {
        const std::size_t at = position();
        // The stream registers itself before the runs are visited, or its own entry would be
        // missing from the data.
        offsets_[number] = {at, 0};
        // This stream is the last object written, so its offset is the largest and decides how
        // many bytes an offset takes. At 70000 the width is 3, because 70000 >> 16 is 1 and 70000
        // >> 24 is 0.
        const std::size_t widest = offsets_.rbegin() != offsets_.rend() ? at : 0;
        int width = 1;
        while (width < 8 && (widest >> (8 * width)) != 0) {
            ++width;
        }
        std::string index;
        std::string data;
        for_each_run([&](int first, int count, Offsets::const_iterator it) {
            index += std::to_string(first) + " " + std::to_string(count) + " ";
            for (int k = 0; k < count; ++k, ++it) {
                // Each record is a type byte 1 (an object in use, not compressed), the offset with
                // its high byte first, and a two-byte generation. With width 3, generation 0 at
                // offset 5001 is 01 00 13 89 00 00. The sizes must agree with the /W array below.
                data += '\x01';
                for (int b = width - 1; b >= 0; --b) {
                    data += static_cast<char>((it->second.first >> (8 * b)) & 0xFF);
                }
                data += static_cast<char>((it->second.second >> 8) & 0xFF);
                data += static_cast<char>(it->second.second & 0xFF);
            }
        });
        // Drops the last blank. The index is never empty here, because the stream lists at least
        // itself.
        index.pop_back();
        // The data is stored without a filter, so /Length is its plain size, without the line end
        // before "endstream".
        text_ += std::to_string(number) + " 0 obj\n<< /Type /XRef " + trailer_entries + "/W [1 " +
                 std::to_string(width) + " 2] /Index [" + index + "] /Length " +
                 std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
        text_ += "startxref\n" + std::to_string(at) + "\n%%EOF\n";
    }

private:
    using Offsets = std::map<int, std::pair<std::size_t, int>>;

    // Calls visit(first, count, iterator at first) for each run of consecutive object numbers:
    // the subsections of a table and the /Index pairs of a stream alike.
    template <typename Visit>
    void for_each_run(Visit visit) const {
        // The map is sorted by object number, so one pass finds the runs: objects 3, 7, 8 and 9
        // give visits (3, 1) and (7, 3).
        for (auto it = offsets_.begin(); it != offsets_.end();) {
            auto end = it;
            int count = 0;
            while (end != offsets_.end() && end->first == it->first + count) {
                ++end;
                ++count;
            }
            visit(it->first, count, it);
            it = end;
        }
    }

    // The original file's size, the offset at which the update will be appended.
    std::size_t base_;
    std::string text_;
    // Object number to file offset and generation; the ordering by number is what for_each_run
    // relies on.
    Offsets offsets_;
};

// /ByteRange and /Contents are written last, after the texts the caller supplies, because
// prepare_pdf_signature finds them by searching backwards. An entry added after them must not
// contain either key.
std::string signature_dictionary(const PdfInspection& inspection,
                                 const PdfSignatureOptions& options) {
    std::string out = "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /M " +
                      pdf_detail::date_string(options.signing_time);
    if (!options.signer_name.empty()) {
        out += " /Name " + pdf_detail::text_string(options.signer_name);
    }
    if (!options.reason.empty()) {
        out += " /Reason " + pdf_detail::text_string(options.reason);
    }
    if (!options.location.empty()) {
        out += " /Location " + pdf_detail::text_string(options.location);
    }
    // Certifies the document (form filling and further signatures allowed) only on its first
    // signature; no /Perms entry in the catalog, which some readers handle badly.
    if (options.certify && !inspection.has_signatures && !inspection.docmdp_permission) {
        out +=
            " /Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type "
            "/TransformParams /P 2 /V /1.2 >> >>]";
    }
    // Blanks hold the place of the numbers, which are known only once the whole update has its
    // final length.
    out += " /ByteRange [" + std::string(BYTE_RANGE_WIDTH, ' ') + "] /Contents <";
    // Two hex digits stand for each byte: a capacity of 4 reserves 8 zeros.
    out += std::string(options.contents_capacity * 2, '0');
    out += "> >>";
    return out;
}

// An empty view is skipped, so its data pointer is never handed to OpenSSL.
void sha256_update(EVP_MD_CTX* context, ByteView bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256");
    }
}

// The checks of check_pdf_signature_options that the inspection answers.
void check_options(const PdfInspection& inspection, const PdfSignatureOptions& options) {
    if (!options.field_name.empty()) {
        // A named field keeps the widget it has, so a new mark cannot be asked for along with it.
        if (options.appearance) {
            throw InvalidRequestError(std::string(messages::pdf_appearance_invalid));
        }
        const PdfSignatureField* field = find_field(inspection, options.field_name);
        // Object number 0 marks a field that is not an indirect object; it has no number under
        // which the update could replace it.
        if (field == nullptr || field->object_number == 0) {
            throw InvalidRequestError(std::string(messages::pdf_field_not_found));
        }
        if (field->is_signed) {
            throw InvalidRequestError(std::string(messages::pdf_field_already_signed));
        }
    }
    if (options.appearance) {
        const PdfSignatureAppearance& a = *options.appearance;
        // The negated comparisons also reject NaN, which `width <= 0` would let through. Infinity
        // passes them and is caught by isfinite.
        if (!(a.width > 0) || !(a.height > 0) || !std::isfinite(a.x) || !std::isfinite(a.y) ||
            !std::isfinite(a.width) || !std::isfinite(a.height)) {
            throw InvalidRequestError(std::string(messages::pdf_appearance_invalid));
        }
        if (a.page < 1 || a.page > inspection.page_count) {
            throw InvalidRequestError(std::string(messages::pdf_page_not_found));
        }
    }
}

// The visible mark's rectangle against its page, with the document open in `pdf`.
void check_rectangle(QPDF& pdf, const PdfSignatureOptions& options) {
    // Runs after check_options, which has already ruled out NaN: every comparison below would be
    // false for it, and the rectangle would pass.
    if (options.appearance) {
        const PdfSignatureAppearance& a = *options.appearance;
        const auto geometry = pdf_detail::page_geometry(pdf, a.page);
        if (!geometry) {
            throw InvalidRequestError(std::string(messages::pdf_page_not_found));
        }
        const PdfRectangle& box = geometry->box;
        const double llx = box.llx + a.x;
        const double lly = box.lly + a.y;
        // x and y are distances from the box's lower left corner. With a box from 10 to 605
        // across, x 500 and width 100 end at 610 and are refused.
        if (a.x < 0 || a.y < 0 || llx + a.width > box.urx || lly + a.height > box.ury) {
            throw InvalidRequestError(std::string(messages::pdf_rectangle_outside_page));
        }
    }
}

}  // namespace

void check_pdf_signature_options(ByteView bytes, const PdfInspection& inspection,
                                 const PdfSignatureOptions& options) {
    check_options(inspection, options);
    // Without a mark the inspection alone answers, and the document is not parsed again.
    if (!options.appearance) {
        return;  // nothing more to read in the document
    }
    try {
        // Owns the new parse when the kept one does not fit, so it must live until check_rectangle
        // returns.
        std::unique_ptr<QPDF> fresh;
        check_rectangle(pdf_detail::reading_of(inspection.reading, bytes, fresh), options);
    } catch (const SignerError&) {
        throw;
    } catch (const std::exception&) {
        throw InvalidDocumentError(std::string(messages::pdf_invalid));
    }
}

namespace {

// Writes the new field with its widget (and the mark's appearance) on its page, and the page or
// its /Annots array with the widget added. Returns the field's reference.
std::string write_new_field(QPDF& pdf, UpdateWriter& writer, int& next, int signature_number,
                            const PdfSignatureOptions& options) {
    // An invisible signature still needs a widget on some page, and page 1 takes it.
    const int page_number = options.appearance ? options.appearance->page : 1;
    const auto geometry = pdf_detail::page_geometry(pdf, page_number);
    if (!geometry) {
        throw InvalidRequestError(std::string(messages::pdf_page_not_found));
    }
    // `next` is the caller's counter; what is taken here must show in it, because the trailer's
    // /Size and a cross-reference stream's number come from it.
    const int field_number = next++;
    const std::string field = reference(field_number);
    // A rectangle without area keeps the widget invisible when no appearance is asked for.
    std::string rectangle = "[0 0 0 0]";
    std::string appearance;
    if (options.appearance) {
        // The given coordinates start at the lower left of the page's CropBox.
        const PdfSignatureAppearance& a = *options.appearance;
        const double llx = geometry->box.llx + a.x;
        const double lly = geometry->box.lly + a.y;
        rectangle = "[" + pdf_number(llx) + " " + pdf_number(lly) + " " +
                    pdf_number(llx + a.width) + " " + pdf_number(lly + a.height) + "]";
        const int form_number = next++;
        appearance = " /AP << /N " + reference(form_number) + " >>";
        writer.object(form_number, 0,
                      pdf_detail::mark_form_object(options.appearance_lines, a.width, a.height));
    }
    QPDFObjectHandle form = pdf.getRoot().getKey("/AcroForm");
    // One dictionary serves as both field and widget. Its /V names the signature object by its
    // number, before that object is written.
    writer.object(field_number, 0,
                  "<< /FT /Sig /T " + pdf_detail::text_string(new_field_name(form)) + " /V " +
                      reference(signature_number) + " /Type /Annot /Subtype /Widget /F 132 /P " +
                      reference(geometry->object_number, geometry->generation) + " /Rect " +
                      rectangle + appearance + " >>");

    QPDFObjectHandle page = pdf.getObject(geometry->object_number, geometry->generation);
    QPDFObjectHandle annots = page.getKey("/Annots");
    // An update replaces whole objects. When /Annots is an object of its own, only that array is
    // written again with the widget added, and the page stays as it is.
    if (annots.isArray() && annots.isIndirect()) {
        writer.object(annots.getObjGen().getObj(), annots.getObjGen().getGen(),
                      "[" + pdf_detail::array_items(annots) + " " + field + "]");
    } else {
        const std::string items =
            annots.isArray() ? pdf_detail::array_items(annots) + " " : std::string();
        // A direct or missing /Annots lives in the page's own dictionary, so the page is rewritten
        // with its other entries copied. Leaving out the old /Annots avoids a duplicate key.
        writer.object(geometry->object_number, geometry->generation,
                      "<< " + pdf_detail::dictionary_entries(page, {"/Annots"}) + "/Annots [" +
                          items + field + "] >>");
    }
    return field;
}

// Writes the form with `new_field` (when not empty) added to its fields, and /SigFlags 3
// (signatures exist, and the file is to be changed only by appending): the form's own object
// when it has one, the catalog otherwise.
void write_form(QPDF& pdf, UpdateWriter& writer, const PdfInspection& inspection,
                const std::string& new_field) {
    QPDFObjectHandle root = pdf.getRoot();
    QPDFObjectHandle form = root.getKey("/AcroForm");
    QPDFObjectHandle fields = form.isDictionary() ? form.getKey("/Fields") : QPDFObjectHandle();
    std::string fields_entry;
    if (fields.isArray() && fields.isIndirect()) {
        // Signing an existing field adds nothing to the list, so a separate /Fields array is not
        // rewritten but merely referred to again.
        if (!new_field.empty()) {
            writer.object(fields.getObjGen().getObj(), fields.getObjGen().getGen(),
                          "[" + pdf_detail::array_items(fields) + " " + new_field + "]");
        }
        fields_entry = "/Fields " + fields.unparse() + " ";
    } else {
        std::string items = fields.isArray() ? pdf_detail::array_items(fields) : std::string();
        if (!new_field.empty()) {
            // The blank goes in only between items, so a form without fields gets just the new
            // reference.
            items += (items.empty() ? "" : " ") + new_field;
        }
        fields_entry = "/Fields [" + items + "] ";
    }
    const std::string body =
        "<< " +
        (form.isDictionary() ? pdf_detail::dictionary_entries(form, {"/Fields", "/SigFlags"})
                             : std::string()) +
        fields_entry + "/SigFlags 3 >>";
    // A direct or missing form has no object number of its own, so it is written inside a new copy
    // of the catalog, whose other entries are kept.
    if (form.isDictionary() && form.isIndirect()) {
        writer.object(form.getObjGen().getObj(), form.getObjGen().getGen(), body);
    } else {
        writer.object(inspection.root_object_number, inspection.root_generation,
                      "<< " + pdf_detail::dictionary_entries(root, {"/AcroForm"}) + "/AcroForm " +
                          body + " >>");
    }
}

// The trailer's entries of the update, the original's kept: /Size, /Root, /Info, /ID, /Prev.
std::string trailer_entries(const PdfInspection& inspection, int size) {
    // /Size must be one more than the highest object number in use, which is what the caller
    // passes.
    std::string out = "/Size " + std::to_string(size) + " /Root " +
                      reference(inspection.root_object_number, inspection.root_generation) + " ";
    if (inspection.info_object_number) {
        out +=
            "/Info " + reference(*inspection.info_object_number, inspection.info_generation) + " ";
    }
    if (!inspection.id_first_hex.empty()) {
        out += "/ID [<" + inspection.id_first_hex + "> <" + inspection.id_second_hex + ">] ";
    }
    // /Prev leads readers to the original's last cross-reference section, through which they find
    // the objects this update does not repeat.
    return out + "/Prev " + std::to_string(inspection.startxref) + " ";
}

}  // namespace

// Returns only the bytes to append, with the positions the later steps need. A SignerError goes
// out unchanged; any other std::exception, such as one from qpdf, becomes pdf_invalid.
PreparedPdfSignature prepare_pdf_signature(ByteView original, const PdfInspection& inspection,
                                           const PdfSignatureOptions& options) {
    try {
        check_options(inspection, options);
        std::unique_ptr<QPDF> fresh;
        QPDF& pdf = pdf_detail::reading_of(inspection.reading, original, fresh);
        check_rectangle(pdf, options);

        UpdateWriter writer(original.size());
        // The update starts on a line of its own.
        if (!original.empty() && original.back() != '\n' && original.back() != '\r') {
            // Added before the first object is recorded, so the offsets already include it.
            writer.text() += '\n';
        }
        int next = inspection.next_object_number;
        // New numbers start at the first free one. If that is 20, a visible new field gives
        // signature 20, field 21 and form XObject 22, leaving `next` at 23.
        const int signature_number = next++;
        std::string new_field;
        if (options.field_name.empty()) {
            new_field = write_new_field(pdf, writer, next, signature_number, options);
        } else {
            // The prepared field keeps its widget; only its value is new.
            const PdfSignatureField* field = find_field(inspection, options.field_name);
            // check_options has made sure that the field exists and has an object number, so
            // `field` is not null here.
            QPDFObjectHandle object = pdf.getObject(field->object_number, field->generation);
            writer.object(field->object_number, field->generation,
                          "<< " + pdf_detail::dictionary_entries(object, {"/V"}) + "/V " +
                              reference(signature_number) + " >>");
        }
        write_form(pdf, writer, inspection, new_field);
        const std::string signature = signature_dictionary(inspection, options);
        const std::size_t signature_at = writer.object(signature_number, 0, signature);
        // The new section is of the same kind as the original's last one. A stream is an object
        // itself and takes the number `next`, so /Size is one higher: with `next` at 23, a stream
        // gives 24 and a table 23.
        if (inspection.xref_is_stream) {
            writer.stream(next, trailer_entries(inspection, next + 1));
        } else {
            writer.table(trailer_entries(inspection, next));
        }

        // Where /ByteRange's numbers and /Contents' "<" are: the last of each in the signature
        // dictionary (a reason or location before them may hold the same words).
        std::string& text = writer.text();
        // The added 12 is the length of "/ByteRange [", which leads to the first blank; the 10
        // below stops on the "<" itself.
        const std::size_t range_at = signature_at + signature.rfind("/ByteRange [") + 12;
        const std::size_t contents_at = signature_at + signature.rfind("/Contents <") + 10;
        PreparedPdfSignature prepared;
        // This offset counts from the start of the update, whereas byte_range counts from the
        // start of the whole file.
        prepared.contents_hex_offset = contents_at + 1;
        prepared.contents_hex_length = options.contents_capacity * 2;
        const std::size_t total = original.size() + text.size();
        const std::size_t a = original.size() + contents_at;
        // The gap includes both angle brackets, hence the 2. With a 5000-byte original, "<" at
        // 1200 in the update, capacity 4 and a total of 7000, the range is 0 6200 6210 790.
        const std::size_t b = a + prepared.contents_hex_length + 2;
        prepared.byte_range = {0, a, b, total - b};
        std::string numbers =
            "0 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(total - b);
        // Padding to the reserved width makes the replacement equally long, so the recorded
        // offsets and the cross-reference section stay right.
        numbers.resize(BYTE_RANGE_WIDTH, ' ');
        text.replace(range_at, BYTE_RANGE_WIDTH, numbers);
        prepared.update.assign(text.begin(), text.end());
        return prepared;
    } catch (const SignerError&) {
        throw;
    } catch (const std::exception&) {
        throw InvalidDocumentError(std::string(messages::pdf_invalid));
    }
}

// `original` must be the buffer the update was prepared for, as its size turns the file offsets
// back into update offsets. The digest is the same before and after place_pdf_signature, which
// writes only inside the gap.
Bytes pdf_byte_range_sha256(ByteView original, const PreparedPdfSignature& prepared) {
    const std::size_t a = prepared.byte_range[1] - original.size();
    const std::size_t b = prepared.byte_range[2] - original.size();
    const ByteView update(prepared.update);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256");
    }
    sha256_update(context.get(), original);
    // The signed parts are hashed in file order: the original, the update up to "<", and
    // everything from just after ">".
    sha256_update(context.get(), update.subspan(0, a));
    sha256_update(context.get(), update.subspan(b));
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != 32) {
        throw std::runtime_error("SHA-256");
    }
    return digest;
}

void place_pdf_signature(PreparedPdfSignature& prepared, ByteView cms_der) {
    // Checked before anything is written, so `prepared` is unchanged when this throws.
    if (cms_der.size() * 2 > prepared.contents_hex_length) {
        throw std::length_error("the signature does not fit the space reserved for it");
    }
    const std::string hex = to_hex_upper(cms_der);
    auto begin =
        prepared.update.begin() + static_cast<std::ptrdiff_t>(prepared.contents_hex_offset);
    std::copy(hex.begin(), hex.end(), begin);
    // The rest of the space is set to zeros, which keeps the hex string's length and also clears a
    // longer signature placed earlier. DER carries its own length, so a reader can tell where the
    // signature ends.
    std::fill(begin + static_cast<std::ptrdiff_t>(hex.size()),
              begin + static_cast<std::ptrdiff_t>(prepared.contents_hex_length), '0');
}

}  // namespace quorvel
