#pragma once
/// Tailscale login normalisation and the remote-access allow-list of the household profile.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta {

class Db;

/// The most logins a household may store.
inline constexpr std::size_t MAX_TAILSCALE_USERS = 20;

/// One login trimmed and case-folded. Throws ValidationError when it breaks the login rule.
std::string normalize_tailscale_login(std::string_view value);

/// Logins split at commas and line breaks, normalised, first occurrences in order.
std::vector<std::string> normalize_tailscale_users(const std::vector<std::string>& values);

/// The stored allow-list from its JSON text; empty unless every element is a valid login.
std::vector<std::string> parse_stored_tailscale_users(
    std::string_view allowed_tailscale_users_json);

/// The stored allow-list of the profile row. Throws when the row is missing.
std::vector<std::string> stored_tailscale_users(Db& db);

/// The stored logins followed by the configured ones not already among them.
std::vector<std::string> effective_tailscale_users(const std::vector<std::string>& stored,
                                                   const std::vector<std::string>& configured);

/// Whether a login is in the effective allow-list of `stored` and `configured`.
bool is_tailscale_user_authorized(std::string_view login, const std::vector<std::string>& stored,
                                  const std::vector<std::string>& configured);

/// Whether a login is in the profile's effective allow-list.
bool is_tailscale_user_authorized(Db& db, std::string_view login,
                                  const std::vector<std::string>& configured_tailscale_users = {});

}  // namespace quorvanta
