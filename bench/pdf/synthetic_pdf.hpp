#pragma once

// PDFs written byte by byte for the benchmarks, with a classic cross-reference table, so that the
// benchmark needs no external program to make them and every run signs the same files.

#include "core/bytes.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorvel::bench {

// Writes numbered objects in any order and closes the file with its xref table and trailer.
class PdfBuilder {
public:
    // `objects` is the highest object number the file will hold; `size_hint` sizes the buffer.
    PdfBuilder(int objects, std::size_t size_hint);

    void object(int number, std::string_view body);
    // A stream object: `dictionary_entries` go between "<<" and ">>" beside /Length.
    void stream(int number, std::string_view dictionary_entries, ByteView data);
    // The xref table, the trailer (/Size, /Root, /Info, /ID) and "%%EOF"; every object from 1 to
    // `objects` must have been written.
    Bytes finish(int root, int info);

private:
    void begin(int number);

    Bytes out_;
    std::vector<std::size_t> offsets_;  // by object number; 0 until written
};

// About `mib` MiB over `pages` pages, each showing one uncompressed RGB image of random bytes
// (three objects per page: page, content stream, image).
Bytes make_image_pdf(int pages, double mib);

// `pages` pages of text, each with its own content stream, its own resources dictionary that
// refers to one shared font, and `links` link annotations to the next page; the page tree has
// two levels of 100 pages per node.
Bytes make_text_pdf(int pages, int links);

// One page with a few lines of text.
Bytes make_one_page_pdf();

// How many indirect objects a file made here holds (its trailer's /Size less one).
int object_count(ByteView pdf);

}  // namespace quorvel::bench
