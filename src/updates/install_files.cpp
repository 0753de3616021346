/*
 * File operations on an installation tree and its database: copying, creating and pruning folders,
 * listing the files a release may replace, and backing up the profile. Listing passes names
 * through safe_relative_path and leaves out symbolic links, so an owner's linked files are not
 * reported. Copies and database backups go only to names that do not exist yet. Failures are
 * mostly thrown, whereas pruning empty folders stops quietly.
 */
#include "updates/install_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/posix_file.hpp"
#include "updates/release_archive.hpp"
#include "updates/update_error.hpp"

namespace quorvanta::updates {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t CHUNK = 1 << 20;
// Only these folders are searched in depth; elsewhere just files directly at the root are
// considered.
constexpr std::string_view MANAGED_FOLDERS[] = {"browser_extensions", "docs", "quorvanta_app",
                                                "scripts"};

// Reads errno itself, so it must be called straight after the failed system call.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Sqlite = std::unique_ptr<sqlite3, SqliteCloser>;

Sqlite open_sqlite(const fs::path& path, int flags, const char* step) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Ownership is taken before the result is checked, because SQLite usually hands back a handle
    // even when opening fails, and that handle must be closed too.
    Sqlite db(raw);
    if (rc != SQLITE_OK) {
        throw std::runtime_error(std::string(step) + ": " + sqlite3_errstr(rc));
    }
    return db;
}

}  // namespace

// Both ends are opened without following a final symbolic link, and the type check uses the open
// descriptor, so the file checked is the file read. The destination must not exist. Access and
// modification times are carried over from the source.
void copy_with_times(const fs::path& from, const fs::path& to, mode_t mode) {
    posix_file::Fd in = posix_file::open_file(from, O_RDONLY | O_NOFOLLOW);
    struct stat source {};
    if (::fstat(in.get(), &source) != 0) fail("stat", from);
    if (!S_ISREG(source.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "copy a file that is not a regular file " + from.string());
    }
    posix_file::Fd out = posix_file::open_file(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    std::string buffer(CHUNK, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read", from);
        if (n == 0) break;
        posix_file::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                              to);
    }
    // The mode given at creation is cut by the umask: 0755 under umask 077 would become 0700.
    // Setting it again gives the exact mode.
    if (::fchmod(out.get(), mode) != 0) fail("chmod", to);
    posix_file::flush(out, to);
    // The times are set after the last write, since writing would move the modification time
    // again.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(out.get(), times) != 0) fail("set the times of", to);
    out.close(to);
}

// For docs/a/b.md this makes root/docs and then root/docs/a, but not the file. Only folders
// created here are set to 0700; existing ones keep their mode. The root must already exist.
void make_parent_folders(const fs::path& root, std::string_view relative) {
    fs::path folder = root;
    for (const fs::path& part : fs::path(relative).parent_path()) {
        folder /= part;
        if (fs::create_directory(folder)) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        }
    }
}

// Walks upwards from the file's folder and stops at the first folder that is not empty or cannot
// be checked. After docs/a/b.md is deleted, docs/a goes first and then docs if nothing else is in
// it. The root itself is never removed, and the length comparison ends the walk should it not meet
// the root exactly.
void remove_empty_parents(const fs::path& root, std::string_view relative) {
    fs::path folder = (root / relative).parent_path();
    while (folder != root && folder.native().size() > root.native().size()) {
        std::error_code ec;
        if (!fs::is_empty(folder, ec) || ec) return;
        if (!fs::remove(folder, ec) || ec) return;
        folder = folder.parent_path();
    }
}

// Looks at the entry itself, so a symbolic link to a regular file gives false, as does a missing
// path.
bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool is_plain_name(std::string_view name) {
    // The explicit length 3 keeps the NUL in the set of refused characters; without it the view
    // would end before the NUL.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::vector<std::string> managed_files(const fs::path& root) {
    std::vector<std::string> out;
    const auto keep = [&](const std::string& relative) {
        try {
            out.push_back(safe_relative_path(relative));
        } catch (const UpdateError&) {
            // Private data and paths no release may replace are never the updater's to touch.
        }
    };
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        try {
            // A root file is kept only when the check returns its name unchanged.
            if (safe_relative_path(name) == name) out.push_back(name);
        } catch (const UpdateError&) {
            // Only root files of a release count; anything else at the root is the owner's.
        }
    }
    for (std::string_view folder : MANAGED_FOLDERS) {
        const fs::path top = root / folder;
        std::error_code ec;
        // A managed folder that is missing or is itself a symbolic link is passed over.
        if (fs::symlink_status(top, ec).type() != fs::file_type::directory) continue;
        for (auto it = fs::recursive_directory_iterator(top);
             it != fs::recursive_directory_iterator(); ++it) {
            // Tested first because is_regular_file follows links and would accept a link to a
            // file.
            if (it->is_symlink()) {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) continue;
            keep(fs::relative(it->path(), root).generic_string());
        }
    }
    // Directory iteration has no fixed order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// Uses SQLite's backup interface instead of copying bytes, which gives a consistent copy even
// while other connections have the database open.
void backup_database(const fs::path& database, const fs::path& copy) {
    // The copy exists owner-only before SQLite writes a byte of the profile into it.
    if (!posix_file::create_new_file(copy, "", 0600)) {
        throw std::runtime_error("the database copy already exists: " + copy.string());
    }
    Sqlite source = open_sqlite(database, SQLITE_OPEN_READONLY, "open the database");
    // Opened without the create flag, so SQLite fills the owner-only file made above; an empty
    // file counts as an empty database.
    Sqlite target = open_sqlite(copy, SQLITE_OPEN_READWRITE, "open the database copy");
    sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
    if (backup == nullptr) {
        // A failed start leaves its error on the destination connection, hence the target handle.
        throw std::runtime_error(std::string("back up the database: ") +
                                 sqlite3_errmsg(target.get()));
    }
    int rc = SQLITE_OK;
    do {
        // The -1 asks for all remaining pages in one step. A busy or locked database is tried
        // again after 50 milliseconds; any other error ends the loop.
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    // Finishing comes before the error check, so the backup object is released on both outcomes
    // and before the connections close.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("back up the database: ") + sqlite3_errstr(rc));
    }
    ::chmod(copy.c_str(), 0600);
}

}  // namespace quorvanta::updates
