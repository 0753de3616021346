/*
 * Packs the matching files of one folder into a ZIP held in memory. The folder is opened once, and
 * both the listing and the file opens go through that descriptor, so replacing the path midway
 * cannot mix two folders. Names are filtered and sorted, then each file is checked and read in
 * full before the archive is built. A read error or an oversized file throws, so no partial
 * archive is returned.
 */
#include "ledger/statements/discover_helper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "core/zip_writer.hpp"

namespace quorvanta::ledger {

namespace {

using posix_file::Fd;

constexpr std::array<std::string_view, 5> HELPER_SUFFIXES = {".js", ".md", ".css", ".html",
                                                             ".json"};
// The add-on's files are small; anything larger is not one of them.
constexpr off_t MAX_HELPER_FILE_BYTES = 10 * 1024 * 1024;

// Only the last suffix counts, in any letter case: "a.min.JS" passes. A name such as ".js", whose
// only dot comes first, has no suffix and is refused.
bool is_helper_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string suffix = text::ascii_lower(name.substr(dot));
    return std::find(HELPER_SUFFIXES.begin(), HELPER_SUFFIXES.end(), suffix) !=
           HELPER_SUFFIXES.end();
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// The names in the folder, read through its descriptor.
std::vector<std::string> entry_names(const Fd& folder, const std::filesystem::path& path) {
    // `closedir` also closes the descriptor given to `fdopendir`, so a duplicate is handed over
    // and the folder's own stays open for `openat`. The two share a read position, so a second
    // listing would not start from the beginning.
    const int listing_fd = ::dup(folder.get());
    if (listing_fd < 0) fail("dup", path);
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        fail("fdopendir", path);
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && is_helper_name(name)) names.push_back(name);
    }
    ::closedir(listing);
    // `readdir` promises no order; sorting makes the order of the members repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// The bytes of a regular file in the folder, or std::nullopt for a link or anything irregular.
std::optional<std::string> regular_file(const Fd& folder, const std::string& name,
                                        const std::filesystem::path& path) {
    // Opening comes before the type check, so `O_NONBLOCK` is needed to keep a named pipe without
    // a writer from hanging the call.
    const int fd = ::openat(folder.get(), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A symbolic link refuses O_NOFOLLOW; it is simply not part of the helper.
        if (errno == ELOOP) return std::nullopt;
        fail("open", path / name);
    }
    const Fd file(fd);
    struct stat info {};
    // Asking the open descriptor, not the name, ensures that the file checked is the file read.
    if (::fstat(file.get(), &info) != 0) fail("stat", path / name);
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size > MAX_HELPER_FILE_BYTES) {
        throw std::runtime_error("The helper file " + name + " is unexpectedly large.");
    }
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read", path / name);
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        // Repeats the size check because the file may grow after `fstat`. Exactly 10,485,760 bytes
        // still passes.
        if (static_cast<off_t>(content.size()) > MAX_HELPER_FILE_BYTES) {
            throw std::runtime_error("The helper file " + name + " is unexpectedly large.");
        }
    }
    return content;
}

}  // namespace

std::optional<std::string> discover_helper_zip(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link given as the folder can be reported as either `ENOTDIR` or `ELOOP`. Other errors,
        // such as denied permission, throw.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
        fail("open", folder);
    }
    const Fd directory(fd);
    std::vector<zip_writer::Member> members;
    for (const std::string& name : entry_names(directory, folder)) {
        // Skipped entries leave no trace, and a folder without matching files still goes to the
        // ZIP writer with an empty list.
        if (auto content = regular_file(directory, name, folder)) {
            members.emplace_back(name, std::move(*content));
        }
    }
    return zip_writer::deflated_zip(members);
}

}  // namespace quorvanta::ledger
