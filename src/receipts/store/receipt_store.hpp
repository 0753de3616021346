#pragma once
/// The receipt folder: files named by their content, stored once and never rewritten, the two
/// ways in (a page upload and a browser download) and the removal of a file a failed write left.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// Largest browser download that is secured, in bytes (50 MB).
inline constexpr std::uint64_t LOCAL_RECEIPT_MAX_BYTES = 52428800;

/// One file in the receipt folder, as a store call reports it.
struct StoredFile {
    std::string path;               ///< the stored file name, no folder
    std::string sha256;             ///< 64 lowercase hexadecimal digits of the content
    std::string original_filename;  ///< the safe form of the name it arrived under
    bool created = false;           ///< true only when this call wrote the file
};

/// A file from a page form: its client-side name and its whole content.
struct Upload {
    std::string filename;
    std::string content;
};

/// What website capture recorded about a download before asking for it to be secured.
struct FileEvidence {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string identity;  ///< "<device>:<inode>"
    bool operator==(const FileEvidence&) const = default;
};

/*
** The arriving name reduced to a plain base name: folded to ASCII, path separators and runs of
** blanks turned into one "_", everything but ASCII letters, digits, ".", "_" and "-" dropped,
** "." and "_" trimmed at both ends. May be empty.
*/
std::string safe_filename(std::string_view name);

/// True when the name's last suffix, in lower case, is one a receipt may have (".jpeg", ".jpg",
/// ".pdf", ".png", ".webp").
bool has_receipt_extension(std::string_view name);

/// The stored extension (".pdf", ".png", ".jpg", ".webp") for content that begins like one of
/// the known kinds, else empty.
std::string content_extension(std::string_view head);

/// Lowercase hexadecimal SHA-256 of a file, read in blocks of 1048576 bytes.
std::string file_digest(const std::filesystem::path& path);

/// Flushes a folder's entries to the disk when it can; every failure is ignored.
void fsync_directory(const std::filesystem::path& folder);

/// Stores a page upload. Throws ValidationError with the owner's sentence.
StoredFile store_upload(const Upload& upload, const std::filesystem::path& receipt_dir);

/*
** Secures one downloaded file: copied through a private temporary file in the folder, checked
** for size, stability and completeness, then renamed into place. Throws ValidationError with the
** owner's sentence; file-system failures reach the caller as they are.
*/
StoredFile store_local_receipt(const std::filesystem::path& source,
                               const std::filesystem::path& receipt_dir,
                               std::uint64_t max_bytes = LOCAL_RECEIPT_MAX_BYTES,
                               const std::optional<FileEvidence>& expected_evidence = std::nullopt);

/// After a rollback: removes the file when this request created it and no receipt row names it.
void remove_unreferenced_upload(Db& db, const std::optional<StoredFile>& stored,
                                const std::filesystem::path& receipt_dir);

}  // namespace quorvanta::receipts
