/*
 * Stores receipt files under names taken from their content: the first 32 hex digits of the
 * SHA-256 digest plus an extension. Uploads arrive whole in memory through store_upload, while
 * store_local_receipt copies a file on disk in blocks, checking it as it goes. Both put the
 * finished file in place without replacing an existing one, and report in `created` whether this
 * call added it. remove_unreferenced_upload relies on that flag to undo a store that no receipt
 * row uses. The digest and directory flush helpers also serve the recovery of interrupted
 * deletions.
 */
#include "receipts/store/receipt_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"

namespace quorvanta::receipts {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t BLOCK = 1048576;
constexpr std::string_view BAD_EXTENSION = "Receipt must be a JPG, PNG, WebP, or PDF file.";
constexpr std::array<std::string_view, 5> ALLOWED_RECEIPT_EXTENSIONS = {".jpeg", ".jpg", ".pdf",
                                                                        ".png", ".webp"};

/// Canonical decomposition with compatibility mappings, so accented letters keep their base.
std::string decompose(std::string_view name) {
    // When ICU fails, the name comes back unchanged and safe_filename then drops its accented
    // letters whole.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return std::string(name);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    const icu::UnicodeString out = nfkd->normalize(source, status);
    if (U_FAILURE(status)) return std::string(name);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

/// The claimed extension of a safe name, lowercased: its last suffix, or empty.
std::string claimed_extension(const std::string& safe) {
    const auto dot = safe.rfind('.');
    // A leading dot marks a hidden name and not a suffix, so ".pdf" has no extension while
    // "scan.v2.PDF" gives ".pdf".
    if (dot == std::string::npos || dot == 0) return {};
    return text::ascii_lower(safe.substr(dot));
}

bool allowed(const std::string& extension) {
    for (auto e : ALLOWED_RECEIPT_EXTENSIONS) {
        if (e == extension) return true;
    }
    return false;
}

std::string stored_name(const std::string& digest, const std::string& extension) {
    return digest.substr(0, 32) + extension;
}

// Two equal snapshots mean the same file with the same size and modification time; a difference
// shows that the source was changed or swapped.
struct HandleFacts {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string identity;
    bool operator==(const HandleFacts&) const = default;
};

// Asks the open descriptor and not the path, so the facts belong to the file being read even if
// the path now names another one.
HandleFacts facts_of(const posix_file::Fd& fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "stat " + path.string());
    }
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005. Device
    // and inode together identify the file, as an inode number is unique only within its device.
    return {static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
}

bool ends_with(std::string_view tail, std::string_view suffix) {
    return tail.size() >= suffix.size() && tail.substr(tail.size() - suffix.size()) == suffix;
}

/// The kind's completeness test over the last bytes seen; an empty result passes.
std::string incomplete_sentence(const std::string& extension, std::string_view head,
                                std::string_view tail, std::uint64_t size) {
    if (extension == ".pdf") {
        return tail.find("%%EOF") == std::string_view::npos
                   ? "The PDF download is incomplete or invalid."
                   : "";
    }
    if (extension == ".png") {
        // The explicit length is needed because the text starts with zero bytes, at which a plain
        // C string would end.
        static const std::string iend("\x00\x00\x00\x00IEND\xAE\x42\x60\x82", 12);
        return ends_with(tail, iend) ? "" : "The PNG download is incomplete or invalid.";
    }
    // content_extension gives ".jpg" for JPEG data, never ".jpeg", so this one test covers both
    // spellings.
    if (extension == ".jpg") {
        return ends_with(tail, "\xFF\xD9") ? "" : "The JPEG download is incomplete or invalid.";
    }
    // Only WebP is left here, and content_extension accepts it only with at least 12 bytes of
    // head, so indexes 4 to 7 exist. The cast to unsigned char stops bytes of 0x80 and above from
    // turning negative.
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(head[i]));
    };
    // The size field is little-endian and leaves out the first 8 bytes of the file. A file of 1000
    // bytes must store 992, the bytes E0 03 00 00.
    const std::uint64_t riff = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
    return riff + 8 == size ? "" : "The WebP download is incomplete or invalid.";
}

// Incremental hash for data read in blocks. hex_digest finalizes the context, so call it once,
// after the last update.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
    std::string hex_digest() {
        unsigned char out[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), out, &n);
        return crypto::hex(std::string_view(reinterpret_cast<const char*>(out), n));
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

// Turns a claimed file name into plain ASCII without separators. "Café März/scan 1.pdf" becomes
// "Cafe_Marz_scan_1.pdf": accents are split off and dropped, the slash counts as a blank, and each
// run of blanks becomes one underscore. The result is empty when nothing but dots and underscores
// remains.
std::string safe_filename(std::string_view name) {
    std::string words;
    for (char c : decompose(name)) {
        if (static_cast<unsigned char>(c) >= 0x80) continue;  // not ASCII after folding
        words += (c == '/' || c == '\\') ? ' ' : c;
    }
    std::string out;
    bool in_blank = false;
    for (char c : words) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            in_blank = true;
            continue;
        }
        if (in_blank && !out.empty()) out += '_';
        in_blank = false;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (keep) out += c;
    }
    // Trimming dots and underscores at both ends removes what is left of relative paths:
    // "../a.pdf" has become ".._a.pdf" here and ends as "a.pdf".
    const auto first = out.find_first_not_of("._");
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of("._");
    return out.substr(first, last - first + 1);
}

// Looks at the name alone; the content is not consulted.
bool has_receipt_extension(std::string_view name) {
    return allowed(claimed_extension(std::string(name)));
}

// Needs no more than the first 12 bytes, which is why callers collect just that many. A shorter
// head fails the tests it is too short for, and an empty result means that no known type matched.
std::string content_extension(std::string_view head) {
    if (head.starts_with("%PDF-")) return ".pdf";
    if (head.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return ".png";
    if (head.starts_with("\xFF\xD8\xFF")) return ".jpg";
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
        return ".webp";
    }
    return {};
}

std::string file_digest(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a pipe without a writer.
    posix_file::Fd fd = posix_file::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    Sha256 hash;
    std::string block(BLOCK, '\0');
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        // A read interrupted by a signal has consumed nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path.string());
        if (n == 0) break;
        hash.update(block.data(), static_cast<std::size_t>(n));
    }
    return hash.hex_digest();
}

void fsync_directory(const fs::path& folder) {
    posix_file::flush_directory(folder, posix_file::FlushFailure::ignore);
}

StoredFile store_upload(const Upload& upload, const fs::path& receipt_dir) {
    // A missing file name becomes "receipt", which has no extension, so the next check refuses the
    // upload.
    const std::string safe = safe_filename(upload.filename.empty() ? "receipt" : upload.filename);
    const std::string claimed = claimed_extension(safe);
    if (!allowed(claimed)) throw ValidationError(std::string(BAD_EXTENSION));
    if (upload.content.empty()) throw ValidationError("The receipt file is empty.");
    const std::string digest = crypto::sha256_hex(upload.content);
    // The content decides the stored extension and the claimed one is only the fallback, so JPEG
    // data named "scan.png" is stored as ".jpg".
    std::string extension = content_extension(std::string_view(upload.content).substr(0, 12));
    if (extension.empty()) extension = claimed;
    StoredFile stored{stored_name(digest, extension), digest, safe, false};
    fs::create_directories(receipt_dir);
    // Written to a private temporary file, flushed and linked into place: a crash never leaves a
    // part of a file under a stored name, and an existing stored file is never touched.
    stored.created = posix_file::create_new_file(receipt_dir / stored.path, upload.content, 0600);
    // The new directory entry needs its own flush; when the file already existed, no entry was
    // added.
    if (stored.created) fsync_directory(receipt_dir);
    return stored;
}

// Copies the source into a temporary file, judges the copied bytes, and only then gives them their
// stored name. The expected evidence, when given, ties the copy to the file the caller saw
// earlier.
StoredFile store_local_receipt(const fs::path& source, const fs::path& receipt_dir,
                               std::uint64_t max_bytes,
                               const std::optional<FileEvidence>& expected_evidence) {
    std::error_code ec;
    const auto status = fs::symlink_status(source, ec);
    if (ec || !fs::is_regular_file(status)) {
        throw ValidationError("The selected receipt download is no longer available.");
    }
    const std::string safe = safe_filename(source.filename().string());
    if (!allowed(claimed_extension(safe))) throw ValidationError(std::string(BAD_EXTENSION));
    fs::create_directories(receipt_dir);

    std::error_code open_error;
    posix_file::Fd in =
        posix_file::open_file(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, open_error);
    if (!in) throw ValidationError("The selected receipt download is no longer available.");
    // The temporary file sits in the receipt folder because a hard link works only within one file
    // system. O_EXCL makes the open fail if the name is already taken.
    const fs::path temporary = receipt_dir / (".web-receipt-" + crypto::random_hex(8) + ".partial");
    posix_file::Fd out =
        posix_file::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    bool kept = false;
    // Every throw below leaves through this destructor, so a refused receipt leaves no partial
    // file behind. It is set up after the open succeeds and so removes only a file that this call
    // created.
    struct Cleanup {
        const fs::path& path;
        bool& kept;
        ~Cleanup() {
            if (!kept) (void)::unlink(path.c_str());
        }
    } cleanup{temporary, kept};

    // Taken before the first read, so that the comparison after the loop spans the whole copy.
    const HandleFacts before = facts_of(in, source);
    if (expected_evidence &&
        (expected_evidence->size != before.size || expected_evidence->mtime_ns != before.mtime_ns ||
         expected_evidence->identity != before.identity)) {
        throw ValidationError("The receipt download changed before it could be secured.");
    }
    Sha256 hash;
    std::string head;
    std::string tail;
    std::uint64_t count = 0;
    std::string block(BLOCK, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            throw std::system_error(errno, std::generic_category(), "read " + source.string());
        }
        if (n == 0) break;
        const std::string_view piece(block.data(), static_cast<std::size_t>(n));
        count += piece.size();
        // Checked before the block is written, so the copy never grows past the limit; a file of
        // exactly max_bytes is accepted.
        if (count > max_bytes)
            throw ValidationError("The downloaded receipt is larger than 50 MB.");
        hash.update(piece.data(), piece.size());
        // A read may return only a few bytes, so the head is filled across as many pieces as it
        // takes.
        if (head.size() < 12) head += piece.substr(0, 12 - head.size());
        // Keeps the last 32 bytes seen, whatever the block borders. With 32 bytes held and a last
        // piece of 5, the tail grows to 37 and loses its first 5.
        tail += piece.substr(piece.size() > 32 ? piece.size() - 32 : 0);
        if (tail.size() > 32) tail.erase(0, tail.size() - 32);
        posix_file::write_all(out, piece, temporary);
    }
    // A source written to during the copy could yield a mix of old and new bytes, so any change in
    // its facts refuses the result.
    if (facts_of(in, source) != before) {
        throw ValidationError("The receipt download changed while it was being secured.");
    }
    if (count == 0) throw ValidationError("The downloaded receipt is empty.");
    const std::string extension = content_extension(head);
    if (extension.empty()) {
        throw ValidationError(
            "The downloaded file does not contain a supported receipt image or PDF.");
    }
    if (auto sentence = incomplete_sentence(extension, head, tail, count); !sentence.empty()) {
        throw ValidationError(sentence);
    }
    // The content must be flushed before it is linked; otherwise a crash could leave a stored name
    // on incomplete data.
    posix_file::flush(out, temporary);
    out.close(temporary);

    const std::string digest = hash.hex_digest();
    StoredFile stored{stored_name(digest, extension), digest, safe, false};
    const fs::path target = receipt_dir / stored.path;
    // A link never replaces an existing name, so a stored file is never overwritten.
    if (::link(temporary.c_str(), target.c_str()) == 0) {
        stored.created = true;
    } else if (errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "store " + target.string());
    }
    (void)::unlink(temporary.c_str());
    // The temporary name has just been unlinked, so the cleanup has nothing left to do.
    kept = true;
    fsync_directory(receipt_dir);
    return stored;
}

// Deletes the file only if this store call created it and no receipt row names it. A file that was
// there before stays, since `created` is false for it.
void remove_unreferenced_upload(Db& db, const std::optional<StoredFile>& stored,
                                const fs::path& receipt_dir) {
    if (!stored || !stored->created) return;
    const Value used = db.scalar("SELECT 1 FROM receipts WHERE file_path = :path LIMIT 1",
                                 {{":path", stored->path}});
    if (!used.is_null()) return;
    // A failed removal is ignored, which leaves an unused file and raises no error.
    std::error_code ec;
    fs::remove(receipt_dir / stored->path, ec);
}

}  // namespace quorvanta::receipts
