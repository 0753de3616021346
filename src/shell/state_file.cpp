#include "shell/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/crypto.hpp"
#include "core/json_text.hpp"

namespace quorvanta::shell {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_os_error(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            throw_os_error(code, "write " + path.string());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void write_state_file(const fs::path& path, const nlohmann::json& value,
                      const std::optional<std::string>& temp_name) {
    const fs::path folder = path.parent_path();
    if (!folder.empty()) fs::create_directories(folder);
    const std::string name = temp_name ? *temp_name
                                       : "." + path.filename().string() + "." +
                                             std::to_string(::getpid()) + "." +
                                             crypto::random_hex(4) + ".tmp";
    const fs::path temporary = folder / name;
    const std::string text = json_text::state_file(value);

    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int code = errno;
        throw_os_error(code, "open " + temporary.string());
    }
    try {
        write_all(fd, text, temporary);
        if (::fsync(fd) != 0) {
            const int code = errno;
            throw_os_error(code, "fsync " + temporary.string());
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw_os_error(code, "close " + temporary.string());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw_os_error(code, "rename " + path.string());
    }
}

void sync_directory(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        throw_os_error(code, "open " + folder.string());
    }
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0) throw_os_error(code, "fsync " + folder.string());
}

}  // namespace quorvanta::shell
