/*
 * Settles leftover deletion tombstones in the receipt folder by comparing each with the database.
 * The tombstone's name gives the stored name, that name finds the receipt row, and the row's
 * digest decides whether the bytes may be put back. Files whose names do not parse are skipped
 * without being counted. A tombstone in conflict stays on disk, so a later pass meets it again.
 */
#include "receipts/store/receipt_recovery.hpp"

#include <cstdio>
#include <system_error>

#include "core/text.hpp"
#include "receipts/store/receipt_store.hpp"

namespace quorvanta::receipts {

namespace fs = std::filesystem;

nlohmann::json RecoveryResult::to_json() const {
    return {{"restored", restored}, {"erased", erased}, {"conflicted", conflicted}};
}

// Works from the end of the name, so a stored name that itself contains the marker stays whole.
// With ".ab.pdf.delete-0123456789abcdef.tmp", 35 characters long, stored_end is 7 and the result
// is "ab.pdf".
std::optional<std::string> tombstone_stored_name(std::string_view name) {
    constexpr std::string_view marker = ".delete-";
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t hex_digits = 16;
    const std::size_t fixed = 1 + marker.size() + hex_digits + suffix.size();
    // A name of exactly the fixed length would hold an empty stored name; refusing it also keeps
    // the subtractions below from wrapping.
    if (name.size() <= fixed || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
    const std::string_view hex = name.substr(name.size() - suffix.size() - hex_digits, hex_digits);
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    const std::size_t stored_end = name.size() - suffix.size() - hex_digits - marker.size();
    if (name.substr(stored_end, marker.size()) != marker) return std::nullopt;
    return std::string(name.substr(1, stored_end - 1));
}

namespace {

// The name is joined to the folder, so it must not lead out of it; a NUL would cut the path short
// in the C calls.
bool bare_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// rename replaces an existing target on POSIX, so the caller must first find the target absent.
void rename_or_throw(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "rename " + from.string());
    }
}

}  // namespace

RecoveryResult reconcile_receipt_deletion_tombstones(Db& db, const fs::path& receipt_dir) {
    RecoveryResult result;
    std::error_code missing;
    if (!fs::is_directory(receipt_dir, missing)) return result;
    const fs::path folder = fs::canonical(receipt_dir);
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const auto stored = tombstone_stored_name(name);
        // is_regular_file follows links, hence the separate symlink test.
        if (!stored || !entry.is_regular_file() || entry.is_symlink()) continue;
        if (!bare_name(*stored)) continue;
        const fs::path tombstone = entry.path();
        const fs::path target = folder / *stored;
        const auto row = db.query_one(
            "SELECT file_sha256 FROM receipts WHERE file_path = :path ORDER BY id LIMIT 1",
            {{":path", *stored}});
        // No row names the file any more, so the deletion had gone through and only the tombstone
        // is left to remove.
        if (!row) {
            fs::remove(tombstone);
            fsync_directory(folder);
            ++result.erased;
            continue;
        }
        const std::string expected = text::ascii_lower(text::trim(row->text("file_sha256")));
        std::error_code ec;
        // symlink_status does not follow links, so even a dangling link counts as present and is
        // not replaced by the rename.
        const bool target_present = fs::exists(fs::symlink_status(target, ec));
        if (!target_present) {
            // A SHA-256 digest has 64 hex digits; a row without a full one cannot vouch for the
            // bytes, so nothing is restored.
            if (expected.size() != 64 || file_digest(tombstone) != expected) {
                ++result.conflicted;
                continue;
            }
            rename_or_throw(tombstone, target);
            fsync_directory(folder);
            ++result.restored;
            continue;
        }
        // The stored file already holds the bytes the row describes, which makes the tombstone
        // redundant.
        if (fs::is_regular_file(fs::symlink_status(target)) && file_digest(target) == expected) {
            fs::remove(tombstone);
            fsync_directory(folder);
            ++result.erased;
        } else {
            ++result.conflicted;
        }
    }
    return result;
}

}  // namespace quorvanta::receipts
