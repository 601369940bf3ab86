/*
 * Appends history lines durably and reads them back through POSIX descriptors. An append goes
 * through fixed steps: folder, open, rights, end of the last line, write, flush, size, close, and
 * for a file that was empty a sync of its folder. The first step that fails ends the append, and
 * its name is returned with the error. Reading uses a descriptor of its own, held by the returned
 * handle until that is destroyed.
 */
#include "state/history_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::history_file {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Closes the descriptor when the scope ends, whatever path leaves it.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Closes now so that a failing close (a delayed write error on some file systems) is seen.
    std::error_code close() {
        const int fd = fd_;
        // Cleared before closing, so the destructor does not close the number a second time, even
        // when this close fails; by then it could belong to another file.
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

private:
    int fd_;
};

std::error_code write_fully(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        // write may take only part of the data, so the loop goes on from what was accepted; EINTR
        // means a signal came before anything was written, and the call is repeated.
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code read_fully(int fd, std::uint64_t offset, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // pread takes its offset as an argument and leaves the descriptor's position alone, so
        // reads do not depend on each other.
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        if (n == 0) {
            return std::make_error_code(std::errc::io_error);  // the file became shorter
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The folder and its missing parents; the history's own folder is made for its owner only
// because the names of the documents a person signed are nobody else's business.
std::error_code make_folder(const std::filesystem::path& folder) {
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error)) {
        return {};  // a bare file name lives in the current folder
    }
    // Missing parents get the default rights; only the last folder is made with owner-only rights.
    // For a/b/c that means a and b are ordinary and c is restricted.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        std::filesystem::create_directories(folder.parent_path(), error);
        if (error) {
            return error;
        }
    }
    // EEXIST is accepted because another process may have made the folder since the check above.
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        return last_error();
    }
    return {};
}

class PosixReadHandle final : public ReadHandle {
public:
    // Takes ownership of fd, which must be open. The size is the one measured at opening, so
    // size() does not follow later appends.
    PosixReadHandle(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~PosixReadHandle() override { ::close(fd_); }
    PosixReadHandle(const PosixReadHandle&) = delete;
    PosixReadHandle& operator=(const PosixReadHandle&) = delete;

    std::uint64_t size() const override { return size_; }
    std::error_code read_at(std::uint64_t offset, char* data, std::size_t size) override {
        return read_fully(fd_, offset, data, size);
    }

private:
    int fd_;
    std::uint64_t size_;
};

}  // namespace

AppendResult append_durably(const std::filesystem::path& file, std::string_view line) {
    AppendResult result;
    auto fail = [&](std::error_code error, const char* step) {
        result.error = error;
        result.step = step;
        return result;
    };
    if (const std::error_code error = make_folder(file.parent_path())) {
        return fail(error, "criar a pasta");
    }
    // Opened for reading too, because the last byte is checked below. O_APPEND puts each write at
    // the current end of the file, even if another process has appended meanwhile.
    Descriptor fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (fd.get() < 0) {
        return fail(last_error(), "abrir o arquivo");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return fail(last_error(), "ler o tamanho do arquivo");
    }
    // The mode given to open applies only to a new file, so an older one is checked here: 0644 has
    // group and other bits set and becomes 0600. This comes before the line is written.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
        return fail(last_error(), "restringir o acesso ao arquivo");
    }
    const auto size_before = static_cast<std::uint64_t>(info.st_size);
    if (size_before > 0) {
        char last = '\n';
        if (const std::error_code error = read_fully(fd.get(), size_before - 1, &last, 1)) {
            return fail(error, "ler o fim do arquivo");
        }
        // An append cut short leaves a last line without its end. Closing it first keeps the new
        // entry on a line of its own, so only the torn one is damaged.
        if (last != '\n') {
            if (const std::error_code error = write_fully(fd.get(), "\n", 1)) {
                return fail(error, "gravar");
            }
            result.torn_line_ended = true;
        }
    }
    if (const std::error_code error = write_fully(fd.get(), line.data(), line.size())) {
        return fail(error, "gravar");
    }
    // fdatasync also flushes the new file size, which is needed to read the data back, but may
    // leave out times.
    if (::fdatasync(fd.get()) != 0) {
        return fail(last_error(), "gravar no disco");
    }
    if (::fstat(fd.get(), &info) != 0) {
        return fail(last_error(), "ler o tamanho do arquivo");
    }
    // Measured again rather than computed, so it includes an added "\n" and anything another
    // process appended.
    result.size_after = static_cast<std::uint64_t>(info.st_size);
    // Closed by hand because the destructor would drop the error.
    if (const std::error_code error = fd.close()) {
        return fail(error, "fechar o arquivo");
    }
    if (size_before == 0) {
        // A file just made exists for certain only once its folder's entry is on disk too.
        sync_folder(file.parent_path());
    }
    return result;
}

std::error_code remove_file(const std::filesystem::path& file) {
    // ENOENT counts as success, so removing twice is harmless.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return last_error();
    }
    return {};
}

void sync_folder(const std::filesystem::path& folder) {
    // An empty path means a bare file name, whose folder is the current one. Failures are not
    // reported to the caller.
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::unique_ptr<ReadHandle> open_for_reading(const std::filesystem::path& file,
                                             std::error_code& error) {
    error.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file leaves error clear, so the caller must look at error to tell a null for
        // absence from a null for failure.
        if (errno != ENOENT) {
            error = last_error();
        }
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved before the close below, which may overwrite errno.
        error = last_error();
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixReadHandle>(fd, static_cast<std::uint64_t>(info.st_size));
}

}  // namespace quorvel::history_file
