#pragma once
/// File work of applying and rolling back an update: copies that keep their times and get the
/// mode of their path, replacement through a sibling renamed over the target, the managed files
/// of an installation, and the online copy of the profile database.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::updates {

/// Copies the regular file `from` to the new file `to` (which must not exist, never through a
/// link) with `mode`, flushed, then gives it the access and modification times of `from`.
/// Throws std::system_error.
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to,
                     mode_t mode);

/// Creates the folders above `relative` inside `root` that are missing, each owner-only.
void make_parent_folders(const std::filesystem::path& root, std::string_view relative);

/// Removes the folders above `relative` inside `root` that are now empty, nearest first; `root`
/// itself always stays.
void remove_empty_parents(const std::filesystem::path& root, std::string_view relative);

/// True when `path` is a regular file (a link is not followed and never counts).
bool is_plain_file(const std::filesystem::path& path);

/// True for a name without separators that is neither "." nor "..".
bool is_plain_name(std::string_view name);

/*
** The files an installation manages when it has no record of its release: the root files that
** exist, and every regular file (never a link) below the managed folders whose path a release may
** replace. Sorted.
*/
std::vector<std::string> managed_files(const std::filesystem::path& root);

/*
** Copies the database at `database` through SQLite's online backup, from a read-only
** connection, into the new owner-only file `copy`. Throws std::runtime_error naming the step.
*/
void backup_database(const std::filesystem::path& database, const std::filesystem::path& copy);

}  // namespace quorvanta::updates
