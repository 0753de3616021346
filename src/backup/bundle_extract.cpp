/*
 * Unpacks a bundle into a folder, then reads the folder back to prove that it holds what the
 * manifest declares. The walk follows the manifest's list and looks each path up in the archive,
 * so members the manifest does not name, and manifest.json itself, are never written. The closing
 * check wants exactly the declared files, so a regular file that was already in the destination
 * makes the extraction fail. Files written before a failure stay in the folder.
 */
#include "backup/bundle_extract.hpp"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "backup/bundle_format.hpp"
#include "backup/bundle_reader.hpp"
#include "backup/bundle_verify.hpp"
#include "core/posix_file.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

// Runs before the first file is written, but needs an existing `destination` to ask about. Two
// files of 300,000,000 and 200,000,000 bytes require 768,435,456 free bytes, because the reserve
// of 268,435,456 must remain afterwards.
void check_free_space(const fs::path& destination, const nlohmann::json& manifest) {
    std::uint64_t declared = 0;
    for (const nlohmann::json& entry : manifest["files"])
        declared += entry["size"].get<std::uint64_t>();
    const std::uint64_t required = declared + MIN_FREE_SPACE_AFTER_EXTRACTION;
    const std::uint64_t available = fs::space(destination).available;
    if (available < required) {
        throw BackupError("Backup extraction needs " + grouped_digits(required) +
                          " free bytes, but only " + grouped_digits(available) + " are available.");
    }
}

void extract_member(const BundleReader& reader, const ArchiveMember& member, const fs::path& root,
                    const std::string& path, std::int64_t size) {
    // The path rule runs again because a manifest handed in by the caller has not gone through the
    // verifier in this call.
    const fs::path target = root / fs::path(_safe_manifest_path(path));
    const auto unsafe = [&] { return BackupError("Unsafe restore path: " + path); };
    // A purely textual test, done before any folder is created. `root` must already be canonical,
    // or the resolved parent below would not compare equal to it.
    if (!lies_within(target.lexically_normal(), root)) throw unsafe();
    fs::create_directories(target.parent_path());
    // A folder on the way that resolves elsewhere (a link) would carry the file out.
    if (!lies_within(fs::canonical(target.parent_path()), root)) throw unsafe();
    std::error_code error;
    // O_EXCL turns a merged name into an error: where "receipts/A.pdf" and "receipts/a.pdf" are
    // one file, the second open fails instead of overwriting the first.
    posix_file::Fd out =
        posix_file::open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, error);
    if (!out) {
        if (error == std::errc::file_exists) {
            throw BackupError("Backup paths collide on the destination filesystem: " + path);
        }
        throw std::system_error(error, "create " + target.string());
    }
    std::int64_t written = 0;
    reader.read(member, size, [&](std::string_view block) {
        // The reader may hand over one byte more than `size`; the block that holds it is refused
        // before it is written. A member that ends early passes here and is caught by the size
        // comparison in verify_extracted_files.
        if (written + static_cast<std::int64_t>(block.size()) > size) {
            throw BackupError("Extracted backup size mismatch: " + path);
        }
        posix_file::write_all(out, block, target);
        written += static_cast<std::int64_t>(block.size());
    });
    out.close(target);
}

}  // namespace

nlohmann::json extract_verified_bundle(shell::PrivateStoragePlatform& platform,
                                       const fs::path& bundle, const fs::path& destination,
                                       const std::optional<nlohmann::json>& manifest,
                                       const std::optional<fs::path>& scratch_root) {
    nlohmann::json verified =
        manifest ? *manifest : verify_backup_bundle(platform, bundle, scratch_root);
    fs::create_directories(destination);
    check_free_space(destination, verified);
    const fs::path root = fs::canonical(destination);
    const BundleReader reader(bundle);
    // The map points into the reader's member list, so the reader has to outlive it.
    std::map<std::string, const ArchiveMember*> by_name;
    for (const ArchiveMember& member : reader.members()) by_name.emplace(member.name, &member);
    for (const nlohmann::json& entry : verified["files"]) {
        const std::string path = entry["path"].get<std::string>();
        const auto member = by_name.find(path);
        if (member == by_name.end()) throw BackupError("Backup is missing declared file: " + path);
        extract_member(reader, *member->second, root, path, entry["size"].get<std::int64_t>());
    }
    verify_extracted_files(root, verified);
    return verified;
}

void verify_extracted_files(const fs::path& destination, const nlohmann::json& manifest) {
    std::set<std::string> landed;
    // The iterator does not descend into linked folders, and symlink_status describes the link
    // itself, so a link is reported without being followed.
    for (auto it = fs::recursive_directory_iterator(destination);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            throw BackupError("Extracted backup contains a symbolic link: " + it->path().string());
        }
        if (fs::is_regular_file(status)) {
            landed.insert(it->path().lexically_relative(destination).generic_string());
        }
    }
    std::set<std::string> declared;
    for (const nlohmann::json& entry : manifest["files"])
        declared.insert(entry["path"].get<std::string>());
    // Names are compared as exact text, so a file that the file system stored under another
    // spelling counts as a mismatch, just like an extra one. Empty folders are not counted.
    if (landed != declared) {
        throw BackupError(
            "Extracted backup paths do not match the verified manifest; the destination "
            "filesystem may have merged equivalent names.");
    }
    for (const nlohmann::json& entry : manifest["files"]) {
        const std::string path = entry["path"].get<std::string>();
        const fs::path file = destination / fs::path(path);
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(file, error))) {
            throw BackupError("Extracted backup file is missing: " + path);
        }
        const FileDigest digest = file_digest(file);
        if (digest.size != entry["size"].get<std::int64_t>()) {
            throw BackupError("Extracted backup size mismatch: " + path);
        }
        if (digest.sha256 != entry["sha256"].get<std::string>()) {
            throw BackupError("Extracted backup digest mismatch: " + path);
        }
    }
}

}  // namespace quorvanta::backup
