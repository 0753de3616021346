/*
 * Asks the GitHub API for the newest release and records whether it is newer than the running
 * version, without downloading the archive itself. check_for_update settles the repository and
 * token first, then check_release fetches the release document through request_bytes and tests it
 * field by field; one failed test ends the check with an UpdateError. The outcome, good or bad,
 * goes through write_status, and public_update_status later builds its answer from the stored
 * status.json without a network request. Packaged installs branch off at the top of both entry
 * points and use none of these steps.
 */
#include "updates/release_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "updates/packaged/packaged_updates.hpp"
#include "updates/release_version.hpp"
#include "updates/update_error.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates {

namespace {

namespace fs = std::filesystem;

// Stands for every transport failure except an oversized body or a refused redirect, and also for
// a redirect chain that is too long.
constexpr const char* UNREACHABLE = "GitHub could not be reached securely.";
constexpr const char* TOO_LARGE = "The GitHub response is larger than the safety limit.";
constexpr const char* OUTSIDE_ASSET_HOSTS =
    "The release download redirected outside GitHub's asset hosts.";
// Counts redirects followed, not requests: hops 0 to 5 allow six requests, and a redirect answered
// to the sixth ends in UNREACHABLE.
constexpr int MAX_ASSET_REDIRECTS = 5;

// Both names are joined into API and download paths without escaping, so a slash, question mark,
// hash or percent sign must not get through here.
bool is_repository_part(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

// GitHub's web host, a name under it, or a name under its user-content domain.
bool is_asset_host(const std::string& host) {
    // The size test demands at least one character before the dot, and the dot test stops a longer
    // name that merely ends the same way. For the domain example.org, a.example.org passes, while
    // xexample.org and .example.org fail.
    const auto under = [&](std::string_view domain) {
        return host.size() > domain.size() + 1 && host.ends_with(domain) &&
               host[host.size() - domain.size() - 1] == '.';
    };
    // The web host is accepted by itself, but the user-content domain only with a name in front of
    // it.
    return host == GITHUB_WEB_HOST || under(GITHUB_WEB_HOST) || under(GITHUB_USER_CONTENT_DOMAIN);
}

// A number written with a fraction, such as 5.0, is stored as floating point and fails, so callers
// can read the value as an integer afterwards.
bool is_whole_number(const nlohmann::json& value) {
    return value.is_number_integer() && !value.is_boolean();
}

// An https address on `host` without user information, query or fragment, whose
// percent-decoded path equals `path` ignoring case.
bool is_exact_address(const nlohmann::json& value, const std::string& host,
                      const std::string& path) {
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    if (url::has_unsafe_characters(text)) return false;
    const auto parts = url::split(text);
    // An explicit port is refused too, even :443, so an address has one accepted spelling for
    // everything before its path.
    if (!parts || parts->scheme != "https" || !parts->has_authority || parts->userinfo ||
        parts->query || parts->fragment || parts->port) {
        return false;
    }
    // Decoding first lets a tag such as v1.2.0+5 match when its plus sign arrives as %2B. Ignoring
    // case lets the configured owner or repository differ from GitHub's spelling in letter case.
    return parts->hostname() == host && text::iequals_ascii(url::percent_decode(parts->path), path);
}

// Sets no available_version or available key, unlike the two successful outcomes in check_release,
// which both write them.
nlohmann::json status_failure(const std::string& sentence) {
    return {{"state", "error"}, {"message", sentence}, {"last_checked_at", utc_now()}};
}

// Steps 2 to 14 of the check: the merged status, or an UpdateError to record.
nlohmann::json check_release(const Config& config, const Repository& repository,
                             const std::string& token) {
    const std::string api_url = "https://" + std::string(GITHUB_API_HOST) + "/repos/" +
                                repository.owner + "/" + repository.name + "/releases/latest";
    const FetchedBody fetched =
        request_bytes(config, api_url, github_headers(config, "application/vnd.github+json", token),
                      RELEASE_DOCUMENT_LIMIT, Redirects::refused);
    if (fetched.url != api_url)
        throw UpdateError("The GitHub release API redirected unexpectedly.");
    // With exceptions switched off, the parser returns a discarded value for malformed text, so
    // bad JSON becomes an UpdateError that check_for_update can record.
    const nlohmann::json release = nlohmann::json::parse(fetched.body, nullptr, false);
    if (release.is_discarded()) throw UpdateError("GitHub returned invalid JSON.");
    if (!release.is_object()) throw UpdateError("GitHub returned an invalid release document.");

    // A missing key or a value that is not a boolean counts as false. For immutable this means
    // that an absent field fails the check when the setting requires it. The contains test must
    // come first, because reading a missing key of a const object is undefined.
    const auto is_true = [&](const char* key) {
        return release.contains(key) && release[key].is_boolean() && release[key].get<bool>();
    };
    if (is_true("draft") || is_true("prerelease")) {
        throw UpdateError("GitHub returned a draft or prerelease as the stable release.");
    }
    if (config.flag("UPDATE_REQUIRE_IMMUTABLE") && !is_true("immutable")) {
        throw UpdateError(
            "The newest GitHub release is mutable. Enable release immutability before publishing "
            "updates.");
    }
    const nlohmann::json tag_value = release.value("tag_name", nlohmann::json());
    if (!tag_value.is_string()) throw UpdateError("The release does not have a valid version tag.");
    const std::string tag = tag_value.get<std::string>();
    const ReleaseVersion version = parse_version(tag);
    // An equal version ends here as well, and an older one is never offered as a downgrade. The
    // asset tests come later, so a release that is not newer may lack a usable asset without
    // causing an error.
    if (version <= parse_version(config.str("APPLICATION_VERSION"))) {
        return write_status(config, {{"state", "up_to_date"},
                                     {"message", "Quorvanta is up to date."},
                                     {"available_version", nullptr},
                                     {"available", nullptr},
                                     {"last_checked_at", utc_now()}});
    }

    // The tag is used exactly as published, with or without its v: v1.4.2 gives
    // quorvanta-update-v1.4.2.zip. The form below refuses a tag holding a slash or a space before
    // the name is used in the expected download path.
    const std::string asset_name = "quorvanta-update-" + tag + ".zip";
    static const std::regex asset_form(R"(quorvanta-update-v?[A-Za-z0-9.+\-]+\.zip)");
    if (!std::regex_match(asset_name, asset_form)) {
        throw UpdateError("The release tag cannot be used as an update asset name.");
    }
    const nlohmann::json assets = release.value("assets", nlohmann::json());
    if (!assets.is_array()) throw UpdateError("The GitHub release does not list any assets.");
    const nlohmann::json* asset = nullptr;
    int matches = 0;
    // Counts matches instead of stopping at the first, so two assets with the same name are
    // refused rather than one being picked by its position. The pointer refers into assets, which
    // must stay alive and unchanged while asset is used.
    for (const auto& entry : assets) {
        if (entry.is_object() && entry.value("name", nlohmann::json()) == asset_name) {
            asset = &entry;
            ++matches;
        }
    }
    if (matches != 1) {
        throw UpdateError("The release must contain exactly one " + asset_name + " asset.");
    }
    // An unsigned size beyond the signed 64-bit range turns negative when read as int64 and so
    // fails the lower bound. A size equal to the configured maximum still passes.
    const nlohmann::json size = asset->value("size", nlohmann::json());
    if (!is_whole_number(size) || size.get<std::int64_t>() < 1 ||
        size.get<std::int64_t>() > config.integer("UPDATE_MAX_DOWNLOAD_BYTES")) {
        throw UpdateError("The release asset size is outside the configured safety limit.");
    }
    // The whole string must match, so uppercase hex digits or another algorithm's prefix are
    // refused.
    static const std::regex digest_form("sha256:[0-9a-f]{64}");
    const nlohmann::json digest = asset->value("digest", nlohmann::json());
    if (!digest.is_string() || !std::regex_match(digest.get<std::string>(), digest_form)) {
        throw UpdateError("GitHub did not provide a SHA-256 digest for the release asset.");
    }
    const nlohmann::json download_url = asset->value("browser_download_url", nlohmann::json());
    if (!download_url.is_string()) {
        throw UpdateError("The release asset does not have a download URL.");
    }
    // The address must be the one derived from the configured repository, tag and asset name, so
    // the response cannot point the stored offer at another repository or file.
    if (!is_exact_address(download_url, GITHUB_WEB_HOST,
                          "/" + repository.owner + "/" + repository.name + "/releases/download/" +
                              tag + "/" + asset_name)) {
        throw UpdateError("GitHub returned an unexpected release-asset URL.");
    }
    const nlohmann::json api_asset_url = asset->value("url", nlohmann::json());
    const nlohmann::json id = asset->value("id", nlohmann::json());
    if (!api_asset_url.is_string() || !is_whole_number(id)) {
        throw UpdateError("The release asset does not have a valid API URL.");
    }
    // The id comes from the same asset entry, so this ties the API address to that entry: id 42
    // must end in /releases/assets/42.
    if (!is_exact_address(api_asset_url, GITHUB_API_HOST,
                          "/repos/" + repository.owner + "/" + repository.name +
                              "/releases/assets/" + std::to_string(id.get<std::int64_t>()))) {
        throw UpdateError("GitHub returned an unexpected release-asset API URL.");
    }

    // Copied without a type test, so it may be null; nothing in the check depends on it.
    const nlohmann::json published = release.value("published_at", nlohmann::json());
    // Built only after all the tests above have passed. The digest loses its seven-character
    // "sha256:" prefix, which leaves the 64 hex digits.
    const nlohmann::json available = {
        {"version", version.text()},
        {"tag", tag},
        {"asset_name", asset_name},
        {"asset_url", download_url},
        {"asset_api_url", api_asset_url},
        {"asset_size", size},
        {"sha256", digest.get<std::string>().substr(7)},
        {"published_at", published},
    };
    return write_status(config, {{"state", "available"},
                                 {"message", "Quorvanta " + version.text() + " is available."},
                                 {"available_version", version.text()},
                                 {"published_at", published},
                                 {"available", available},
                                 {"last_checked_at", utc_now()}});
}

}  // namespace

// Surrounding whitespace is dropped, then exactly two parts must remain: a/b passes, while a/b/c
// and a/ are refused.
Repository configured_repository(const Config& config) {
    const std::string value = text::trim(config.str("UPDATE_REPOSITORY"));
    const auto parts = text::split(value, '/');
    if (parts.size() != 2 || !is_repository_part(parts[0]) || !is_repository_part(parts[1])) {
        throw UpdateError("FINANCE_UPDATE_REPOSITORY must be in owner/repository form.");
    }
    return {parts[0], parts[1]};
}

// The setting wins over the file, which is looked at only when the setting is blank. An empty
// result is valid and means that requests go out without an Authorization header.
std::string github_token(const Config& config) {
    std::string token = text::trim(config.str("UPDATE_GITHUB_TOKEN"));
    if (token.empty()) {
        const fs::path path = config.path("UPDATE_GITHUB_TOKEN_FILE");
        std::error_code ec;
        if (path.empty() || !fs::is_regular_file(path, ec)) return {};
        const std::uintmax_t size = fs::file_size(path, ec);
        // On failure file_size returns the largest possible value, so the error code is tested
        // first; otherwise an unreadable file would be reported as too large.
        if (!ec && size > 1024)
            throw UpdateError("The GitHub update-token file is unexpectedly large.");
        std::ifstream in(path, std::ios::binary);
        std::string content;
        if (in) content.assign(std::istreambuf_iterator<char>(in), {});
        // The length is tested again on what was actually read, since the file may have grown
        // after its size was taken.
        if (ec || !in || content.size() > 1024 || !text::is_valid_utf8(content)) {
            throw UpdateError("The GitHub update-token file could not be read safely.");
        }
        ::chmod(path.c_str(), 0600);
        token = text::trim(content);
    }
    // The token becomes part of a header value, so whitespace left inside it after trimming, such
    // as a line break, is refused. The limit of 512 counts characters, not bytes.
    const std::u32string characters = text::to_u32(token);
    if (characters.size() > 512 ||
        std::any_of(characters.begin(), characters.end(), text::is_space)) {
        throw UpdateError("The GitHub update token has an invalid format.");
    }
    return token;
}

http::Headers github_headers(const Config& config, const std::string& accept,
                             const std::string& token) {
    http::Headers headers = {
        {"Accept", accept},
        {"User-Agent", "Quorvanta/" + config.str("APPLICATION_VERSION")},
        {"X-GitHub-Api-Version", config.str("UPDATE_GITHUB_API_VERSION")},
    };
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return headers;
}

// Returns the body with the address that finally delivered it, which differs from url after a
// followed redirect. The headers are taken by value because the loop may remove one.
FetchedBody request_bytes(const Config& config, const std::string& url, http::Headers headers,
                          std::size_t limit, Redirects redirects) {
    // A configured 0 or negative number becomes one second.
    const std::chrono::seconds timeout(
        std::max<std::int64_t>(1, config.integer("UPDATE_TIMEOUT_SECONDS")));
    http::Request request;
    request.url = url;
    request.headers = std::move(headers);
    request.max_body_bytes = limit;
    request.connect_timeout = timeout;
    request.idle_timeout = timeout;
    const http::Transport transport = http::Transport::from_config(config);
    // Has no end condition of its own: each pass returns a body, throws, or points the request at
    // a checked address and goes round again.
    for (int hop = 0;; ++hop) {
        try {
            http::Response response = http::send(request, transport);
            return {std::move(response.body), request.url};
        } catch (const http::HttpFailure& failure) {
            if (failure.kind() == http::HttpFailure::Kind::too_large) throw UpdateError(TOO_LARGE);
            const int status = failure.status();
            const bool redirect =
                failure.kind() == http::HttpFailure::Kind::status &&
                (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
            if (!redirect) throw UpdateError(UNREACHABLE);
            if (redirects == Redirects::refused) {
                throw UpdateError("The GitHub release API redirected unexpectedly.");
            }
            // Every hop is checked before it is followed: https, no user information, and one
            // of GitHub's asset hosts. Credentials go to the first address only.
            const auto location = failure.response().header("Location");
            if (!location || url::has_unsafe_characters(*location)) {
                throw UpdateError(OUTSIDE_ASSET_HOSTS);
            }
            const auto next = url::split(*location);
            // The Location must be a complete https address, because it replaces the request
            // address as it stands and is not resolved against the previous one.
            if (!next || next->scheme != "https" || !next->has_authority || next->userinfo ||
                !is_asset_host(next->hostname())) {
                throw UpdateError(OUTSIDE_ASSET_HOSTS);
            }
            if (hop >= MAX_ASSET_REDIRECTS) throw UpdateError(UNREACHABLE);
            // The header stays removed for the rest of the chain, even if a later hop leads back
            // to the first host. Header names are case-insensitive, hence the comparison.
            std::erase_if(request.headers, [](const auto& header) {
                return text::iequals_ascii(header.first, "Authorization");
            });
            request.url = *location;
        }
    }
}

nlohmann::json check_for_update(const Config& config) {
    if (config.flag("PACKAGED_INSTALL")) {
        try {
            // A packaged failure is rethrown as UpdateError with the same message, so callers
            // handle one error type for both kinds of install.
            return packaged::check_for_update(config);
        } catch (const PackagedUpdateError& error) {
            throw UpdateError(error.what());
        }
    }
    // These two steps stand outside the try block, so a bad repository or token setting reaches
    // the caller without being written as a status.
    const Repository repository = configured_repository(config);
    const std::string token = github_token(config);
    try {
        return check_release(config, repository, token);
    } catch (const UpdateError& error) {
        // The failure is stored for public_update_status and then rethrown, so the caller of this
        // check still learns of it.
        write_status(config, status_failure(error.what()));
        throw;
    }
}

// The installed version, repository and automatic flag come from the current configuration, so a
// stored status cannot override them.
nlohmann::json public_update_status(const Config& config) {
    if (config.flag("PACKAGED_INSTALL")) return packaged::public_update_status(config);
    nlohmann::json out = {
        {"state", nullptr},
        {"message", nullptr},
        {"installed_version", config.str("APPLICATION_VERSION")},
        {"available_version", nullptr},
        {"last_checked_at", nullptr},
        {"published_at", nullptr},
        {"repository", config.str("UPDATE_REPOSITORY")},
        {"automatic", config.flag("UPDATE_CHECK_ENABLED")},
    };
    const fs::path path = data_path(config, "status.json");
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as present and goes
    // on to read_json instead of being shown as not checked.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        out["state"] = "not_checked";
        out["message"] = "Quorvanta has not checked GitHub for updates yet.";
        return out;
    }
    try {
        const nlohmann::json status = read_json(path);
        // Only these keys are copied, so the stored asset addresses and digest stay out of the
        // answer. A key absent from the file keeps its null.
        for (const char* key :
             {"state", "message", "available_version", "last_checked_at", "published_at"}) {
            if (status.contains(key)) out[key] = status[key];
        }
    } catch (const UpdateError& error) {
        out["state"] = "error";
        out["message"] = error.what();
    }
    return out;
}

}  // namespace quorvanta::updates
