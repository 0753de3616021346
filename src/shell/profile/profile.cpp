/*
 * Keeps the household profile in a single row with id 1, and the display preferences as key and
 * value rows in app_settings. seed_household_profile must have run first, because reading and
 * saving the profile both throw when row 1 is absent. A save validates its input, updates the row
 * and returns what household_profile then reads back. Preferences need no seeding, since an absent
 * row simply leaves the default in place.
 */
#include "shell/profile/profile.hpp"

#include <stdexcept>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/errors.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "shell/profile/profile_security.hpp"

namespace quorvanta {

namespace {

constexpr std::string_view DEFAULT_HOUSEHOLD_NAME = "My household";

}  // namespace

// Writes the stored, configured and effective logins under separate keys, so a reader can tell
// where a login comes from.
nlohmann::json HouseholdProfile::to_json() const {
    return {{"profile_key", profile_key},
            {"household_name", household_name},
            {"owner_name", owner_name},
            {"allowed_tailscale_users", allowed_tailscale_users},
            {"configured_tailscale_users", configured_tailscale_users},
            {"effective_tailscale_users", effective_tailscale_users},
            {"legacy_browser_state_allowed", legacy_browser_state_allowed},
            {"created_at", created_at},
            {"updated_at", updated_at}};
}

nlohmann::json ProfilePreferences::to_json() const {
    return {{"show_home_buying", show_home_buying},
            {"show_bank_tools", show_bank_tools},
            {"show_backup_status", show_backup_status}};
}

HouseholdProfile household_profile(Db& db,
                                   const std::vector<std::string>& configured_tailscale_users) {
    const auto row = db.query_one(R"sql(
        SELECT profile_key, household_name, owner_name, allowed_tailscale_users_json,
               legacy_browser_state_allowed, created_at, updated_at
        FROM household_profile WHERE id = 1)sql");
    if (!row) throw std::runtime_error(std::string(PROFILE_NOT_INITIALIZED));
    HouseholdProfile profile;
    profile.profile_key = row->text("profile_key");
    profile.household_name = row->text("household_name");
    profile.owner_name = row->text("owner_name");
    profile.allowed_tailscale_users =
        parse_stored_tailscale_users(row->text("allowed_tailscale_users_json"));
    // Must come before the merge, which compares exact strings. Stored "ann@x" with configured
    // "Ann@x,bob@x" gives the effective list "ann@x", "bob@x"; without folding, Ann would appear
    // twice.
    profile.configured_tailscale_users = normalize_tailscale_users(configured_tailscale_users);
    profile.effective_tailscale_users = effective_tailscale_users(
        profile.allowed_tailscale_users, profile.configured_tailscale_users);
    profile.legacy_browser_state_allowed = row->integer("legacy_browser_state_allowed") != 0;
    profile.created_at = row->text("created_at");
    profile.updated_at = row->text("updated_at");
    return profile;
}

HouseholdProfile save_household_profile(Db& db, std::string_view household_name,
                                        std::string_view owner_name,
                                        const std::vector<std::string>& allowed_tailscale_users) {
    // Trimming first makes a name of blanks count as empty and keeps outer blanks out of the
    // length limit. The checks run in form order, and the first failure decides the message.
    const std::string household = text::trim(household_name);
    const std::string owner = text::trim(owner_name);
    if (household.empty()) throw ValidationError("Enter a household or profile name.");
    if (text::length(household) > MAX_HOUSEHOLD_NAME) {
        throw ValidationError("Keep the household name under 101 characters.");
    }
    if (owner.empty()) throw ValidationError("Enter the profile owner's name.");
    if (text::length(owner) > MAX_OWNER_NAME) {
        throw ValidationError("Keep the owner name under 101 characters.");
    }
    // Runs before the UPDATE, so an invalid login or too many of them leaves the row unchanged.
    const std::vector<std::string> logins = normalize_tailscale_users(allowed_tailscale_users);
    db.execute(R"sql(
        UPDATE household_profile
        SET household_name = :household, owner_name = :owner,
            allowed_tailscale_users_json = :logins, updated_at = :now
        WHERE id = 1)sql",
               {{":household", household},
                {":owner", owner},
                {":logins", json_text::canonical(nlohmann::json(logins))},
                {":now", clock::sql_timestamp(clock::now())}});
    // An UPDATE that matches no row is not an SQL error, so the change count is the only sign that
    // the profile is missing.
    if (db.changes() == 0) throw std::runtime_error(std::string(PROFILE_NOT_INITIALIZED));
    // With no configured list passed, the effective logins in the result are just the stored ones.
    return household_profile(db);
}

ProfilePreferences profile_preferences(Db& db, bool backup_status_default) {
    ProfilePreferences preferences;
    // Only this default depends on the caller; the other two come from the struct's initialisers,
    // which are true.
    preferences.show_backup_status = backup_status_default;
    for (const auto& row : db.query(R"sql(
            SELECT key, value_text FROM app_settings
            WHERE key IN ('show_home_buying', 'show_bank_tools', 'show_backup_status'))sql")) {
        const std::string key = row.text("key");
        // A stored row overrides the default in both directions: a value that is not truthy
        // switches the preference off, even one that defaults to true.
        const bool on = text::is_truthy(row.text("value_text"));
        if (key == "show_home_buying") preferences.show_home_buying = on;
        if (key == "show_bank_tools") preferences.show_bank_tools = on;
        if (key == "show_backup_status") preferences.show_backup_status = on;
    }
    return preferences;
}

void save_profile_preferences(Db& db, const std::map<std::string, bool>& values) {
    // All keys are checked before the first write, so one unknown key means that nothing is saved,
    // not even the valid keys sorted before it.
    for (const auto& [key, value] : values) {  // std::map iterates in sorted order
        bool known = false;
        for (const auto name : BOOLEAN_PREFERENCES) known = known || key == name;
        if (!known) throw ValidationError("Unknown profile preference: " + key);
    }
    // Keys absent from the map keep their stored rows. The upsert covers both the first save of a
    // key and later changes.
    for (const auto& [key, value] : values) {
        db.execute(R"sql(
            INSERT INTO app_settings (key, value_text, updated_at)
            VALUES (:key, :value, :now)
            ON CONFLICT(key) DO UPDATE SET value_text = excluded.value_text,
                                           updated_at = excluded.updated_at)sql",
                   {{":key", key},
                    {":value", value ? "true" : "false"},
                    {":now", clock::sql_timestamp(clock::now())}});
    }
}

void seed_household_profile(Db& db, std::string_view profile_name) {
    // An existing row is left alone, which preserves its profile_key and the names saved since.
    if (db.query_one("SELECT 1 FROM household_profile WHERE id = 1")) return;
    // Trimmed before cutting, so leading blanks do not use up the 100 characters. An overlong name
    // is shortened here, whereas save_household_profile refuses it.
    std::string name = text::cut(text::trim(profile_name), MAX_HOUSEHOLD_NAME);
    if (name.empty()) name = DEFAULT_HOUSEHOLD_NAME;
    // One row in any of the four tables is enough to make this true. The answer is stored once, at
    // seeding; save_household_profile does not touch the flag, so data added later does not change
    // it.
    const bool held_data = db.scalar(R"sql(
        SELECT EXISTS (SELECT 1 FROM transactions)
            OR EXISTS (SELECT 1 FROM receipts)
            OR EXISTS (SELECT 1 FROM financial_snapshots)
            OR EXISTS (SELECT 1 FROM planning_settings))sql")
                               .as_int() != 0;
    // The owner name, the allow-list and both timestamps are not listed, so they take the table's
    // column defaults.
    db.execute(R"sql(
        INSERT INTO household_profile (id, profile_key, household_name, legacy_browser_state_allowed)
        VALUES (1, :profile_key, :household_name, :legacy))sql",
               {{":profile_key", crypto::random_hex(16)},
                {":household_name", name},
                {":legacy", held_data ? 1 : 0}});
}

}  // namespace quorvanta
