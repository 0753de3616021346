/*
 * Gathers the groundwork for starting a command-line tool. Lookups take their input from this
 * process's environment, read through one helper that treats unset and empty alike, and commands
 * count only when they are executable regular files. A run starts with a leased folder from
 * make_run_folder, is filled through the owner-only folder and file writers, and is then described
 * by tool_command, which builds the command but starts nothing. Lookups and reads report failure
 * as an empty optional, while the two writers throw, so a run cannot go on with a folder or file
 * that was not made.
 */
#include "ai/cli_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "shell/config.hpp"
#include "shell/storage_security.hpp"

namespace quorvanta::ai {

namespace fs = std::filesystem;

namespace {

// The account's own home folder, whatever HOME says.
fs::path account_home() { return home_folder(Environment{}, HostPlatform{}); }

// Only "~" alone or "~/" is expanded: with home /home/u, "~/a" becomes /home/u/a, while "~bob/a"
// comes back unchanged. The home is a parameter so that user_home can use this function too.
fs::path expand_with(std::string_view text, const fs::path& home) {
    if (text == "~") return home;
    if (text.starts_with("~/")) return home / std::string(text.substr(2));
    return fs::path(std::string(text));
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

shell::ScratchDirectory make_run_folder(const RunFolders& folders, std::string_view prefix) {
    shell::PosixStoragePlatform modes_only;
    // Without a caller's platform the local one takes its place, so the call below has a platform
    // in either case.
    shell::PrivateStoragePlatform& platform =
        folders.platform != nullptr ? *folders.platform : modes_only;
    return shell::private_temporary_directory(platform, prefix, folders.root, folders.config);
}

fs::path user_home() {
    const std::string home = variable("HOME");
    if (home.empty()) return account_home();
    // HOME may itself begin with "~". It is expanded against the account's folder, because going
    // through expand_user here would call user_home again without end.
    return expand_with(home, account_home());
}

fs::path expand_user(std::string_view text) { return expand_with(text, user_home()); }

bool names_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_executable_file(const fs::path& path) {
    // The file type is tested first because X_OK also succeeds on a folder that may be searched.
    return names_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_command(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is settled here and never falls through to PATH, so "bin/tool" cannot
    // pick up a program from another folder.
    if (name.find('/') != std::string_view::npos) {
        const fs::path candidate = fs::absolute(fs::path(std::string(name)));
        if (names_executable_file(candidate)) return candidate;
        return std::nullopt;
    }
    for (const std::string& folder : text::split(variable("PATH"), ':')) {
        if (folder.empty() || folder.front() != '/') continue;
        const fs::path candidate = fs::path(folder) / std::string(name);
        if (names_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

Environment copied_variables(std::span<const std::string_view> names) {
    Environment copied;
    for (std::string_view name : names) {
        std::string value = variable(std::string(name).c_str());
        if (!value.empty()) copied.emplace(std::string(name), std::move(value));
    }
    return copied;
}

std::string child_search_path(const std::optional<fs::path>& program) {
    std::vector<std::string> folders;
    // Placed first so that the child finds programs installed beside it before others of the same
    // name. For /opt/a/tool and a PATH of "/usr/bin::/opt/a", the result is "/opt/a:/usr/bin".
    if (program) folders.push_back(program->parent_path().string());
    for (std::string& folder : text::split(variable("PATH"), ':')) {
        folders.push_back(std::move(folder));
    }
    std::set<std::string> seen;
    std::string joined;
    for (const std::string& folder : folders) {
        // The insert reports false for a folder already seen. Empty entries must go because a PATH
        // lookup reads them as the current folder.
        if (folder.empty() || !seen.insert(folder).second) continue;
        if (!joined.empty()) joined += ':';
        joined += folder;
    }
    return joined;
}

void make_private_folder(const fs::path& path) {
    // mkdir also fails when the name exists, so a folder made by someone else is never taken over.
    if (::mkdir(path.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkdir " + path.string());
    }
    // The creation mode passes through the umask; the folder must end up exactly owner-only.
    if (::chmod(path.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
    }
}

void write_private_file(const fs::path& path, std::string_view content) {
    if (!posix_file::create_new_file(path, content, 0600)) {
        throw std::system_error(EEXIST, std::generic_category(), "create " + path.string());
    }
    // As with folders, the umask may have taken bits away from the creation mode; this sets
    // exactly 0600.
    if (::chmod(path.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
    }
}

std::optional<std::string> read_file_bytes(const fs::path& path, std::size_t limit,
                                           bool follow_link) {
    std::error_code error;
    // Never blocks on a named pipe put in a file's place; regular files ignore the flag.
    const int flags = O_RDONLY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
    const posix_file::Fd fd = posix_file::open_file(path, flags, 0, error);
    if (!fd) return std::nullopt;
    struct stat st {};
    // The open descriptor is examined, not the path, so the file checked is the one read even if
    // the name is replaced in between.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Counting the bytes really read also catches a file that grows meanwhile. Exactly `limit`
        // bytes are accepted, and the buffer passes the limit by at most one 64 KiB chunk before
        // the read is given up.
        if (bytes.size() > limit) return std::nullopt;
    }
}

process::Command tool_command(const fs::path& program, std::vector<std::string> args,
                              const Environment& environment, std::chrono::milliseconds timeout) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.env.assign(environment.begin(), environment.end());
    command.timeout = timeout;
    command.output_limit = TOOL_OUTPUT_LIMIT;
    return command;
}

}  // namespace quorvanta::ai
