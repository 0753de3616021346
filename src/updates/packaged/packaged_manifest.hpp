#pragma once
/// The packaged edition's release channel: the trusted channel address, the signed release
/// manifest with its installer declaration, and the bounded downloads of the channel.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace quorvanta::updates::packaged {

inline constexpr int SCHEMA = 1;
inline constexpr const char* PRODUCT = "quorvanta-windows";
/// The maker's release hosts: the bare domain, and its www name that serves installers.
inline constexpr const char* RELEASE_HOST = "quorvanta.app";
inline constexpr const char* RELEASE_WWW_HOST = "www.quorvanta.app";
inline constexpr const char* CHANNEL_PATH = "/quorvanta/releases/latest.json";
inline constexpr std::size_t MANIFEST_LIMIT = 65536;
inline constexpr std::size_t SIGNATURE_LIMIT = 1024;

/// The channel's two addresses.
struct Channel {
    std::string manifest_url;
    std::string signature_url;
};

/// `PACKAGED_UPDATE_MANIFEST_URL` trimmed, when it is a trusted channel address; throws
/// PackagedUpdateError "The Quorvanta update channel URL is not trusted." otherwise.
Channel trusted_channel(const Config& config);

/// The checked members of a release manifest.
struct ReleaseManifest {
    nlohmann::json object;  ///< the manifest as parsed
    std::string version;    ///< normalised
    std::string installer_name;
    std::string installer_url;
    std::int64_t installer_size = 0;
    std::string installer_sha256;
};

/*
** Verifies `signature` over the manifest's exact bytes with the PEM key at `public_key`, then
** checks every member in order against `max_installer_bytes`. Throws PackagedUpdateError with
** the owner's sentence for the first rule that fails.
*/
ReleaseManifest validated_manifest(std::string_view manifest, std::string_view signature,
                                   const std::filesystem::path& public_key,
                                   std::int64_t max_installer_bytes);

/*
** GET `url` without following redirects, within `UPDATE_TIMEOUT_SECONDS`, reading at most
** `limit` bytes; the body must be 1 to `limit` bytes and match a declared Content-Length.
** Throws PackagedUpdateError with the owner's sentence.
*/
std::string channel_download(const Config& config, const std::string& url, std::size_t limit);

}  // namespace quorvanta::updates::packaged
