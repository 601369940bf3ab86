#include "core/files.hpp"

#if defined(_WIN32)
#include <aclapi.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

namespace quorvel::files {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

namespace {

[[noreturn]] void throw_step(std::error_code error, const char* step,
                             const std::filesystem::path& path) {
    throw std::system_error(error, std::string(step) + " " + utf8(path));
}

}  // namespace

#if defined(_WIN32)

namespace {

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle open_handle(const std::filesystem::path& path, DWORD access, DWORD disposition,
                   SECURITY_ATTRIBUTES* security = nullptr) {
    HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ, security, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

std::error_code write_handle(HANDLE handle, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(handle, data + written, chunk, &n, nullptr)) {
            return last_error();
        }
        written += n;
    }
    return {};
}

template <typename Buffer>
std::error_code read_into(const std::filesystem::path& path, Buffer& out) {
    out.clear();
    const Handle file = open_handle(path, GENERIC_READ, OPEN_EXISTING);
    if (!file) {
        return last_error();
    }
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
        out.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            return last_error();
        }
        if (n == 0) {
            return {};
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

// The SID of the user this process runs as, in a buffer that holds it.
std::vector<unsigned char> current_user_sid_buffer(std::error_code& error) {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        error = last_error();
        return {};
    }
    const Handle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        error = last_error();
        return {};
    }
    return buffer;
}

// A DACL with one entry, full access for the current user, and nothing inherited from the folder:
// %APPDATA% itself is the user's alone on a default installation, but a folder chosen elsewhere
// may pass other users' entries down, so the file's list is protected and set explicitly.
struct OwnerOnlyAcl {
    std::vector<unsigned char> user;
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};

    std::error_code make() {
        std::error_code error;
        user = current_user_sid_buffer(error);
        if (error) {
            return error;
        }
        PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        const DWORD acl_size =
            sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid) - sizeof(DWORD);
        acl.assign(acl_size, 0);
        auto* list = reinterpret_cast<ACL*>(acl.data());
        if (!::InitializeAcl(list, acl_size, ACL_REVISION) ||
            !::AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, sid) ||
            !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return last_error();
        }
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
        return {};
    }
};

// A name for the temporary file no other save of this process or of another one is using.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    const std::wstring suffix = L"." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                                std::to_wstring(::GetTickCount64()) + L"." +
                                std::to_wstring(counter.fetch_add(1)) + L".tmp";
    return path.parent_path() / (L"." + path.filename().wstring() + suffix);
}

}  // namespace

std::error_code write_all(const std::filesystem::path& path, ByteView data) {
    const Handle file = open_handle(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (!file) {
        return last_error();
    }
    return write_handle(file.get(), reinterpret_cast<const char*>(data.data()), data.size());
}

void replace_atomically(const std::filesystem::path& path, std::string_view data) {
    OwnerOnlyAcl owner_only;
    if (const std::error_code error = owner_only.make()) {
        throw_step(error, "Não foi possível criar o arquivo temporário em", path.parent_path());
    }
    const std::filesystem::path temporary = temporary_name(path);
    Handle file = open_handle(temporary, GENERIC_WRITE, CREATE_NEW, &owner_only.attributes);
    if (!file) {
        throw_step(last_error(), "Não foi possível criar o arquivo temporário em",
                   path.parent_path());
    }
    auto give_up = [&](std::error_code error, const char* step) {
        file.reset();
        ::DeleteFileW(temporary.c_str());
        throw_step(error, step, path);
    };
    std::error_code failure = write_handle(file.get(), data.data(), data.size());
    if (!failure && !::FlushFileBuffers(file.get())) {
        failure = last_error();
    }
    if (failure) {
        give_up(failure, "Não foi possível gravar");
    }
    file.reset();
    // rename() refuses to replace an existing file on Windows; MoveFileExW does it in one step and,
    // with MOVEFILE_WRITE_THROUGH, returns only once the move is on disk.
    if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        give_up(last_error(), "Não foi possível substituir");
    }
}

std::error_code restrict_to_owner(const std::filesystem::path& path) {
    OwnerOnlyAcl owner_only;
    if (const std::error_code error = owner_only.make()) {
        return error;
    }
    std::wstring name = path.wstring();
    const DWORD status = ::SetNamedSecurityInfoW(
        name.data(), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
        reinterpret_cast<ACL*>(owner_only.acl.data()), nullptr);
    if (status != ERROR_SUCCESS) {
        return {static_cast<int>(status), std::system_category()};
    }
    return {};
}

std::error_code move_without_replacing(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            return std::make_error_code(std::errc::file_exists);
        }
        return {static_cast<int>(error), std::system_category()};
    }
    return {};
}

#else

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

}  // namespace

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
    // Appended rather than "." + string: GCC 12 at -O3 warns (-Wrestrict, a false positive)
    // about the insertion at the front that operator+ makes.
    std::string temporary_name = ".";
    temporary_name += path.filename().string();
    temporary_name += ".XXXXXX";
    std::string name = (path.parent_path() / temporary_name).string();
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

std::error_code move_without_replacing(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    // A hard link is made only where no file has the name; then the old name goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    const int error = errno;
    if (error == EEXIST) {
        return std::make_error_code(std::errc::file_exists);
    }
    if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK) {
        return {error, std::system_category()};
    }
    // File systems without hard links (FAT, some network shares): a check, then a rename, with
    // the short window between them that those systems leave no way to close.
    std::error_code ec;
    if (std::filesystem::exists(to, ec) || ec) {
        return ec ? ec : std::make_error_code(std::errc::file_exists);
    }
    std::filesystem::rename(from, to, ec);
    return ec;
}

#endif

// read_into is each platform's own reader above.
std::error_code read_all(const std::filesystem::path& path, Bytes& out) {
    return read_into(path, out);
}

std::error_code read_all(const std::filesystem::path& path, std::string& out) {
    return read_into(path, out);
}

}  // namespace quorvel::files
