#pragma once
/// Managed scratch: owner-only temporary folders for outside tools and bundle work, removed when
/// the work ends, and the start-up sweep that clears what a dead process left behind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/posix_file.hpp"

namespace quorvanta {
class Config;
}

namespace quorvanta::shell {

class PrivateStoragePlatform;

/// Every scratch folder's name begins with this.
inline constexpr std::string_view SCRATCH_PREFIX = "quorvanta-";
/// Leftovers older than this are removed by the start-up sweep.
inline constexpr std::int64_t DEFAULT_STALE_SECONDS = 86400;

/*
** The scratch root: `value` when not blank; else `MANAGED_SCRATCH_DIR` of `config` when given and
** not blank; else the environment variable FINANCE_MANAGED_SCRATCH_DIR when not blank; else none.
** The result is absolute with a leading "~" expanded.
*/
std::optional<std::filesystem::path> configured_scratch_root(
    const std::optional<std::filesystem::path>& value = std::nullopt,
    const Config* config = nullptr);

/// A held scratch folder. Move-only; the folder and everything in it are removed when the last
/// owner goes out of scope (only the link, when the folder was replaced by a symbolic link).
class ScratchDirectory {
public:
    ScratchDirectory(ScratchDirectory&& other) noexcept;
    ScratchDirectory& operator=(ScratchDirectory&& other) noexcept;
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    friend ScratchDirectory private_temporary_directory(PrivateStoragePlatform&, std::string_view,
                                                        const std::optional<std::filesystem::path>&,
                                                        const Config*);
    ScratchDirectory(std::filesystem::path path, posix_file::Fd in_use) noexcept;
    void release() noexcept;

    std::filesystem::path path_;
    /// Holds a shared lock on the folder while the lease lives (see the start-up sweep).
    posix_file::Fd in_use_;
};

/*
** Creates a new owner-only folder named `prefix` and a random suffix in the scratch root
** (`configured_scratch_root(scratch_root, config)`, made private; the system's temporary folder
** when there is none). Throws PrivateStorageError "Managed scratch directory prefixes must start
** with quorvanta-." or "The managed scratch directory cannot use symbolic links.";
** std::system_error when the folder cannot be made.
*/
[[nodiscard]] ScratchDirectory private_temporary_directory(
    PrivateStoragePlatform& platform, std::string_view prefix,
    const std::optional<std::filesystem::path>& scratch_root = std::nullopt,
    const Config* config = nullptr);

/// What the sweep did: entries removed and entries left in place.
struct ScratchSweep {
    int removed = 0;
    int retained = 0;
};

/*
** The start-up sweep of `root` (made private first). Removes every entry whose name begins with
** "quorvanta-" and whose own modification time is at or before `now` minus `stale_seconds`
** (negative counts as 0), never following links; folders of runs that held copied sign-in files
** are removed at once unless a live lease still holds them. Every other entry, and every entry
** that cannot be examined or removed, is retained. Throws PrivateStorageError "The managed
** scratch directory cannot use symbolic links." and std::filesystem::filesystem_error when the
** root cannot be listed.
*/
ScratchSweep cleanup_stale_scratch(PrivateStoragePlatform& platform,
                                   const std::filesystem::path& root,
                                   std::int64_t stale_seconds = DEFAULT_STALE_SECONDS,
                                   clock::TimePoint now = clock::now());

}  // namespace quorvanta::shell
