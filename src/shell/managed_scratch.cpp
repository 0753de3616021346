/*
 * Hands out temporary folders that delete themselves and clears the ones a dead process left
 * behind. private_temporary_directory settles the root, makes a uniquely named folder in it and
 * returns a ScratchDirectory, whose release removes the folder. The lease and the sweep, which may
 * run in different processes, meet only on disk: through the name prefix, the modification time
 * and a flock on the folder. cleanup_stale_scratch reads these to decide what goes, and counts
 * whatever it leaves.
 */
#include "shell/managed_scratch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "shell/config.hpp"
#include "shell/path_safety.hpp"
#include "shell/storage_security.hpp"

namespace quorvanta::shell {

namespace fs = std::filesystem;

namespace {

// Runs whose folders hold a copy of the owner's Claude sign-in. A crash must not leave that
// credential on disk for a day, so the sweep removes these folders whatever their age.
constexpr std::array<std::string_view, 2> SIGN_IN_COPY_PREFIXES = {
    "quorvanta-claude-receipt-",
    "quorvanta-claude-insight-",
};

std::optional<fs::path> non_blank_path(const std::string& value) {
    if (text::trim(value).empty()) return std::nullopt;
    return absolute_user_path(value);
}

// The link check comes first, so ensure_private_directory is not applied to a root reached through
// a link.
fs::path private_root(PrivateStoragePlatform& platform, const fs::path& root) {
    if (has_symlink_component(root)) {
        throw PrivateStorageError("The managed scratch directory cannot use symbolic links.");
    }
    return ensure_private_directory(platform, root);
}

bool holds_sign_in_copy(std::string_view name) {
    return std::any_of(SIGN_IN_COPY_PREFIXES.begin(), SIGN_IN_COPY_PREFIXES.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// A live lease keeps a shared lock on its folder, so a second process starting up (a command
// run beside the server) never removes a folder whose run is still going.
bool held_by_live_lease(const fs::path& folder) {
    std::error_code error;
    const posix_file::Fd fd =
        posix_file::open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, error);
    // A folder that cannot be opened counts as held, so in doubt it stays.
    if (!fd) return true;
    // An exclusive lock is refused while a lease has its shared one. If it is granted, closing fd
    // on return drops it again.
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

clock::TimePoint modification_time(const struct stat& st) {
    const auto since_epoch =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return clock::TimePoint(std::chrono::duration_cast<clock::TimePoint::duration>(since_epoch));
}

// unlink takes away a link itself, not its target. A folder that could be emptied only in part
// returns false and is counted as retained.
bool remove_entry(const fs::path& path, bool is_folder) {
    if (!is_folder) return ::unlink(path.c_str()) == 0;
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

}  // namespace

// A blank source falls through to the next: a value of "  " with "/srv/scratch" in the config
// gives "/srv/scratch".
std::optional<fs::path> configured_scratch_root(const std::optional<fs::path>& value,
                                                const Config* config) {
    if (value) {
        if (auto root = non_blank_path(value->string())) return root;
    }
    if (config != nullptr) {
        if (auto root = non_blank_path(config->str("MANAGED_SCRATCH_DIR"))) return root;
    }
    if (const char* env = std::getenv("FINANCE_MANAGED_SCRATCH_DIR")) {
        if (auto root = non_blank_path(env)) return root;
    }
    return std::nullopt;
}

ScratchDirectory::ScratchDirectory(fs::path path, posix_file::Fd in_use) noexcept
    : path_(std::move(path)), in_use_(std::move(in_use)) {}

ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept
    : path_(std::move(other.path_)), in_use_(std::move(other.in_use_)) {
    // A moved-from path has no guaranteed content, and release treats a non-empty path as a folder
    // to delete, so it is cleared explicitly.
    other.path_.clear();
}

ScratchDirectory& ScratchDirectory::operator=(ScratchDirectory&& other) noexcept {
    if (this != &other) {
        // The folder held so far is removed before the new one is taken over; otherwise its path
        // would be lost and it would stay on disk.
        release();
        path_ = std::move(other.path_);
        in_use_ = std::move(other.in_use_);
        other.path_.clear();
    }
    return *this;
}

ScratchDirectory::~ScratchDirectory() { release(); }

void ScratchDirectory::release() noexcept {
    if (!path_.empty()) {
        std::error_code ec;
        // Work that swapped its folder for a link must not get the link's target deleted.
        if (fs::symlink_status(path_, ec).type() == fs::file_type::symlink) {
            fs::remove(path_, ec);
        } else {
            fs::remove_all(path_, ec);
        }
        path_.clear();
    }
    // Dropped only after removal, so a concurrent sweep never sees a live folder unlocked.
    in_use_.reset();
}

ScratchDirectory private_temporary_directory(PrivateStoragePlatform& platform,
                                             std::string_view prefix,
                                             const std::optional<fs::path>& scratch_root,
                                             const Config* config) {
    // The sweep skips names without this prefix, so a folder named otherwise would never be
    // cleared after a crash.
    if (!prefix.starts_with(SCRATCH_PREFIX)) {
        throw PrivateStorageError("Managed scratch directory prefixes must start with quorvanta-.");
    }
    const std::optional<fs::path> configured = configured_scratch_root(scratch_root, config);
    // Only a configured root is made private; the system's temporary folder is shared with other
    // programs and is used as it is.
    const fs::path root =
        configured ? private_root(platform, *configured) : fs::temp_directory_path();

    std::string pattern = (root / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        // errno is saved before building the message, which could overwrite it.
        const int code = errno;
        throw std::system_error(code, std::generic_category(), "mkdtemp " + pattern);
    }
    const fs::path folder = pattern;
    (void)::chmod(folder.c_str(), 0700);
    std::error_code error;
    posix_file::Fd in_use =
        posix_file::open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, error);
    // A shared lock is enough to make the sweep's exclusive attempt fail.
    if (in_use && ::flock(in_use.get(), LOCK_SH | LOCK_NB) != 0) in_use.reset();
    return ScratchDirectory(folder, std::move(in_use));
}

ScratchSweep cleanup_stale_scratch(PrivateStoragePlatform& platform, const fs::path& root,
                                   std::int64_t stale_seconds, clock::TimePoint now) {
    const fs::path folder = private_root(platform, absolute_user_path(root));
    // With now at 100000 s and stale_seconds at 86400 the cutoff is 13600 s: an entry modified at
    // 13600 goes by age, one at 13601 does not.
    const clock::TimePoint cutoff =
        now - std::chrono::seconds(std::max<std::int64_t>(0, stale_seconds));

    ScratchSweep sweep;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw fs::filesystem_error("cannot list the scratch folder", folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        struct stat st {};
        // lstat describes a link itself, so a link is judged by its own age and is never taken for
        // a folder.
        if (!name.starts_with(SCRATCH_PREFIX) || ::lstat(entry.c_str(), &st) != 0) {
            ++sweep.retained;
            continue;
        }
        const bool is_folder = S_ISDIR(st.st_mode);
        bool remove = modification_time(st) <= cutoff;
        // For a sign-in folder too young to go by age, the lock decides instead.
        if (!remove && is_folder && holds_sign_in_copy(name)) remove = !held_by_live_lease(entry);
        if (remove && remove_entry(entry, is_folder)) {
            ++sweep.removed;
        } else {
            ++sweep.retained;
        }
    }
    return sweep;
}

}  // namespace quorvanta::shell
