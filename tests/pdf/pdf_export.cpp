/*
 * Writes a signed PDF, its original and the signature count into a folder named after the running
 * test, the process id and a counter, so that test processes can share one export directory
 * without overwriting each other.
 */
#include "pdf_export.hpp"

#include "core/files.hpp"
#include "support/platform.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#if defined(_WIN32)
#include <process.h>
#define QUORVEL_GETPID _getpid
#else
#include <unistd.h>
#define QUORVEL_GETPID getpid
#endif

namespace quorvel::test {

namespace fs = std::filesystem;

bool export_for_verifiers(const Bytes& original, const Bytes& signed_file, int signatures) {
    const std::optional<std::string> export_dir = environment("QUORVEL_PDF_EXPORT_DIR");
    // A variable set to an empty string counts as not set.
    if (!export_dir || export_dir->empty()) {
        return false;
    }
    static std::atomic<int> counter{0};
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name()
                                       : std::string("outside-a-test");
    // Parameterised tests have a slash in their names, which would create nested folders:
    // `Files/ReadableTest` becomes `Files_ReadableTest`. The cast is needed because isalnum is
    // undefined for negative char values.
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-'; },
        '_');
    // Each test runs in a process of its own, and may export more than one file.
    const fs::path dir =
        files::path_from_utf8(*export_dir) / (name + "." + std::to_string(QUORVEL_GETPID()) + "." +
                                              std::to_string(counter.fetch_add(1)));
    fs::create_directories(dir);
    write_file(dir / "original.pdf", original);
    write_file(dir / "signed.pdf", signed_file);
    std::ofstream(dir / "signatures", std::ios::binary) << signatures << "\n";
    return true;
}

}  // namespace quorvel::test
