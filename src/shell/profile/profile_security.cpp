#include "shell/profile/profile_security.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/db.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvanta {

namespace {

constexpr std::size_t MIN_LOGIN_LENGTH = 3;
constexpr std::size_t MAX_LOGIN_LENGTH = 200;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool breaks_login_rule(const std::string& login) {
    const std::u32string code_points = text::to_u32(login);
    if (code_points.size() < MIN_LOGIN_LENGTH || code_points.size() > MAX_LOGIN_LENGTH) {
        return true;
    }
    return std::any_of(code_points.begin(), code_points.end(),
                       [](char32_t c) { return c < 32 || c == 127 || text::is_space(c); });
}

bool is_login_separator(char c) { return c == ',' || c == '\r' || c == '\n'; }

}  // namespace

/*
** Trims and case-folds a login. Throws ValidationError "Each Tailscale login must be 3–200
** characters without spaces or control characters." when the result is shorter or longer, or
** holds white space or a control character (codes 0 to 31 and 127).
*/
std::string normalize_tailscale_login(std::string_view value) {
    // Folding would quietly repair broken bytes; a login that is not text is refused instead.
    const bool is_text = text::is_valid_utf8(value);
    std::string login = is_text ? text::casefold(text::trim(value)) : std::string();
    if (!is_text || breaks_login_rule(login)) {
        throw ValidationError(
            "Each Tailscale login must be 3–200 characters without spaces or control characters.");
    }
    return login;
}

/*
** Splits each value at every run of commas, carriage returns and line feeds, skips blank
** pieces, normalises the rest and keeps the first occurrence of each login in order. Throws
** ValidationError with the login sentence, or "A household can authorize at most 20 Tailscale
** users." when more than 20 distinct logins remain.
*/
std::vector<std::string> normalize_tailscale_users(const std::vector<std::string>& values) {
    std::vector<std::string> logins;
    for (const std::string& value : values) {
        std::size_t start = 0;
        while (start <= value.size()) {
            std::size_t end = start;
            while (end < value.size() && !is_login_separator(value[end])) ++end;
            const std::string_view piece(value.data() + start, end - start);
            if (!text::trim(piece).empty()) {
                std::string login = normalize_tailscale_login(piece);
                if (!contains(logins, login)) logins.push_back(std::move(login));
            }
            start = end + 1;
        }
    }
    if (logins.size() > MAX_TAILSCALE_USERS) {
        throw ValidationError("A household can authorize at most 20 Tailscale users.");
    }
    return logins;
}

/*
** Reads the stored allow-list. Text that is not JSON, not a list, or that holds anything but
** valid logins (or more logins than a household may store) counts as an empty list: a damaged
** allow-list is never partly used, so it denies remote logins instead of guessing.
*/
std::vector<std::string> parse_stored_tailscale_users(
    std::string_view allowed_tailscale_users_json) {
    const nlohmann::json data = nlohmann::json::parse(allowed_tailscale_users_json, nullptr,
                                                      /*allow_exceptions=*/false);
    if (!data.is_array()) return {};
    std::vector<std::string> logins;
    try {
        for (const nlohmann::json& item : data) {
            if (!item.is_string()) return {};
            std::string login = normalize_tailscale_login(item.get<std::string>());
            if (!contains(logins, login)) logins.push_back(std::move(login));
        }
    } catch (const ValidationError&) {
        return {};
    }
    if (logins.size() > MAX_TAILSCALE_USERS) return {};
    return logins;
}

/*
** Reads `allowed_tailscale_users_json` of the profile row (id 1). Throws std::runtime_error
** "The Quorvanta household profile has not been initialized." when the row is missing.
*/
std::vector<std::string> stored_tailscale_users(Db& db) {
    const auto row = db.query_one(R"sql(
        SELECT allowed_tailscale_users_json FROM household_profile WHERE id = 1)sql");
    if (!row) throw std::runtime_error("The Quorvanta household profile has not been initialized.");
    return parse_stored_tailscale_users((*row)["allowed_tailscale_users_json"].as_text());
}

/*
** The stored list in its order, then each configured login that is not stored already.
*/
std::vector<std::string> effective_tailscale_users(const std::vector<std::string>& stored,
                                                   const std::vector<std::string>& configured) {
    std::vector<std::string> effective = stored;
    for (const std::string& login : configured) {
        if (!contains(effective, login)) effective.push_back(login);
    }
    return effective;
}

/*
** False when the login does not normalise; otherwise whether it is in the effective list. The
** configured list is normalised again; an invalid one throws ValidationError with its sentence.
*/
bool is_tailscale_user_authorized(std::string_view login, const std::vector<std::string>& stored,
                                  const std::vector<std::string>& configured) {
    const std::vector<std::string> effective =
        effective_tailscale_users(stored, normalize_tailscale_users(configured));
    std::string normalized;
    try {
        normalized = normalize_tailscale_login(login);
    } catch (const ValidationError&) {
        return false;
    }
    return contains(effective, normalized);
}

/*
** Reads the profile row's stored list (see stored_tailscale_users for its failure) and checks
** the login against it and the configured logins. Writes nothing.
*/
bool is_tailscale_user_authorized(Db& db, std::string_view login,
                                  const std::vector<std::string>& configured_tailscale_users) {
    return is_tailscale_user_authorized(login, stored_tailscale_users(db),
                                        configured_tailscale_users);
}

}  // namespace quorvanta
