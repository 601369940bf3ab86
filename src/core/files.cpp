#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::files {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Writes everything, going on after interrupted or partial writes.
std::error_code write_fd(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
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

template <typename Buffer>
std::error_code read_into(const std::filesystem::path& path, Buffer& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    std::error_code failure;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        out.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = last_error();
            break;
        }
        if (n == 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return failure;
}

[[noreturn]] void throw_step(std::error_code error, const char* step,
                             const std::filesystem::path& path) {
    throw std::system_error(error, std::string(step) + " " + path.string());
}

}  // namespace

std::error_code read_all(const std::filesystem::path& path, Bytes& out) {
    return read_into(path, out);
}

std::error_code read_all(const std::filesystem::path& path, std::string& out) {
    return read_into(path, out);
}

std::error_code write_all(const std::filesystem::path& path, ByteView data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return last_error();
    }
    if (const std::error_code failure =
            write_fd(fd, reinterpret_cast<const char*>(data.data()), data.size())) {
        ::close(fd);
        return failure;
    }
    if (::close(fd) != 0) {
        return last_error();
    }
    return {};
}

void replace_atomically(const std::filesystem::path& path, std::string_view data) {
    std::string name = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) {
        throw_step(last_error(), "Não foi possível criar o arquivo temporário em",
                   path.parent_path());
    }
    const std::filesystem::path temporary(name);
    auto give_up = [&](std::error_code error, const char* step) {
        ::unlink(temporary.c_str());
        throw_step(error, step, path);
    };
    std::error_code failure = write_fd(fd, data.data(), data.size());
    if (!failure && ::fsync(fd) != 0) {
        failure = last_error();
    }
    if (failure) {
        ::close(fd);
        give_up(failure, "Não foi possível gravar");
    }
    if (::close(fd) != 0) {
        give_up(last_error(), "Não foi possível gravar");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        give_up(last_error(), "Não foi possível substituir");
    }
}

std::error_code restrict_to_owner(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        return last_error();
    }
    return {};
}

}  // namespace quorvel::files
