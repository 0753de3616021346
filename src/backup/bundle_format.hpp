#pragma once
/// The backup bundle's format: its member names, manifest constants and limits, the rule that
/// every member path must pass, the collision key of paths on case-insensitive or normalising
/// file systems, the bundle file-name pattern, and the failure type of every bundle operation.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanta::backup {

/// A bundle operation failed; `what()` is the sentence for the owner.
class BackupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view BUNDLE_FORMAT = "quorvanta-backup";
/// Formats that readers accept besides BUNDLE_FORMAT.
inline constexpr std::array<std::string_view, 1> LEGACY_BUNDLE_FORMATS = {"tovrel-backup"};
inline constexpr int BUNDLE_VERSION = 1;

inline constexpr std::string_view DATABASE_MEMBER = "finance.db";
inline constexpr std::string_view MANIFEST_MEMBER = "manifest.json";
inline constexpr std::string_view RECEIPTS_FOLDER = "receipts";

inline constexpr std::int64_t MAX_MANIFEST_BYTES = 2097152;
inline constexpr std::int64_t MAX_BUNDLE_FILES = 20000;
inline constexpr std::int64_t MAX_UNCOMPRESSED_BYTES = 8589934592;
inline constexpr std::int64_t MAX_COMPRESSION_RATIO = 200;
inline constexpr std::int64_t MIN_FREE_SPACE_AFTER_EXTRACTION = 268435456;

/// Files are hashed and copied in blocks of this size, never read whole.
inline constexpr std::size_t COPY_BLOCK_BYTES = 1048576;
/// The DEFLATE level of every member.
inline constexpr std::uint32_t BUNDLE_COMPRESSION_LEVEL = 6;

/// Characters no member path may hold, because Windows refuses them in file names.
inline constexpr std::string_view WINDOWS_FORBIDDEN_CHARACTERS =
    std::string_view("\\:\0<>\"|?*", 9);

/*
** The member path rule. Returns `archive_path` when it is safe; otherwise throws BackupError
** "Unsafe backup path: {archive_path}" (forbidden characters, not relative and in normal form,
** a part that ends with a blank or a dot, holds a control character or names a Windows device)
** or "Unexpected backup path: {archive_path}" (neither finance.db nor below receipts/).
*/
std::string _safe_manifest_path(std::string_view archive_path);

/// The collision key of a path: each part in Unicode normalisation form NFC, case-folded.
std::string _portable_path_key(std::string_view archive_path);

/// True when the whole `filename` matches the bundle name pattern (case-sensitive).
bool is_bundle_name(std::string_view filename);

/// True when `path` is `folder` or lies below it, compared part by part (so that
/// "/data/restore-evil" is not inside "/data/restore"). Both are taken as they are written.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

/// A file's SHA-256 (lowercase hexadecimal) and length, read in blocks.
struct FileDigest {
    std::string sha256;
    std::int64_t size = 0;
};

/// Reads `path` in blocks of COPY_BLOCK_BYTES (never through a symbolic link), handing each
/// block to `on_block` when given. Throws std::system_error when it cannot.
FileDigest file_digest(const std::filesystem::path& path,
                       const std::function<void(std::string_view)>& on_block = {});

/// `value` with commas between groups of three digits ("1,234,567").
std::string grouped_digits(std::uint64_t value);

}  // namespace quorvanta::backup
