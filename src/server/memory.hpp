#pragma once

#include <cstddef>

namespace quorvel {

// Asks the kernel to back a large buffer with huge pages before it is first written. Touching a
// fresh 50 MiB buffer page by page costs more than base64-decoding it; with huge pages it takes
// one fault per 2 MiB instead of one per 4 KiB. Only the whole pages inside the buffer are
// advised; small buffers and systems without the facility are left as they are.
void advise_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace quorvel
