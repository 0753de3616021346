/*
 * Reads and upserts single app_settings rows by key, on the caller's connection.
 */
#include "shell/app_settings.hpp"

#include "core/text.hpp"

namespace quorvanta::shell {

std::optional<std::string> stored_app_setting(Db& db, std::string_view key) {
    const Value value =
        db.scalar("SELECT value_text FROM app_settings WHERE key = :key", {{":key", key}});
    // A NULL gives none, but text made only of blanks gives an empty string.
    if (!value.is_text()) return std::nullopt;
    return text::trim(value.as_text());
}

void save_app_setting(Db& db, std::string_view key, std::string_view value) {
    // The upsert relies on a unique constraint on key; excluded is the row the insert tried to
    // add.
    db.execute(R"sql(
        INSERT INTO app_settings (key, value_text, updated_at)
        VALUES (:key, :value, CURRENT_TIMESTAMP)
        ON CONFLICT(key) DO UPDATE SET value_text = excluded.value_text,
                                       updated_at = excluded.updated_at)sql",
               {{":key", key}, {":value", value}});
}

}  // namespace quorvanta::shell
