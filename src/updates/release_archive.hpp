#pragma once
/// The signed release archive: allowed paths, the manifest and its Ed25519 signature, every
/// member check, and staging exactly the listed files into a private folder.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "updates/release_version.hpp"

namespace quorvanta::updates {

inline constexpr const char* MANIFEST_NAME = "quorvanta-update.json";
inline constexpr const char* SIGNATURE_NAME = "quorvanta-update.sig";
inline constexpr std::uintmax_t MANIFEST_LIMIT = 1048576;
inline constexpr std::size_t MAX_ARCHIVE_FILES = 2000;
inline constexpr std::uintmax_t MAX_EXPANDED_BYTES = 268435456;

/// Files every release lists. Parts of the system compiled into the binaries are not files of
/// the tree and are not listed.
const std::vector<std::string>& required_files();

/// The path in its normal form when a release may replace it; throws UpdateError otherwise.
std::string safe_relative_path(std::string_view value);

/// The mode a staged or installed file gets by its path: 0700 for the programs, 0600 else.
mode_t mode_for_path(std::string_view relative);

/// Throws UpdateError unless `signature` is a valid Ed25519 signature of `manifest` by the PEM
/// key at `public_key`.
void verify_manifest_signature(std::string_view manifest, std::string_view signature,
                               const std::filesystem::path& public_key);

/// Lowercase hex SHA-256 of a file, read in 1 MiB chunks.
std::string file_sha256(const std::filesystem::path& path);

/// One file the manifest lists.
struct ManifestFile {
    std::string path;
    std::string sha256;
};

/// What a verified archive holds.
struct VerifiedManifest {
    std::string manifest_bytes;
    std::string signature_bytes;
    std::vector<ManifestFile> files;
};

/// Limits and trust of a staging.
struct StagingRules {
    ReleaseVersion version;
    std::filesystem::path public_key;
    std::uintmax_t max_unpacked_bytes = MAX_EXPANDED_BYTES;
};

/*
** Verifies the archive held in `archive` and unpacks exactly its listed files, with the
** manifest and signature, into `staged_root/{folder}` through a temporary sibling that is renamed
** into place only when complete. Throws UpdateError for every refusal, leaving any earlier
** folder of another name untouched.
*/
VerifiedManifest stage_archive(const std::string& archive, const StagingRules& rules,
                               const std::filesystem::path& staged_root, const std::string& folder);

}  // namespace quorvanta::updates
