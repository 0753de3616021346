#pragma once
/// The check of the configured repository's latest GitHub release, with every acceptance rule,
/// the bounded request both the check and the download use, and the public update status.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.hpp"
#include "core/http_client.hpp"

namespace quorvanta::updates {

inline constexpr const char* GITHUB_WEB_HOST = "github.com";
inline constexpr const char* GITHUB_API_HOST = "api.github.com";
inline constexpr const char* GITHUB_USER_CONTENT_DOMAIN = "githubusercontent.com";
inline constexpr std::size_t RELEASE_DOCUMENT_LIMIT = 2097152;

/// The owner/name pair of `UPDATE_REPOSITORY`.
struct Repository {
    std::string owner;
    std::string name;
};

/// `UPDATE_REPOSITORY` trimmed; throws UpdateError unless it is "owner/name".
Repository configured_repository(const Config& config);

/// The optional GitHub token (empty for none). Throws UpdateError for a token file that is too
/// large or unreadable, and for a token of the wrong form. The token is never written anywhere.
std::string github_token(const Config& config);

/// Whether a redirect of a bounded request may be followed.
enum class Redirects {
    refused,      ///< any redirect fails the request
    asset_hosts,  ///< followed to GitHub's web host, names under it or under its user content
};

struct FetchedBody {
    std::string body;
    std::string url;  ///< the address that answered
};

/*
** GET `url` with `headers` and a body of at most `limit` bytes, within `UPDATE_TIMEOUT_SECONDS`.
** An `Authorization` header goes to the first address only. Throws UpdateError with the owner's
** sentence for a body over the limit, any connection, TLS or status failure, and a redirect the
** rule refuses.
*/
FetchedBody request_bytes(const Config& config, const std::string& url, http::Headers headers,
                          std::size_t limit, Redirects redirects);

/// The headers every request to GitHub carries (the token's header added when there is one).
http::Headers github_headers(const Config& config, const std::string& accept,
                             const std::string& token);

/*
** Checks the latest release and merges the outcome into status.json: up to date, or the
** accepted release as `available`. Throws UpdateError; every refusal after the repository and
** token steps is recorded in the status file first.
*/
nlohmann::json check_for_update(const Config& config);

/// The status the settings page shows: exactly its eight members, absent ones null.
nlohmann::json public_update_status(const Config& config);

}  // namespace quorvanta::updates
