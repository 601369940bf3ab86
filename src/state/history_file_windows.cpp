/*
 * Appends history lines durably, reads them at offsets and removes files through the Win32 API.
 * The handles opened here share reading, writing and deletion, which lets an append or a removal
 * go ahead while a reader is open. An append creates the folder, opens or creates the file,
 * restricts a new one, ends a torn last line, writes, flushes and measures; the first failing step
 * is returned by name. Removal renames the file before deleting it, so its old name is free at
 * once.
 */
#include "state/history_file.hpp"

#include "core/files.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace quorvel::history_file {
namespace {

// To be called before any other API call, which could replace the thread's last error.
std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// unique_ptr skips the deleter only for null, whereas CreateFileW reports failure as
// INVALID_HANDLE_VALUE; the callers below release that value by hand so it is not passed to
// CloseHandle.
struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Readers keep their handles while the agent appends, rotates or clears: every share mode is
// granted so that none of those is refused because a reader is open.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::error_code read_fully(HANDLE handle, std::uint64_t offset, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED where{};
        // The 64-bit position is split into two 32-bit halves: 5000000000 gives OffsetHigh 1 and
        // Offset 705032704.
        const std::uint64_t at = offset + done;
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        // ReadFile counts in 32 bits, so a request goes in pieces of at most 1 GiB; the minimum is
        // taken in size_t, before the cast could cut off high bits. 2.5 GiB takes at least three
        // reads.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD n = 0;
        if (!::ReadFile(handle, data + done, chunk, &n, &where)) {
            return last_error();
        }
        if (n == 0) {
            return std::make_error_code(std::errc::io_error);  // the file became shorter
        }
        done += n;
    }
    return {};
}

std::error_code write_fully(HANDLE handle, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        // Same 1 GiB pieces as in read_fully. No offset is passed: the append-only handle places
        // the data at the end, wherever the last read left the file position.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(handle, data + written, chunk, &n, nullptr)) {
            return last_error();
        }
        written += n;
    }
    return {};
}

std::error_code file_size(HANDLE handle, std::uint64_t& size) {
    LARGE_INTEGER value{};
    if (!::GetFileSizeEx(handle, &value)) {
        return last_error();
    }
    size = static_cast<std::uint64_t>(value.QuadPart);
    return {};
}

class WindowsReadHandle final : public ReadHandle {
public:
    // Takes over the handle and closes it when destroyed. The size is fixed at opening and does
    // not follow later appends.
    WindowsReadHandle(Handle handle, std::uint64_t size)
        : handle_(std::move(handle)), size_(size) {}

    std::uint64_t size() const override { return size_; }
    std::error_code read_at(std::uint64_t offset, char* data, std::size_t size) override {
        return read_fully(handle_.get(), offset, data, size);
    }

private:
    Handle handle_;
    std::uint64_t size_;
};

}  // namespace

AppendResult append_durably(const std::filesystem::path& file, std::string_view line) {
    AppendResult result;
    // Returns a copy of result as it stands, so torn_line_ended stays true if a later step fails.
    auto fail = [&](std::error_code error, const char* step) {
        result.error = error;
        result.step = step;
        return result;
    };
    std::error_code error;
    // A bare file name has no folder to create, and error then stays clear for the test below.
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), error);
    }
    if (error) {
        return fail(error, "criar a pasta");
    }
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file.
    Handle handle(::CreateFileW(file.c_str(), FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                                SHARE_ALL, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        handle.release();
        return fail(last_error(), "abrir o arquivo");
    }
    // OPEN_ALWAYS succeeds either way and tells the cases apart only through the last error, so
    // this must be read before another API call changes it.
    const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
    if (created) {
        // Still empty: the owner-only rights are in place before the first entry is written.
        if (const std::error_code denied = files::restrict_to_owner(file)) {
            return fail(denied, "restringir o acesso ao arquivo");
        }
    }
    std::uint64_t size_before = 0;
    if (const std::error_code failure = file_size(handle.get(), size_before)) {
        return fail(failure, "ler o tamanho do arquivo");
    }
    // An empty file has no last byte, and size_before - 1 would wrap around.
    if (size_before > 0) {
        char last = '\n';
        if (const std::error_code failure = read_fully(handle.get(), size_before - 1, &last, 1)) {
            return fail(failure, "ler o fim do arquivo");
        }
        // Ends a line that an earlier append left incomplete, so the new entry does not run on
        // from it.
        if (last != '\n') {
            if (const std::error_code failure = write_fully(handle.get(), "\n", 1)) {
                return fail(failure, "gravar");
            }
            result.torn_line_ended = true;
        }
    }
    if (const std::error_code failure = write_fully(handle.get(), line.data(), line.size())) {
        return fail(failure, "gravar");
    }
    // WriteFile may leave the data in the system's cache; success is reported only after this
    // flush.
    if (!::FlushFileBuffers(handle.get())) {
        return fail(last_error(), "gravar no disco");
    }
    // Measured after the write, so an added "\n" is counted: 100 bytes, a torn line and a 40-byte
    // entry give 141 if nobody else appends.
    if (const std::error_code failure = file_size(handle.get(), result.size_after)) {
        return fail(failure, "ler o tamanho do arquivo");
    }
    return result;
}

std::error_code remove_file(const std::filesystem::path& file) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path doomed = file;
    // The process id separates processes and the counter separates removals within one: process
    // 4711 first appends .removido-4711-0, then .removido-4711-1. The file stays in its folder, so
    // the move is a plain rename.
    doomed += L".removido-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
              std::to_wstring(counter.fetch_add(1));
    // Flags of 0 neither replace an existing target nor copy to another volume. A missing file or
    // folder counts as already removed.
    if (!::MoveFileExW(file.c_str(), doomed.c_str(), 0)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return {};
        }
        return {static_cast<int>(code), std::system_category()};
    }
    // Deleted now, or when the last reader closes it; under its new name it is in nobody's way.
    ::DeleteFileW(doomed.c_str());
    return {};
}

void sync_folder(const std::filesystem::path&) {}

std::unique_ptr<ReadHandle> open_for_reading(const std::filesystem::path& file,
                                             std::error_code& error) {
    error.clear();
    Handle handle(::CreateFileW(file.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        // Read before anything else can change it. A missing file or folder leaves error clear,
        // and other causes are passed on.
        const DWORD code = ::GetLastError();
        handle.release();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            error = {static_cast<int>(code), std::system_category()};
        }
        return nullptr;
    }
    std::uint64_t size = 0;
    if (const std::error_code failure = file_size(handle.get(), size)) {
        error = failure;
        // The handle closes itself on this path, as it does if the allocation below throws.
        return nullptr;
    }
    return std::make_unique<WindowsReadHandle>(std::move(handle), size);
}

}  // namespace quorvel::history_file
