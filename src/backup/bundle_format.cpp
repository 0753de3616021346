/*
 * Holds the rules and small tools that the bundle's reader, verifier and extractor share.
 * _safe_manifest_path decides whether a single name is acceptable, _portable_path_key whether two
 * acceptable names would meet on disk, and lies_within whether a finished path stays in its
 * folder. None of them changes a path on disk or repairs a bad one.
 */
#include "backup/bundle_format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/posix_file.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quorvanta::backup {

namespace {

// Windows device names, matched against a part's text before its first dot, case-folded.
constexpr std::array<std::string_view, 31> WINDOWS_RESERVED_NAMES = {
    "aux",  "clock$", "con",  "conin$", "conout$", "nul",  "prn",  "com1", "com2", "com3", "com4",
    "com5", "com6",   "com7", "com8",   "com9",    "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6",
    "lpt7", "lpt8",   "lpt9", "com¹",   "com²",    "com³", "lpt¹", "lpt²", "lpt³",
};

// Without a dot, find gives npos and the whole part is the stem. "CON.txt" is refused because its
// stem folds to "con", while "console.txt" passes.
bool is_reserved_device(std::string_view part) {
    const std::string stem = text::casefold(part.substr(0, part.find('.')));
    for (std::string_view name : WINDOWS_RESERVED_NAMES) {
        if (stem == name) return true;
    }
    return false;
}

}  // namespace

std::string _safe_manifest_path(std::string_view archive_path) {
    const std::string path(archive_path);
    const auto unsafe = [&] { return BackupError("Unsafe backup path: " + path); };
    if (archive_path.find_first_of(WINDOWS_FORBIDDEN_CHARACTERS) != std::string_view::npos) {
        throw unsafe();
    }
    // Splitting at every slash shows each way out of normal form as an empty, "." or ".." part:
    // a leading or trailing slash, a doubled one, a leading "./", the empty path.
    const std::vector<std::string> parts = text::split(archive_path, '/');
    for (const std::string& part : parts) {
        if (part.empty() || part == "." || part == "..") throw unsafe();
    }
    const bool is_database = archive_path == DATABASE_MEMBER;
    // At least two parts are needed, so "receipts" alone is refused and "receipts/trips/a.pdf"
    // passes. "manifest.json" is refused too, which keeps a manifest from declaring itself.
    if (!is_database && !(parts.size() >= 2 && parts.front() == RECEIPTS_FOLDER)) {
        throw BackupError("Unexpected backup path: " + path);
    }
    for (const std::string& part : parts) {
        // back() needs a non-empty part, which the first loop has ensured. Windows drops trailing
        // blanks and dots, so "a.pdf." would land on "a.pdf".
        if (part.back() == ' ' || part.back() == '.') throw unsafe();
        for (const char c : part) {
            // Without the cast, UTF-8 bytes above 127 would be negative where char is signed and
            // would count as control characters.
            if (static_cast<unsigned char>(c) < 32) throw unsafe();
        }
        if (is_reserved_device(part)) throw unsafe();
    }
    return path;
}

std::string _portable_path_key(std::string_view archive_path) {
    std::string key;
    for (const std::string& part : text::split(archive_path, '/')) {
        if (!key.empty()) key += '/';
        key += text::casefold(text::nfc(part));
    }
    return key;
}

bool is_bundle_name(std::string_view filename) {
    // The digits are checked by shape alone, so a month of 13 still matches.
    static const Regex pattern(R"((quorvanta|tovrel)(_pre_restore)?_[0-9]{4}-[0-9]{2}-[0-9]{2}_)"
                               R"([0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{3}(-[0-9a-f]{8})?\.zip)");
    return pattern.fullmatch(filename).has_value();
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

FileDigest file_digest(const std::filesystem::path& path,
                       const std::function<void(std::string_view)>& on_block) {
    const posix_file::Fd fd = posix_file::open_file(path, O_RDONLY | O_NOFOLLOW);
    crypto::Sha256Stream hash;
    std::string block(COPY_BLOCK_BYTES, '\0');
    FileDigest digest;
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same block is asked for again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read " + path.string());
        }
        if (n == 0) break;
        const std::string_view piece(block.data(), static_cast<std::size_t>(n));
        hash.update(piece);
        if (on_block) on_block(piece);
        digest.size += n;
    }
    digest.sha256 = hash.finish_hex();
    return digest;
}

std::string grouped_digits(std::uint64_t value) {
    std::string digits = std::to_string(value);
    // Working from the right keeps the remaining positions valid: "1234567" becomes "1234,567" and
    // then "1,234,567".
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

}  // namespace quorvanta::backup
