/*
 * Accepts or refuses the configured channel address, downloads size-limited files from it and
 * turns a signed JSON manifest into a ReleaseManifest. A caller takes two addresses from
 * trusted_channel, fetches both bodies with channel_download and hands the untouched bytes to
 * validated_manifest. The signature covers those exact bytes and is checked before they are
 * parsed. Nothing is kept between calls, so the same bytes can be validated again at a later
 * stage.
 */
#include "updates/packaged/packaged_manifest.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "updates/release_version.hpp"
#include "updates/update_error.hpp"

namespace quorvanta::updates::packaged {

namespace {

using nlohmann::json;

// Shared by the transport's own limit, the declared length and the received body, so that one
// cause reads the same wherever it is noticed.
constexpr const char* DOWNLOAD_SIZE = "The update download is outside the allowed size.";

// A float such as 5.0 does not count, because the parser stores it as a floating-point value; the
// range is left to the caller.
bool is_whole_number(const json& value) { return value.is_number_integer() && !value.is_boolean(); }

// Equal sizes plus the presence of every expected key leave no room for an extra member.
bool has_exactly(const json& object, const std::set<std::string>& members) {
    if (!object.is_object() || object.size() != members.size()) return false;
    return std::all_of(members.begin(), members.end(),
                       [&](const std::string& key) { return object.contains(key); });
}

// Capitals are refused because the digest is later compared as plain text, where "A" and "a"
// differ.
bool is_lower_hex(const json& value, std::size_t length) {
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Returns normally only for a valid signature; a key file that cannot be opened and one that
// cannot be parsed share a sentence.
void verify_signature(std::string_view manifest, std::string_view signature,
                      const std::filesystem::path& public_key) {
    const char* missing = "The official Quorvanta update-signing public key is missing or invalid.";
    std::ifstream in(public_key, std::ios::binary);
    if (!in) throw PackagedUpdateError(missing);
    const std::string pem(std::istreambuf_iterator<char>(in), {});
    switch (crypto::ed25519_verify(pem, manifest, signature)) {
        case crypto::SignatureCheck::valid:
            return;
        case crypto::SignatureCheck::unreadable_key:
            throw PackagedUpdateError(missing);
        case crypto::SignatureCheck::wrong_key_type:
            throw PackagedUpdateError("The Quorvanta update-signing key is not Ed25519.");
        case crypto::SignatureCheck::bad_signature:
            break;
    }
    throw PackagedUpdateError("The Windows update manifest signature is invalid.");
}

}  // namespace

Channel trusted_channel(const Config& config) {
    const std::string address = text::trim(config.str("PACKAGED_UPDATE_MANIFEST_URL"));
    // An address with refused characters is never split; it becomes nullopt and fails the test
    // below like any other mismatch.
    const auto parts = url::has_unsafe_characters(address) ? std::nullopt : url::split(address);
    const bool trusted =
        parts && parts->scheme == "https" && parts->has_authority && !parts->userinfo &&
        !parts->port && !parts->query && !parts->fragment &&
        (parts->hostname() == RELEASE_HOST || parts->hostname() == RELEASE_WWW_HOST) &&
        parts->path == CHANNEL_PATH;
    if (!trusted) throw PackagedUpdateError("The Quorvanta update channel URL is not trusted.");
    // The path test above guarantees the ending ".json", so cutting five characters turns
    // "latest.json" into "latest.sig" in the same folder.
    return {address, address.substr(0, address.size() - 5) + ".sig"};
}

ReleaseManifest validated_manifest(std::string_view manifest, std::string_view signature,
                                   const std::filesystem::path& public_key,
                                   std::int64_t max_installer_bytes) {
    verify_signature(manifest, signature, public_key);
    // With exceptions switched off, malformed text yields a discarded value instead of a parser
    // exception, so the refusal keeps this edition's error type.
    const json object = json::parse(manifest, nullptr, false);
    if (object.is_discarded()) throw PackagedUpdateError("The Windows update manifest is invalid.");
    if (!has_exactly(object, {"schema", "product", "version", "installer", "published_at"})) {
        throw PackagedUpdateError("The Windows update manifest has an unexpected format.");
    }
    // Comparing JSON values checks type and content together: a schema given as the string "1"
    // does not equal the number 1.
    if (object["schema"] != json(SCHEMA) || object["product"] != json(PRODUCT)) {
        throw PackagedUpdateError("The update is not for this Quorvanta installer.");
    }
    constexpr const char* INVALID_VERSION = "The release has an invalid version.";
    // Has to match the sentence thrown by parse_version character for character, since the catch
    // below tells the two refusals apart by this text.
    constexpr const char* UNSTABLE =
        "Only stable Quorvanta releases can be installed automatically.";
    if (!object["version"].is_string()) throw PackagedUpdateError(INVALID_VERSION);
    ReleaseVersion version;
    try {
        version = parse_version(object["version"].get<std::string>());
    } catch (const UpdateError& error) {
        // The release-version rules say which of the two it is; the sentences are this edition's.
        throw PackagedUpdateError(std::string_view(error.what()) == UNSTABLE ? UNSTABLE
                                                                             : INVALID_VERSION);
    }

    const json& installer = object["installer"];
    if (!has_exactly(installer, {"url", "name", "size", "sha256"})) {
        throw PackagedUpdateError("The Windows installer declaration is invalid.");
    }
    ReleaseManifest out;
    out.object = object;
    out.version = version.text();
    // Built from the normalised version, so 1.4.2 must come with the name
    // "Quorvanta-Setup-1.4.2.exe" and no other spelling.
    const std::string expected_name = "Quorvanta-Setup-" + out.version + ".exe";
    if (version.release.size() != 3 || version.post || installer["name"] != json(expected_name)) {
        throw PackagedUpdateError("The Windows installer name is invalid.");
    }
    // The address is rebuilt from constants and the version, then compared whole, so the manifest
    // cannot send the download to another host or folder.
    const std::string expected_url =
        std::string("https://") + RELEASE_WWW_HOST + "/quorvanta/releases/" + expected_name;
    if (installer["url"] != json(expected_url)) {
        throw PackagedUpdateError("The Windows installer URL is not trusted.");
    }
    const json& size = installer["size"];
    // The type test has to come first: reading an integer out of a string would throw the JSON
    // library's exception instead of this refusal. Both 1 and the maximum itself are accepted.
    if (!is_whole_number(size) || size.get<std::int64_t>() < 1 ||
        size.get<std::int64_t>() > max_installer_bytes) {
        throw PackagedUpdateError("The Windows installer size is outside the allowed limit.");
    }
    if (!is_lower_hex(installer["sha256"], 64)) {
        throw PackagedUpdateError("The Windows installer digest is invalid.");
    }
    out.installer_name = expected_name;
    out.installer_url = expected_url;
    out.installer_size = size.get<std::int64_t>();
    out.installer_sha256 = installer["sha256"].get<std::string>();
    return out;
}

std::string channel_download(const Config& config, const std::string& url, std::size_t limit) {
    // A configured value of 0 or less becomes one second. The result serves as both the connect
    // and the idle limit.
    const std::chrono::seconds timeout(
        std::max<std::int64_t>(1, config.integer("UPDATE_TIMEOUT_SECONDS")));
    http::Request request;
    request.url = url;
    request.headers = {{"User-Agent", "Quorvanta/" + config.str("APPLICATION_VERSION")},
                       {"Accept", "application/octet-stream"}};
    request.max_body_bytes = limit;
    request.connect_timeout = timeout;
    request.idle_timeout = timeout;
    http::Response response;
    try {
        response = http::send(request, http::Transport::from_config(config));
    } catch (const http::HttpFailure& failure) {
        // A redirect can arrive as its own failure kind or as a status from 300 to 399, and both
        // give the same sentence. Apart from an oversized body, the remaining failures are
        // reported as an unreachable server.
        const int status = failure.status();
        if (failure.kind() == http::HttpFailure::Kind::redirect ||
            (failure.kind() == http::HttpFailure::Kind::status && status >= 300 && status < 400)) {
            throw PackagedUpdateError("The update server redirected unexpectedly.");
        }
        if (failure.kind() == http::HttpFailure::Kind::too_large) {
            throw PackagedUpdateError(DOWNLOAD_SIZE);
        }
        throw PackagedUpdateError("The Quorvanta update server could not be reached securely.");
    }
    // A response whose address differs from the requested one counts as a redirect even when the
    // transport reported success.
    if (response.url != url)
        throw PackagedUpdateError("The update server redirected unexpectedly.");
    if (const auto declared = response.header("Content-Length")) {
        const std::string text = text::trim(*declared);
        // Eighteen digits at most keep std::stoll within 64 bits: the largest such number is just
        // under 10^18, while the type reaches about 9.2 * 10^18. Signs and inner blanks fail the
        // digit test.
        if (text.empty() || text.size() > 18 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw PackagedUpdateError("The update server returned an invalid size.");
        }
        const auto length = static_cast<std::size_t>(std::stoll(text));
        if (length < 1 || length > limit) throw PackagedUpdateError(DOWNLOAD_SIZE);
        // With 1000 bytes declared and 998 received, the transfer was cut short.
        if (response.body.size() != length) {
            throw PackagedUpdateError("The update download was incomplete.");
        }
    }
    // Also covers a response that declares no length at all.
    if (response.body.empty() || response.body.size() > limit) {
        throw PackagedUpdateError(DOWNLOAD_SIZE);
    }
    // The explicit move is needed because a member of a local object is not moved on return by
    // itself; without it a whole installer would be copied.
    return std::move(response.body);
}

}  // namespace quorvanta::updates::packaged
