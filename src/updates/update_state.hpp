#pragma once
/// The state files of the updates folder (status.json, pending.json), the status merge, and the
/// locks that keep update operations one at a time.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/posix_file.hpp"

namespace quorvanta::updates {

/// The `schema` member of every state file of the updates folder.
inline constexpr int UPDATE_SCHEMA = 1;
/// The updater generation a release's `minimum_updater` is compared with.
inline constexpr int UPDATER_VERSION = 1;
inline constexpr std::uintmax_t STATE_FILE_LIMIT = 1048576;

/// A name inside the updates folder (`UPDATE_DIR`, a leading "~" expanded).
std::filesystem::path data_path(const Config& config, std::string_view name = {});
/// Makes a folder (and its parents) private: created when missing, mode 0700.
void make_private_folder(const std::filesystem::path& folder);

/*
** Writes a state file: the folder made private, the object as indented JSON with sorted keys and
** a final newline written to ".{name}.{process id}.{thread id}.tmp", made owner-only and renamed
** over the target.
*/
void atomic_json(const std::filesystem::path& path, const nlohmann::json& object);

/// Reads a state file: a missing file is an empty object. Throws UpdateError with the file's
/// own name when it is too large, unreadable, not JSON or not an object.
nlohmann::json read_json(const std::filesystem::path& path,
                         std::uintmax_t limit = STATE_FILE_LIMIT);

/// The bytes of an existing state file, read like read_json (the same sentences).
std::string read_state_bytes(const std::filesystem::path& path,
                             std::uintmax_t limit = STATE_FILE_LIMIT);
/// `bytes` as the JSON object of the state file `name`; throws UpdateError like read_json.
nlohmann::json parse_state_object(std::string_view bytes, std::string_view name);

/// The current UTC time in ISO 8601 with its offset.
std::string utc_now();

/// Merges `members` and the running version into status.json (an unreadable file counts as
/// empty) and returns the merged object. Members not named stay as they were.
nlohmann::json write_status(const Config& config, const nlohmann::json& members);

/// The one update operation of this process at a time.
std::mutex& update_mutex();

/// The cross-process update lock `operation.lock`, held until destruction.
class UpdateLock {
public:
    explicit UpdateLock(const Config& config);
    /// The lock of the updates folder `folder`.
    explicit UpdateLock(const std::filesystem::path& folder);
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

private:
    posix_file::Fd fd_;
};

}  // namespace quorvanta::updates
