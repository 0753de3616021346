/*
 * Proves that a bundle's manifest, archive members and database agree with one another. The
 * archive is indexed by name and the manifest is parsed; then each entry passes a check of its
 * form and a check of its bytes before the next one is looked at. What the entries declare gathers
 * in one Declared record, which the later checks for file and folder clashes, undeclared members
 * and receipt rows all read. The first disagreement throws, so the order of the checks decides
 * which sentence the owner sees.
 */
#include "backup/bundle_verify.hpp"

#include <fcntl.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup/bundle_format.hpp"
#include "backup/bundle_reader.hpp"
#include "backup/sqlite_snapshot.hpp"
#include "core/crypto.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "shell/managed_scratch.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

bool is_accepted_format(const nlohmann::json& format) {
    // get_ref throws on a value of another type, so the type is tested first.
    if (!format.is_string()) return false;
    const auto& text = format.get_ref<const std::string&>();
    if (text == BUNDLE_FORMAT) return true;
    for (std::string_view legacy : LEGACY_BUNDLE_FORMATS) {
        if (text == legacy) return true;
    }
    return false;
}

// Refuses -1 and also 12.0, which JSON parsing keeps as a floating-point number. Testing for
// unsigned first keeps values beyond the signed range away from the signed conversion.
bool is_whole_non_negative(const nlohmann::json& value) {
    return value.is_number_unsigned() ||
           (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// A declared member: its checked path and size.
struct Entry {
    std::string path;
    std::int64_t size = 0;
};

nlohmann::json read_manifest(const BundleReader& reader,
                             const std::map<std::string, const ArchiveMember*>& by_name) {
    const auto found = by_name.find(std::string(MANIFEST_MEMBER));
    if (found == by_name.end()) throw BackupError("Backup manifest is missing");
    const ArchiveMember& member = *found->second;
    // The recorded size allows an early refusal, but it is only a claim, so the read below is
    // capped and its count is tested again.
    if (member.size > MAX_MANIFEST_BYTES)
        throw BackupError("Backup manifest is unexpectedly large");
    std::string text;
    const std::int64_t count = reader.read(member, MAX_MANIFEST_BYTES,
                                           [&](std::string_view block) { text.append(block); });
    if (count > MAX_MANIFEST_BYTES) throw BackupError("Backup manifest is unexpectedly large");
    // With exceptions off, broken JSON comes back as a discarded value, which lets the failure
    // carry the owner's sentence.
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (manifest.is_discarded()) throw BackupError("Backup manifest is not valid JSON");
    if (!manifest.is_object()) throw BackupError("Backup manifest is not a JSON object");
    // A missing version reads as null and fails the integer test below, as do "1" and 1.0.
    const nlohmann::json& version = manifest.contains("version") ? manifest["version"] : nullptr;
    if (!is_accepted_format(manifest.value("format", nlohmann::json())) ||
        !version.is_number_integer() || version.get<std::int64_t>() != BUNDLE_VERSION) {
        throw BackupError("Unsupported Quorvanta backup format");
    }
    // The time has to be present as non-empty text; its form is not parsed here.
    const auto created = manifest.find("created_at");
    if (created == manifest.end() || !created->is_string() ||
        created->get_ref<const std::string&>().empty()) {
        throw BackupError("Backup creation timestamp is invalid");
    }
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) {
        throw BackupError("Backup manifest file list is invalid");
    }
    // Tested before the entries are walked, so an oversized list costs no work per entry.
    if (static_cast<std::int64_t>(files->size()) > MAX_BUNDLE_FILES) {
        throw BackupError("Backup declares too many files");
    }
    return manifest;
}

// What the entry checks learned: the declared paths in order, their keys and digests.
struct Declared {
    std::vector<std::string> paths;
    // Maps a collision key to the spelling first seen, so that the failure can name both paths.
    std::map<std::string, std::string> path_by_key;
    // Holds the parent folders of the declared paths, again by collision key with the first
    // spelling.
    std::map<std::string, std::string> folder_by_key;
    std::map<std::string, std::string> sha256_by_path;
    // Stays at or below MAX_UNCOMPRESSED_BYTES, which keeps the subtraction in check_entry_form
    // from going negative.
    std::int64_t total_size = 0;
};

// Steps 1 to 7 of an entry: its form, path, collisions, size, digest form and the running total.
Entry check_entry_form(const nlohmann::json& entry, Declared& declared) {
    if (!entry.is_object()) throw BackupError("Backup manifest entry is invalid");
    const auto path_value = entry.find("path");
    if (path_value == entry.end() || !path_value->is_string()) {
        throw BackupError("Backup manifest path is invalid");
    }
    const std::string path = _safe_manifest_path(path_value->get_ref<const std::string&>());
    // An exact repeat would also share its collision key, so it is tested first to get its own
    // sentence.
    if (declared.sha256_by_path.contains(path)) {
        throw BackupError("Duplicate or reserved backup path: " + path);
    }
    const std::string key = _portable_path_key(path);
    if (const auto earlier = declared.path_by_key.find(key);
        earlier != declared.path_by_key.end()) {
        throw BackupError("Backup contains filesystem-equivalent archive paths: " +
                          earlier->second + " and " + path);
    }
    const std::vector<std::string> parts = text::split(path, '/');
    std::string folder;
    // Stops before the last part, which is the file: "receipts/trips/a.pdf" records "receipts" and
    // "receipts/trips". Meeting the same spelling again is normal, but "receipts/Trips" after
    // "receipts/trips" is refused, because the two would merge on some file systems.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        folder += (i == 0 ? "" : "/") + parts[i];
        const auto [seen, added] =
            declared.folder_by_key.emplace(_portable_path_key(folder), folder);
        if (!added && seen->second != folder) {
            throw BackupError("Backup contains filesystem-equivalent archive directories: " +
                              seen->second + " and " + folder);
        }
    }
    const nlohmann::json size = entry.value("size", nlohmann::json());
    if (!is_whole_non_negative(size)) throw BackupError("Backup size is invalid: " + path);
    if (!is_sha256_hex(entry.value("sha256", nlohmann::json()))) {
        throw BackupError("Backup digest is invalid: " + path);
    }
    const std::uint64_t bytes = size.get<std::uint64_t>();
    // Compares with the room that is left instead of adding first, so a huge size cannot overflow
    // the total. With 8,589,934,000 bytes already declared, 592 remain and a size of 593 is
    // refused.
    if (bytes > static_cast<std::uint64_t>(MAX_UNCOMPRESSED_BYTES - declared.total_size)) {
        throw BackupError("Backup expands beyond the recovery safety limit");
    }
    declared.total_size += static_cast<std::int64_t>(bytes);
    declared.paths.push_back(path);
    declared.path_by_key.emplace(key, path);
    declared.sha256_by_path.emplace(path, entry["sha256"].get<std::string>());
    return {path, static_cast<std::int64_t>(bytes)};
}

// Steps 8 to 10 of an entry: the member's recorded sizes, its compression and its bytes. The
// database member is also written to `database_copy` while it is read.
void check_member(const BundleReader& reader, const ArchiveMember* member, const std::string& path,
                  std::int64_t size, const std::string& sha256,
                  const std::optional<fs::path>& database_copy) {
    if (!member) throw BackupError("Backup is missing declared file: " + path);
    if (member->size != size) throw BackupError("Backup size mismatch: " + path);
    // An empty file has no meaningful ratio, so both compression tests are skipped for it.
    if (size > 0) {
        if (member->compressed_size <= 0) {
            throw BackupError("Backup compression metadata is invalid: " + path);
        }
        // Multiplying avoids the rounding of a division: 5 compressed bytes may stand for 1000
        // bytes, but not for 1001.
        if (size > member->compressed_size * MAX_COMPRESSION_RATIO) {
            throw BackupError("Backup compression ratio is unsafe: " + path);
        }
    }
    // Stays empty for members other than the database, and the block handler then only hashes.
    posix_file::Fd copy;
    if (database_copy) {
        copy = posix_file::open_file(*database_copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    }
    crypto::Sha256Stream hash;
    // The declared size is the limit, so a longer member yields one byte too many and fails the
    // count comparison below, whatever its header recorded.
    const std::int64_t count = reader.read(*member, size, [&](std::string_view block) {
        hash.update(block);
        if (copy) posix_file::write_all(copy, block, *database_copy);
    });
    if (copy) copy.close(*database_copy);
    if (count != size) throw BackupError("Backup size mismatch: " + path);
    // By now the database copy is already on disk, possibly with wrong bytes; this throw keeps it
    // from being opened.
    if (hash.finish_hex() != sha256) throw BackupError("Backup digest mismatch: " + path);
}

// A stored receipt path that could leave the receipt folder or name it ambiguously.
bool is_unsafe_stored_path(const std::string& path) {
    // A leading slash gives an empty first part, so absolute paths are refused along with doubled
    // slashes and the empty path.
    if (path.find_first_of("\\:") != std::string::npos) return true;
    for (const std::string& part : text::split(path, '/')) {
        if (part.empty() || part == "." || part == "..") return true;
    }
    return false;
}

// Looks from the rows to the manifest and not back: a declared receipt without a row is accepted
// here. Several rows may share one file as long as each carries its digest. A database without the
// table has nothing to compare.
void check_receipt_rows(Db& db, const Declared& declared) {
    if (!has_table(db, "receipts")) return;
    for (const Row& row : db.query("SELECT id, file_path, file_sha256 FROM receipts ORDER BY id")) {
        const std::string id = row[0].as_text();
        const std::string file_path = row[1].as_text();
        if (is_unsafe_stored_path(file_path)) {
            throw BackupError("Receipt #" + id + " has an unsafe stored path");
        }
        // Stored paths are relative to the receipt folder, so "trips/a.pdf" is looked up as
        // "receipts/trips/a.pdf".
        const auto member =
            declared.sha256_by_path.find(std::string(RECEIPTS_FOLDER) + "/" + file_path);
        if (member == declared.sha256_by_path.end()) {
            throw BackupError("Backup is missing receipt #" + id + ": " + file_path);
        }
        if (member->second != row[2].as_text()) {
            throw BackupError("Backup receipt digest disagrees with receipt #" + id);
        }
    }
}

}  // namespace

// Capital letters are refused because digests are later compared as text with lowercase
// hexadecimal. A missing digest arrives as null and fails the type test.
bool is_sha256_hex(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

nlohmann::json verify_backup_bundle(shell::PrivateStoragePlatform& platform, const fs::path& bundle,
                                    const std::optional<fs::path>& scratch_root) {
    const BundleReader reader(bundle);
    std::map<std::string, const ArchiveMember*> by_name;
    for (const ArchiveMember& member : reader.members()) {
        // Two members with one name would leave it open which of them a declared path means.
        if (!by_name.emplace(member.name, &member).second) {
            throw BackupError("Backup contains duplicate archive paths");
        }
    }
    nlohmann::json manifest = read_manifest(reader, by_name);

    // The database is copied out while its digest is checked, so it is decompressed once.
    const shell::ScratchDirectory scratch =
        shell::private_temporary_directory(platform, "quorvanta-verify-", scratch_root);
    // The scratch folder is declared before the database handle, so the handle is destroyed first
    // and the folder outlives it.
    const fs::path database_copy = scratch.path() / DATABASE_MEMBER;

    Declared declared;
    for (const nlohmann::json& entry : manifest["files"]) {
        // Has to come before check_member, since it records the digest that the at() call below
        // looks up.
        const auto [path, size] = check_entry_form(entry, declared);
        const auto member = by_name.find(path);
        check_member(reader, member == by_name.end() ? nullptr : member->second, path, size,
                     declared.sha256_by_path.at(path),
                     path == DATABASE_MEMBER ? std::optional(database_copy) : std::nullopt);
    }
    // Without this entry no copy would have been written, and there would be no file to open
    // below.
    if (!declared.sha256_by_path.contains(std::string(DATABASE_MEMBER))) {
        throw BackupError("Backup database is missing from its manifest");
    }
    // Waits until all entries are known, because file and folder may come in either order:
    // "receipts/a" clashes with "receipts/a/b.pdf". The key lookup confines the inner loop to
    // paths that are already known to clash.
    for (const std::string& file : declared.paths) {
        const std::string key = _portable_path_key(file);
        if (!declared.folder_by_key.contains(key)) continue;
        for (const std::string& other : declared.paths) {
            if (_portable_path_key(other).starts_with(key + "/")) {
                throw BackupError("Backup archive path is both a file and a directory: " + file +
                                  " and " + other);
            }
        }
    }
    std::set<std::string> expected(declared.paths.begin(), declared.paths.end());
    // The manifest cannot list itself, so its name is added by hand.
    expected.emplace(MANIFEST_MEMBER);
    // Each declared file was already found in the archive, so a difference here means an extra
    // member. Both containers sort by name and can be walked in step; the sizes are compared first
    // because std::equal would otherwise run past a shorter map.
    if (expected.size() != by_name.size() ||
        !std::equal(expected.begin(), expected.end(), by_name.begin(),
                    [](const std::string& a, const auto& b) { return a == b.first; })) {
        throw BackupError("Backup contains files not declared by its manifest");
    }

    // Opened last, once the copy's size and digest have matched the manifest.
    auto db = open_untrusted_database(database_copy);
    check_receipt_rows(*db, declared);
    return manifest;
}

}  // namespace quorvanta::backup
