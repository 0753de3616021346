#pragma once
/// Atomic writer for the small JSON state files of the data folder (drain marker, statuses,
/// requests): a reader sees either the old file or the whole new one, never a torn write.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace quorvanta::shell {

/*
** Writes `value` as state-file text (json_text::state_file) to `path` through
** posix_file::replace_file: a sibling temporary file (mode 0600; `temp_name` or a unique
** ".<name>.<pid>.<random>.tmp") flushed and renamed over `path`, then the folder flushed. Creates
** the folder when missing. Throws std::system_error when the file system refuses.
*/
void write_state_file(const std::filesystem::path& path, const nlohmann::json& value,
                      const std::optional<std::string>& temp_name = std::nullopt);

}  // namespace quorvanta::shell
