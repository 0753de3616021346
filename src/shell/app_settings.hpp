#pragma once
/// Single profile settings in `app_settings`, read and written by key.

#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::shell {

/// The stored text of `key`, trimmed; none when the key has no text value.
std::optional<std::string> stored_app_setting(Db& db, std::string_view key);

/// Stores `value` under `key` with the database's current time. Never commits.
void save_app_setting(Db& db, std::string_view key, std::string_view value);

}  // namespace quorvanta::shell
