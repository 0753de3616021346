/*
 * Verifies a release ZIP held in memory and unpacks it into a staging folder. stage_archive opens
 * the archive and lets verified_manifest check the names, types, signature, version and file lists
 * before any file is written; each unpacked file is then hashed against the signed manifest. The
 * work happens in a temporary sibling that takes its final name at the end, so a failure while
 * unpacking leaves no half-filled target. safe_relative_path and mode_for_path decide which paths
 * a release may replace and with what mode.
 */
#include "updates/release_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/crypto.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "updates/update_error.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates {

namespace {

namespace fs = std::filesystem;

// One mebibyte per read, so hashing and unpacking need the same memory for any file size.
// read_member can overshoot its limit by at most this much before it throws.
constexpr std::size_t CHUNK = 1 << 20;
constexpr const char* NOT_A_ZIP = "The GitHub release asset is not a valid ZIP archive.";
constexpr const char* INVALID_MANIFEST = "The update manifest is invalid.";
constexpr const char* INCOMPATIBLE =
    "The update manifest is not compatible with this installation.";

const std::set<std::string>& root_files() {
    static const std::set<std::string> files = [] {
        std::set<std::string> out = {
            "README.md",   "native_launcher", ".gitignore", "PRIVACY.md",     "SUPPORT.md",
            "SECURITY.md", "CHANGELOG.md",    "LICENSE",    "CMakeLists.txt", "CMakePresets.json"};
        // Required files without a slash join the set by themselves: "app" is added here, while
        // "scripts/apply_update" is allowed through its managed folder.
        for (const std::string& path : required_files()) {
            if (path.find('/') == std::string::npos) out.insert(path);
        }
        return out;
    }();
    return files;
}

// Compared with the first part of a path that has at least two, so "docs/guide.md" is covered but
// a file called just "docs" is not.
constexpr std::array<std::string_view, 4> MANAGED_FOLDERS = {"browser_extensions", "docs",
                                                             "quorvanta_app", "scripts"};
// Matched against whole, lowercased parts at any depth, so entries must be written in lowercase.
// "docs/Backups/a" is refused, while "docs/backups.md" is not.
constexpr std::array<std::string_view, 8> PRIVATE_PARTS = {
    ".env", ".git", ".venv", "credential.key", "private_key.pem", "var", "backups", "receipts"};

// regex_match has to cover the entire text, so 63 or 65 digits fail as well.
bool is_lower_hex_digest(const nlohmann::json& value) {
    static const std::regex form("[0-9a-f]{64}");
    return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

struct ZipCloser {
    // Discarding closes the archive without trying to write anything back.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

Zip open_archive(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves ownership of the buffer with the caller: the archive reads straight from
    // `bytes`, which must stay alive and unchanged until the archive is closed.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) throw UpdateError(NOT_A_ZIP);
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, and an archive that fails them does
    // not open.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        // A successful open hands the source to the archive; after a failed one it still belongs
        // to this function and would leak.
        zip_source_free(source);
        throw UpdateError(NOT_A_ZIP);
    }
    return Zip(archive);
}

// A member's bytes; more than `limit` bytes, or a member that cannot be read, throws.
std::string read_member(zip_t* archive, zip_uint64_t index, std::uintmax_t limit,
                        const char* too_large) {
    ZipFile file(zip_fopen_index(archive, index, 0));
    if (!file) throw UpdateError(NOT_A_ZIP);
    std::string out;
    std::string buffer(CHUNK, '\0');
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) throw UpdateError(NOT_A_ZIP);
        if (n == 0) return out;
        out.append(buffer, 0, static_cast<std::size_t>(n));
        // Counts the bytes really inflated, not the declared size: with a limit of 64, a 65-byte
        // signature member throws.
        if (out.size() > limit) throw UpdateError(too_large);
    }
}

// The index reopens the member later; the size is the declared uncompressed one.
struct Member {
    zip_uint64_t index;
    zip_uint64_t size;
};

// The manifest checks: every member's name and type, the signed manifest's members, and the
// exact match of the archive's files with the manifest's list.
VerifiedManifest verified_manifest(zip_t* archive, const StagingRules& rules,
                                   std::map<std::string, Member>& members) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) throw UpdateError(NOT_A_ZIP);
    std::uintmax_t expanded = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, i, 0, &stat) != 0 || stat.name == nullptr) {
            throw UpdateError(NOT_A_ZIP);
        }
        std::string name = stat.name;
        // Noted before the trailing slashes are stripped, since afterwards a folder entry looks
        // like a file.
        const bool is_directory = !name.empty() && name.back() == '/';
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (name.empty()) continue;
        const auto parts = text::split(name, '/');
        // ".." is compared as a whole part, so a name such as "a..b" passes. Folder entries are
        // tested too, before they are skipped.
        if (name.find('\\') != std::string::npos || name.front() == '/' ||
            std::find(parts.begin(), parts.end(), "..") != parts.end()) {
            throw UpdateError("The update archive contains an unsafe path.");
        }
        if (is_directory) continue;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, i, 0, &system, &attributes) != 0) {
            throw UpdateError(NOT_A_ZIP);
        }
        // The upper 16 bits hold the Unix mode, and the mask keeps its file type. A symbolic link
        // with mode 0120777 gives 0120000 and is refused; 0 is accepted for archives that record
        // no Unix type.
        const zip_uint32_t type = (attributes >> 16) & 0170000;
        if (type != 0 && type != 0100000) {
            throw UpdateError("The update archive contains a link or special file.");
        }
        // With two entries of one name it would be unclear which of them the manifest's digest
        // refers to.
        if (members.contains(name))
            throw UpdateError("The update archive contains duplicate paths.");
        // Without a declared size 0 is assumed, and unpack_member then rejects the member at its
        // first byte.
        const zip_uint64_t size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
        members.emplace(name, Member{i, size});
        expanded += size;
    }
    if (members.size() > MAX_ARCHIVE_FILES) {
        throw UpdateError("The update archive contains too many files.");
    }
    for (const char* required : {MANIFEST_NAME, SIGNATURE_NAME}) {
        if (!members.contains(required)) {
            throw UpdateError(std::string("The update archive does not contain ") + required + ".");
        }
    }

    VerifiedManifest out;
    const char* manifest_large = "The update manifest is unexpectedly large.";
    const char* wrong_size = "The update manifest signature has the wrong size.";
    // The declared size is tested before inflating, and read_member then holds the real bytes to
    // the same limit.
    if (members.at(MANIFEST_NAME).size > MANIFEST_LIMIT) throw UpdateError(manifest_large);
    out.manifest_bytes =
        read_member(archive, members.at(MANIFEST_NAME).index, MANIFEST_LIMIT, manifest_large);
    out.signature_bytes = read_member(archive, members.at(SIGNATURE_NAME).index, 64, wrong_size);
    // The read limit already refuses a longer signature, so this catches a shorter one.
    if (out.signature_bytes.size() != 64) throw UpdateError(wrong_size);
    // Nothing in the manifest is parsed or used until its exact bytes have passed this check.
    verify_manifest_signature(out.manifest_bytes, out.signature_bytes, rules.public_key);

    const nlohmann::json manifest = nlohmann::json::parse(out.manifest_bytes, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) throw UpdateError(INVALID_MANIFEST);
    // A missing key reads as null and so fails the comparisons below like a wrong value, without a
    // lookup exception.
    const auto member = [&](const char* key) { return manifest.value(key, nlohmann::json()); };
    const nlohmann::json minimum = member("minimum_updater");
    // A minimum_updater equal to UPDATER_VERSION is accepted; a higher one means the release needs
    // a newer updater than this.
    if (member("schema") != nlohmann::json(1) || member("product") != nlohmann::json("quorvanta") ||
        !minimum.is_number_integer() || minimum.get<std::int64_t>() > UPDATER_VERSION) {
        throw UpdateError(INCOMPATIBLE);
    }
    const nlohmann::json version = member("version");
    if (!version.is_string()) throw UpdateError("The release does not have a valid version tag.");
    // Even a correctly signed manifest is refused when it belongs to another release than the one
    // the caller asked for.
    if (!(parse_version(version.get<std::string>()) == rules.version)) {
        throw UpdateError(INCOMPATIBLE);
    }

    const nlohmann::json files = member("files");
    if (!files.is_array()) throw UpdateError("The update manifest does not list its files.");
    std::set<std::string> listed;
    for (const auto& entry : files) {
        if (!entry.is_object())
            throw UpdateError("The update manifest contains an invalid file entry.");
        // A missing path, or one that is not text, becomes an empty string, which
        // safe_relative_path refuses.
        const std::string path = safe_relative_path(
            entry.contains("path") && entry["path"].is_string() ? entry["path"].get<std::string>()
                                                                : std::string());
        const nlohmann::json digest = entry.value("sha256", nlohmann::json());
        // insert reports false for a path already listed, so a duplicate entry is refused with the
        // same sentence as a malformed digest.
        if (!is_lower_hex_digest(digest) || !listed.insert(path).second) {
            throw UpdateError("The update manifest contains an invalid file digest.");
        }
        out.files.push_back({path, digest.get<std::string>()});
    }
    for (const std::string& required : required_files()) {
        if (!listed.contains(required)) {
            throw UpdateError("The update is missing a required file from the Quorvanta runtime.");
        }
    }
    // The manifest and its signature are archive members too, so they join the listed paths before
    // the sets are compared.
    listed.insert(MANIFEST_NAME);
    listed.insert(SIGNATURE_NAME);
    std::set<std::string> names;
    for (const auto& [name, ignored] : members) names.insert(name);
    // Equality works both ways: an unlisted member and a listed but absent file are both refused.
    // stage_archive relies on this when it looks up every listed path with members.at.
    if (names != listed)
        throw UpdateError("The update archive and manifest file lists do not match.");
    // This sum of declared sizes bounds the real output only because unpack_member stops any
    // member that exceeds its own declared size.
    if (expanded > MAX_EXPANDED_BYTES) {
        throw UpdateError("The expanded update is larger than the safety limit.");
    }
    return out;
}

// Copies one member into `target` while hashing it; never writes more than the member's
// declared size, so a member that inflates beyond it cannot fill the disk.
std::string unpack_member(zip_t* archive, const Member& member, const fs::path& target) {
    ZipFile file(zip_fopen_index(archive, member.index, 0));
    if (!file) throw UpdateError(NOT_A_ZIP);
    // O_EXCL demands a new file, so nothing already in place is overwritten. The mode starts
    // owner-only, and stage_archive sets the final one after the digest has matched.
    posix_file::Fd out =
        posix_file::open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    crypto::Sha256Stream digest;
    std::string buffer(CHUNK, '\0');
    std::uintmax_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) throw UpdateError(NOT_A_ZIP);
        if (n == 0) break;
        written += static_cast<std::uintmax_t>(n);
        // An empty result can never equal a 64-digit digest, so the caller reports a mismatch and
        // the partial file goes away with the temporary folder.
        if (written > member.size) return {};
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        digest.update(piece);
        posix_file::write_all(out, piece, target);
    }
    out.close(target);
    return digest.finish_hex();
}

void write_private(const fs::path& path, std::string_view bytes) {
    posix_file::Fd out =
        posix_file::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    posix_file::write_all(out, bytes, path);
    out.close(path);
}

// Removes the temporary folder of a staging that did not finish.
class TemporaryFolder {
public:
    explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
    ~TemporaryFolder() {
        if (path_.empty()) return;
        // The error_code form is needed because this may run while another exception unwinds,
        // where a second one would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Two guards for one path would delete a folder that the other still looks after.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    // An empty path disarms the destructor; called once the folder has been renamed.
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

}  // namespace

// Every path here must also satisfy safe_relative_path, because a manifest has to list all of them
// to be accepted. root_files calls this while building its own set, so this function must not
// depend on root_files.
const std::vector<std::string>& required_files() {
    static const std::vector<std::string> files = {
        "app",
        "quorvanta_version",
        "quorvanta_updates",
        "dependencies.lock",
        "release-public-key.pem",
        "scripts/apply_update",
        "scripts/start_quorvanta",
        "scripts/backup_sqlite",
        "scripts/create_backup_bundle",
        "scripts/backup_quorvanta",
        "scripts/hold_maintenance_lock",
        "scripts/wsl_loopback_proxy",
        "scripts/run_scheduled_bank_syncs",
        "scripts/run_bank_sync_schedule",
    };
    return files;
}

std::string safe_relative_path(std::string_view value) {
    if (value.empty() || value.find('\\') != std::string_view::npos ||
        value.find('\0') != std::string_view::npos) {
        throw UpdateError("The update contains an invalid path.");
    }
    const auto parts = text::split(value, '/');
    if (value.front() == '/' || std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        throw UpdateError("The update contains an unsafe path.");
    }
    std::vector<std::string> kept;
    for (const std::string& part : parts) {
        if (!part.empty() && part != ".") kept.push_back(part);
    }
    std::string normalized;
    for (const std::string& part : kept) normalized += (normalized.empty() ? "" : "/") + part;
    // A dropped empty or "." part means the text was not in normal form: "docs//a.md" has three
    // parts but keeps two and is refused. An accepted path therefore equals its input, as the
    // comparison with the archive's names needs.
    const bool in_normal_form = kept.size() == parts.size();
    const bool is_root_file = kept.size() == 1 && root_files().contains(kept[0]);
    const bool is_managed =
        kept.size() > 1 &&
        std::find(MANAGED_FOLDERS.begin(), MANAGED_FOLDERS.end(), kept[0]) != MANAGED_FOLDERS.end();
    if (!in_normal_form || (!is_root_file && !is_managed)) {
        throw UpdateError("The update is not allowed to replace " + normalized + ".");
    }
    // Checked after the folder rule, so even a path inside a managed folder cannot contain a
    // private name.
    for (const std::string& part : kept) {
        const std::string folded = text::ascii_lower(part);
        if (std::find(PRIVATE_PARTS.begin(), PRIVATE_PARTS.end(), folded) != PRIVATE_PARTS.end()) {
            throw UpdateError("The update attempts to replace private data: " + normalized + ".");
        }
    }
    return normalized;
}

mode_t mode_for_path(std::string_view relative) {
    static constexpr std::string_view programs[] = {"app", "quorvanta_updates", "native_launcher",
                                                    "quorvanta_app/bank_sync_worker",
                                                    "quorvanta_app/ocr_worker"};
    if (std::find(std::begin(programs), std::end(programs), relative) != std::end(programs)) {
        return 0700;
    }
    // The search starts at 8, just past "scripts/". "scripts/backup_sqlite" has no further slash
    // and gets 0700, while "scripts/lib/x" has one at 11 and gets 0600.
    const bool directly_in_scripts =
        relative.starts_with("scripts/") && relative.find('/', 8) == std::string_view::npos;
    return directly_in_scripts ? 0700 : 0600;
}

void verify_manifest_signature(std::string_view manifest, std::string_view signature,
                               const fs::path& public_key) {
    const char* missing = "The official Quorvanta update-signing public key is missing or invalid.";
    std::ifstream in(public_key, std::ios::binary);
    if (!in) throw UpdateError(missing);
    std::string pem(std::istreambuf_iterator<char>(in), {});
    // Catches a read that failed after the file had opened, so a truncated key is not passed on.
    if (in.bad()) throw UpdateError(missing);
    switch (crypto::ed25519_verify(pem, manifest, signature)) {
        case crypto::SignatureCheck::valid:
            return;
        case crypto::SignatureCheck::unreadable_key:
            throw UpdateError(missing);
        case crypto::SignatureCheck::wrong_key_type:
            throw UpdateError("The Quorvanta update-signing key is not an Ed25519 public key.");
        case crypto::SignatureCheck::bad_signature:
            break;
    }
    throw UpdateError("The update manifest signature is invalid.");
}

std::string file_sha256(const fs::path& path) {
    posix_file::Fd in = posix_file::open_file(path, O_RDONLY);
    crypto::Sha256Stream digest;
    std::string buffer(CHUNK, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        // A signal interrupted the read before any data arrived, so repeating it neither skips nor
        // repeats bytes in the digest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path.string());
        if (n == 0) return digest.finish_hex();
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

VerifiedManifest stage_archive(const std::string& archive_bytes, const StagingRules& rules,
                               const fs::path& staged_root, const std::string& folder) {
    Zip archive = open_archive(archive_bytes);
    std::map<std::string, Member> members;
    VerifiedManifest manifest = verified_manifest(archive.get(), rules, members);
    // A second limit beside the fixed one in verified_manifest: this one is the caller's and
    // counts only the listed files, not the manifest and signature.
    std::uintmax_t listed_bytes = 0;
    for (const ManifestFile& file : manifest.files) listed_bytes += members.at(file.path).size;
    if (listed_bytes > rules.max_unpacked_bytes) {
        throw UpdateError("The expanded update is larger than the configured safety limit.");
    }

    make_private_folder(staged_root);
    const fs::path target = staged_root / folder;
    std::ostringstream name;
    // For folder "1.4.2" and process 812 the name starts with ".1.4.2.812." and ends in ".tmp".
    // Being a sibling of the target, it can be renamed without copying between file systems.
    name << "." << folder << "." << ::getpid() << "." << std::this_thread::get_id() << ".tmp";
    const fs::path temporary = staged_root / name.str();
    // Leftovers under the same name would make the exclusive file creation in unpack_member fail.
    fs::remove_all(temporary);
    make_private_folder(temporary);
    // From here on, any exception removes the temporary folder and what has been unpacked into it.
    TemporaryFolder cleanup(temporary);

    for (const ManifestFile& file : manifest.files) {
        const fs::path destination = temporary / file.path;
        fs::path parent = temporary;
        // Creates one level at a time, so each new folder gets owner-only permissions:
        // "docs/guide/a.md" makes "docs", then "docs/guide". A level made for an earlier file is
        // left as it is.
        for (const fs::path& part : fs::path(file.path).parent_path()) {
            parent /= part;
            if (fs::create_directory(parent)) {
                fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
            }
        }
        if (unpack_member(archive.get(), members.at(file.path), destination) != file.sha256) {
            throw UpdateError("The update file digest is wrong for " + file.path + ".");
        }
        ::chmod(destination.c_str(), mode_for_path(file.path));
    }
    // The exact bytes are kept, so the signature can be checked again from the staged folder.
    write_private(temporary / MANIFEST_NAME, manifest.manifest_bytes);
    write_private(temporary / SIGNATURE_NAME, manifest.signature_bytes);

    // A rename cannot replace a folder that has content, so an earlier staging of the same name
    // goes first, and only now that the new one is complete.
    fs::remove_all(target);
    fs::rename(temporary, target);
    // Reached only after the rename; if that throws, the guard still clears the temporary folder.
    cleanup.keep();
    return manifest;
}

}  // namespace quorvanta::updates
