#pragma once
/// The household profile row and the three display preferences.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta {

class Db;

inline constexpr std::size_t MAX_HOUSEHOLD_NAME = 100;
inline constexpr std::size_t MAX_OWNER_NAME = 100;
inline constexpr std::string_view PROFILE_NOT_INITIALIZED =
    "The Quorvanta household profile has not been initialized.";

struct HouseholdProfile {
    std::string profile_key;
    std::string household_name;
    std::string owner_name;
    std::vector<std::string> allowed_tailscale_users;
    std::vector<std::string> configured_tailscale_users;
    std::vector<std::string> effective_tailscale_users;
    bool legacy_browser_state_allowed = false;
    std::string created_at;
    std::string updated_at;

    nlohmann::json to_json() const;
};

struct ProfilePreferences {
    bool show_home_buying = true;
    bool show_bank_tools = true;
    bool show_backup_status = false;

    nlohmann::json to_json() const;
};

/// The `app_settings` keys of the display preferences.
inline constexpr std::string_view BOOLEAN_PREFERENCES[] = {"show_home_buying", "show_bank_tools",
                                                           "show_backup_status"};

/*
** Reads profile row 1. A damaged stored allow-list counts as empty; an invalid configured list
** throws ValidationError with the normalisation sentence; a missing row throws
** std::runtime_error "The Quorvanta household profile has not been initialized."
*/
HouseholdProfile household_profile(Db& db,
                                   const std::vector<std::string>& configured_tailscale_users = {});

/*
** Validates and saves both names and the stored allow-list of row 1, and returns the profile
** read afterwards (without a configured list). Never commits. Throws ValidationError with the
** owner's sentence, or std::runtime_error when the row is missing.
*/
HouseholdProfile save_household_profile(Db& db, std::string_view household_name,
                                        std::string_view owner_name,
                                        const std::vector<std::string>& allowed_tailscale_users);

/// The three preferences; a missing row takes its default.
ProfilePreferences profile_preferences(Db& db, bool backup_status_default = false);

/// Upserts the given preferences as "true"/"false". Never commits. Throws ValidationError
/// "Unknown profile preference: {key}" for the first unknown key in sorted order.
void save_profile_preferences(Db& db, const std::map<std::string, bool>& values);

/*
** Creates the household profile row when it is missing, named after `profile_name` trimmed and
** cut to 100 characters ("My household" when blank). A profile that already holds data may take
** over state kept by an older browser-side version. Never commits.
*/
void seed_household_profile(Db& db, std::string_view profile_name);

}  // namespace quorvanta
