#pragma once
/// What every run of an AI command-line tool shares: the user's home folder, finding programs,
/// the allow-listed pieces of a child's environment, owner-only run folders and the files put in
/// them, and the runner settings of a tool run.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/process.hpp"
#include "shell/managed_scratch.hpp"

namespace quorvanta::shell {
class PrivateStoragePlatform;
}

namespace quorvanta::ai {

/// Where run folders are made: the managed scratch root (`root` when given, else
/// MANAGED_SCRATCH_DIR of `config`, else FINANCE_MANAGED_SCRATCH_DIR, else the system's temporary
/// folder), protected through `platform` (none: the file modes alone).
struct RunFolders {
    shell::PrivateStoragePlatform* platform = nullptr;
    const Config* config = nullptr;
    std::optional<std::filesystem::path> root{};
};

/// Bytes of standard output and error together that a tool may write before its run is stopped.
inline constexpr std::size_t TOOL_OUTPUT_LIMIT = 8 * 1024 * 1024;

/*
** A new owner-only run folder whose name begins with `prefix`; it and everything in it are removed
** when the returned lease ends. Throws what private_temporary_directory throws.
*/
[[nodiscard]] shell::ScratchDirectory make_run_folder(const RunFolders& folders,
                                                      std::string_view prefix);

/// The user's home folder: HOME when set and not empty, else the account's home folder; a
/// leading "~" is expanded.
std::filesystem::path user_home();

/// `text` with a leading "~" (alone or before "/") replaced by the user's home folder.
std::filesystem::path expand_user(std::string_view text);

/// True for a regular file (links followed) that this process may execute.
bool names_executable_file(const std::filesystem::path& path);

/// True for a regular file, links followed.
bool names_regular_file(const std::filesystem::path& path);

/*
** Looks `name` up as a command: a name holding "/" is checked itself (made absolute); a bare name
** is tried in each absolute folder of this process's PATH in order (relative and empty entries
** are skipped, so nothing is ever found through the current folder). Only executable regular
** files count. Returns none when nothing is found.
*/
std::optional<std::filesystem::path> find_command(std::string_view name);

/// Each of `names` that is set and not empty in this process's environment, with its value.
Environment copied_variables(std::span<const std::string_view> names);

/*
** The PATH of a child: the folder of `program` when given, then the folders of this process's
** PATH in order; empty entries are dropped and a repeated folder keeps only its first place.
*/
std::string child_search_path(const std::optional<std::filesystem::path>& program);

/// Makes the folder `path` (its parent must exist) with mode 0700. Throws std::system_error.
void make_private_folder(const std::filesystem::path& path);

/// Writes `content` to the new file `path` with mode 0600, never through a link. Throws
/// std::system_error, also when the name exists.
void write_private_file(const std::filesystem::path& path, std::string_view content);

/*
** The bytes of the regular file `path`, or none when it is missing, unreadable, not a regular
** file or larger than `limit`. A final symbolic link is followed only when `follow_link` is set.
*/
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit,
                                           bool follow_link = false);

/*
** A tool run: `program` started directly with `args` and exactly the variables of `environment`,
** stopped after `timeout`, its output capped at TOOL_OUTPUT_LIMIT.
*/
process::Command tool_command(const std::filesystem::path& program, std::vector<std::string> args,
                              const Environment& environment, std::chrono::milliseconds timeout);

}  // namespace quorvanta::ai
