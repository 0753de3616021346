#pragma once
/// Atomic writer for the small JSON state files of the data folder (drain marker, statuses,
/// requests): a reader sees either the old file or the whole new one, never a torn write.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace quorvanta::shell {

/*
** Writes `value` as state-file text (json_text::state_file) to `path`: creates the folder when missing, writes a sibling
** temporary file (mode 0600; `temp_name` or a unique ".<name>.<pid>.<random>.tmp"), flushes it to
** the disk and renames it over `path`. The temporary file is removed on failure. Throws
** std::system_error when the file system refuses.
*/
void write_state_file(const std::filesystem::path& path, const nlohmann::json& value,
                      const std::optional<std::string>& temp_name = std::nullopt);

/// Flushes a folder's entries to the disk, for callers whose renames must survive a power loss.
/// Throws std::system_error when the folder cannot be opened or flushed.
void sync_directory(const std::filesystem::path& folder);

}  // namespace quorvanta::shell
