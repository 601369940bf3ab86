/*
 * Finds a page by descending from the catalog's /Pages, at each level skipping the kids whose page
 * counts lie wholly before the wanted page. Inheritable attributes are gathered on the way down,
 * so the leaf's geometry is ready when it is reached. page_geometry works on an open document and
 * lets qpdf's exceptions through; pdf_page_geometry parses the bytes itself and turns those into
 * InvalidDocumentError.
 */
#include "pdf/pdf_page_tree.hpp"

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "pdf/pdf_objects.hpp"

#include <algorithm>
#include <vector>

namespace quorvel {

using pdf_detail::integer_value;

namespace {

// Deeper page trees than this are taken for loops of references.
constexpr int MAX_TREE_DEPTH = 64;

}  // namespace

std::optional<PdfPageGeometry> pdf_detail::page_geometry(QPDF& pdf, int page) {
    if (page < 1) {
        return std::nullopt;
    }
    {
        QPDFObjectHandle node = pdf.getRoot().getKey("/Pages");
        QPDFObjectHandle media_box;
        QPDFObjectHandle crop_box;
        QPDFObjectHandle rotate;
        long long remaining = page - 1;  // pages to skip before the one asked for
        // The depth limit ends the walk with nullopt when /Kids loop back on themselves.
        for (int depth = 0; depth <= MAX_TREE_DEPTH && node.isDictionary(); ++depth) {
            // A deeper node's value replaces the one from its ancestors, which is how PDF
            // inheritance works.
            if (node.hasKey("/MediaBox")) {
                media_box = node.getKey("/MediaBox");
            }
            if (node.hasKey("/CropBox")) {
                crop_box = node.getKey("/CropBox");
            }
            if (node.hasKey("/Rotate")) {
                rotate = node.getKey("/Rotate");
            }
            QPDFObjectHandle kids = node.getKey("/Kids");
            // A node without a /Kids array is taken as the page. It must be an indirect object,
            // since its number is part of the result.
            if (!kids.isArray()) {
                if (remaining != 0 || !node.isIndirect()) {
                    return std::nullopt;
                }
                QPDFObjectHandle box = crop_box.isArray() ? crop_box : media_box;
                std::vector<double> numbers;
                if (box.isArray() && box.getArrayNItems() == 4) {
                    for (QPDFObjectHandle item : box.aitems()) {
                        if (item.isNumber()) {
                            numbers.push_back(item.getNumericValue());
                        }
                    }
                }
                if (numbers.size() != 4) {
                    numbers = {0, 0, 612, 792};  // US Letter, the default of PDF readers
                }
                PdfPageGeometry geometry;
                // A rectangle may name either pair of opposite corners, so the corners are put in
                // order.
                geometry.box = {std::min(numbers[0], numbers[2]), std::min(numbers[1], numbers[3]),
                                std::max(numbers[0], numbers[2]), std::max(numbers[1], numbers[3])};
                long long angle = 0;
                integer_value(rotate, angle);
                // Brings the angle into 0 to 359: -90 becomes 270 and 450 becomes 90. A missing or
                // non-integer /Rotate leaves 0.
                geometry.rotate = static_cast<int>(((angle % 360) + 360) % 360);
                geometry.object_number = node.getObjGen().getObj();
                geometry.generation = node.getObjGen().getGen();
                return geometry;
            }
            QPDFObjectHandle next;
            for (QPDFObjectHandle kid : kids.aitems()) {
                if (!kid.isDictionary()) {
                    continue;
                }
                // A kid without /Kids is one page. An inner node without an integer /Count counts
                // as zero pages and is passed over.
                long long count = 1;
                if (kid.getKey("/Kids").isArray() && !integer_value(kid.getKey("/Count"), count)) {
                    count = 0;
                }
                // For page 12, remaining is 11: kids counting 5, 4 and 10 leave 6, then 2, and the
                // walk enters the third with 2 still to skip.
                if (remaining < count) {
                    next = kid;
                    break;
                }
                remaining -= count;
            }
            if (!next.isInitialized()) {
                return std::nullopt;
            }
            node = next;
        }
        return std::nullopt;
    }
}

std::optional<PdfPageGeometry> pdf_page_geometry(ByteView bytes, int page) {
    if (page < 1) {
        return std::nullopt;
    }
    try {
        const auto pdf = pdf_detail::open_pdf(bytes, false);
        return pdf_detail::page_geometry(*pdf, page);
    } catch (const std::exception&) {
        throw InvalidDocumentError(std::string(messages::pdf_invalid));
    }
}

}  // namespace quorvel
