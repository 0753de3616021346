/*
 * Turns a backup bundle into one password-protected file and back again. Such a file holds the
 * magic, a four-byte header length, a JSON header, the ciphertext and the tag, in that order, and
 * the tag covers everything before it. Export builds a plaintext bundle in scratch space and
 * encrypts it; import checks the layout, derives the key, decrypts, and then verifies and
 * smoke-tests the result. Both directions write to a partial path and rename it once complete, so
 * the destination name never shows a half-written file. A killed process can still leave files
 * behind, which the sweep at the end removes.
 */
#include "backup/restore/portable_profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backup/bundle_create.hpp"
#include "backup/bundle_format.hpp"
#include "backup/bundle_verify.hpp"
#include "backup/local_backups.hpp"
#include "backup/sqlite_snapshot.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/crypto_stream.hpp"
#include "core/errors.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "shell/managed_scratch.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_PORTABLE = "That file is not a Quorvanta portable profile.";
constexpr std::string_view HEADER_INCOMPLETE = "The portable profile header is incomplete.";
constexpr std::string_view SIZE_MISMATCH =
    "The portable profile size does not match its protected header.";
constexpr std::string_view ENCRYPTION_HEADER_INVALID =
    "The portable profile encryption header is invalid.";
constexpr std::string_view NOT_AUTHENTIC =
    "The migration password is incorrect, or the portable profile was changed.";

// Most significant byte first, whatever the machine's own order: 300 is 0x012C and becomes the
// bytes 00 00 01 2C.
std::string big_endian_u32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
    return out;
}

// Needs at least four bytes, which the caller checks first. The cast to unsigned char matters
// where char is signed: a byte such as 0x90 would otherwise extend to a negative number and
// overwrite the higher bits.
std::uint32_t read_big_endian_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
std::string read_at(const posix_file::Fd& fd, off_t offset, std::size_t count,
                    const fs::path& path) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n =
            ::pread(fd.get(), out.data() + got, count - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            // A signal may interrupt the read before any data arrives; the same range is then
            // asked for again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read " + path.string());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Standard Base64 in its one canonical spelling: padded, and no stray bits or characters.
bool strict_base64_decode(const nlohmann::json& value, std::string& out) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    // Encoding the result again catches spellings that a lenient decoder would let pass. "AB=="
    // carries stray bits after its single byte; decoded and encoded again it gives "AA==", which
    // differs and is refused.
    return text.size() % 4 == 0 && crypto::base64_decode(text, out) &&
           crypto::base64_encode(out) == text;
}

// Keeps out floating-point values. The JSON library compares numbers across types, so a version of
// 1.0 would otherwise equal 1.
bool is_whole_number(const nlohmann::json& value) {
    return value.is_number_integer() || value.is_number_unsigned();
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Both directions come through here, so the password rule holds for import as well as export. The
// cost settings are the constants and not the header's values, which is why import must first
// check that the two agree.
std::string derive_key(std::string_view password, std::string_view salt) {
    check_migration_password(password);
    return crypto::scrypt(password, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P, 32);
}

// The parsed layout of a portable file, checked up to the key derivation.
struct PortableLayout {
    std::string associated_data;  ///< magic, length and header exactly as stored
    std::uint64_t ciphertext_offset = 0;
    std::uint64_t ciphertext_size = 0;
    // Salt, nonce and tag are raw bytes here, already decoded from Base64; the digest stays as the
    // 64 characters of hex text from the header.
    std::string salt, nonce, tag, plaintext_sha256;
    std::uint64_t scrypt_n = 0, scrypt_r = 0, scrypt_p = 0;
};

PortableLayout read_layout(const posix_file::Fd& fd, std::uint64_t file_size,
                           const fs::path& path) {
    PortableLayout layout;
    // Reads 19 bytes, the longer of the two magics. In a legacy file the last three of them
    // already belong to the length field, so the next read starts again at offset 16.
    const std::string start = read_at(fd, 0, MAGIC.size(), path);
    std::size_t magic_size = 0;
    if (start.size() == MAGIC.size() && start == MAGIC) {
        magic_size = MAGIC.size();
    } else if (std::string_view(start).starts_with(LEGACY_MAGIC)) {
        magic_size = LEGACY_MAGIC.size();
    } else {
        throw BackupError(std::string(NOT_PORTABLE));
    }
    const std::string length_field = read_at(fd, static_cast<off_t>(magic_size), 4, path);
    if (length_field.size() < 4) throw BackupError(std::string(HEADER_INCOMPLETE));
    const std::uint32_t header_length = read_big_endian_u32(length_field);
    // Checked before the header is read, because this number sets the size of the buffer that
    // read_at allocates.
    if (header_length < 1 || header_length > HEADER_LIMIT) {
        throw BackupError("The portable profile header length is invalid.");
    }
    const std::string header_bytes =
        read_at(fd, static_cast<off_t>(magic_size + 4), header_length, path);
    if (header_bytes.size() < header_length) throw BackupError(std::string(HEADER_INCOMPLETE));
    if (!text::is_valid_utf8(header_bytes)) {
        throw BackupError("The portable profile header is invalid.");
    }
    // Parsing without exceptions returns a discarded value on bad JSON, so the caller gets a
    // BackupError and not the library's parse error.
    const nlohmann::json header = nlohmann::json::parse(header_bytes, nullptr, false);
    if (header.is_discarded()) throw BackupError("The portable profile header is invalid.");
    const auto format = header.is_object() ? header.find("format") : header.end();
    if (!header.is_object() || format == header.end() ||
        (*format != PORTABLE_FORMAT && *format != LEGACY_PORTABLE_FORMAT)) {
        throw BackupError(std::string(NOT_PORTABLE));
    }
    const auto version = header.find("version");
    if (version == header.end() || !is_whole_number(*version) || *version != VERSION) {
        throw BackupError("This Quorvanta portable profile version is not supported.");
    }

    // With the 19-byte magic and a 300-byte header this is 19 + 4 + 300 + 16 = 339, so a file of
    // 1339 bytes holds 1000 bytes of ciphertext. A file no longer than the overhead counts as 0
    // instead of wrapping round to a huge unsigned number.
    const std::uint64_t overhead = magic_size + 4 + header_length + TAG_BYTES;
    const std::uint64_t ciphertext_size = file_size > overhead ? file_size - overhead : 0;
    const auto declared = header.find("plaintext_size");
    // GCM ciphertext is exactly as long as its plaintext, so the declared plaintext size must
    // equal what the file has room for. Bytes missing or added at the end are caught here, before
    // any costly work.
    if (ciphertext_size < 1 || declared == header.end() || !is_whole_number(*declared) ||
        *declared != ciphertext_size) {
        throw BackupError(std::string(SIZE_MISMATCH));
    }

    // A missing key comes back as null, which fails the type checks below and gets the same
    // sentence as a malformed value.
    const auto member = [&](const char* key) {
        const auto found = header.find(key);
        return found == header.end() ? nlohmann::json() : *found;
    };
    const nlohmann::json digest = member("plaintext_sha256");
    const nlohmann::json n = member("scrypt_n"), r = member("scrypt_r"), p = member("scrypt_p");
    if (!strict_base64_decode(member("salt"), layout.salt) ||
        !strict_base64_decode(member("nonce"), layout.nonce) || !digest.is_string() ||
        !is_whole_number(n) || !is_whole_number(r) || !is_whole_number(p) ||
        layout.salt.size() != SALT_BYTES || layout.nonce.size() != NONCE_BYTES ||
        digest.get_ref<const std::string&>().size() != 64) {
        throw BackupError(std::string(ENCRYPTION_HEADER_INVALID));
    }
    layout.plaintext_sha256 = digest.get<std::string>();
    // The subtraction cannot wrap: the size check above has shown that the file is longer than its
    // overhead, which includes the tag.
    layout.tag = read_at(fd, static_cast<off_t>(file_size - TAG_BYTES), TAG_BYTES, path);
    if (layout.tag.size() != TAG_BYTES) {
        throw BackupError("The portable profile ended unexpectedly.");
    }
    // A negative setting becomes 0 and then fails the comparison with the supported settings; a
    // direct cast would turn -1 into the largest unsigned value.
    const auto as_u64 = [](const nlohmann::json& v) {
        return v.is_number_unsigned()      ? v.get<std::uint64_t>()
               : v.get<std::int64_t>() < 0 ? 0
                                           : static_cast<std::uint64_t>(v.get<std::int64_t>());
    };
    layout.scrypt_n = as_u64(n);
    layout.scrypt_r = as_u64(r);
    layout.scrypt_p = as_u64(p);
    // Built from the bytes as stored, not from the parsed JSON. Writing the header out again could
    // change its spacing or key order, and the tag would then no longer match. The substr drops
    // the three extra bytes read with a legacy magic.
    layout.associated_data = start.substr(0, magic_size) + length_field + header_bytes;
    layout.ciphertext_offset = magic_size + 4 + header_length;
    layout.ciphertext_size = ciphertext_size;
    return layout;
}

}  // namespace

// Counts characters, so twelve accented letters pass although they take more than twelve bytes in
// UTF-8. Both limits are inclusive: 12 and 1024 are accepted.
void check_migration_password(std::string_view password) {
    const std::size_t characters = text::length(password);
    if (characters < MIN_PASSWORD_CHARACTERS) {
        throw ValidationError("Use a migration password with at least 12 characters.");
    }
    if (characters > MAX_PASSWORD_CHARACTERS) {
        throw ValidationError("The migration password is unexpectedly long.");
    }
}

void encrypt_backup_bundle(const fs::path& bundle, const fs::path& destination,
                           std::string_view password) {
    std::error_code ec;
    // Looks at the name itself and not through a link, so even a link that points nowhere counts
    // as an existing destination.
    if (fs::exists(fs::symlink_status(destination, ec))) {
        throw BackupError("The portable profile destination already exists.");
    }
    const std::string salt = crypto::random_bytes(SALT_BYTES);
    const std::string nonce = crypto::random_bytes(NONCE_BYTES);
    // First of two passes over the bundle. The header needs the size and digest before the first
    // ciphertext byte is written, so the whole bundle is read here and again while encrypting.
    const FileDigest digest = file_digest(bundle);
    const nlohmann::json header = {{"cipher", "AES-256-GCM"},
                                   {"created_at", clock::iso_utc(clock::now())},
                                   {"format", PORTABLE_FORMAT},
                                   {"kdf", "scrypt"},
                                   {"nonce", crypto::base64_encode(nonce)},
                                   {"plaintext_sha256", digest.sha256},
                                   {"plaintext_size", digest.size},
                                   {"salt", crypto::base64_encode(salt)},
                                   {"scrypt_n", SCRYPT_N},
                                   {"scrypt_p", SCRYPT_P},
                                   {"scrypt_r", SCRYPT_R},
                                   {"version", VERSION}};
    // Sorted keys and no blanks: the object's own order and the compact form.
    const std::string header_text = header.dump();
    if (header_text.size() > HEADER_LIMIT) {
        throw BackupError("The portable profile header is unexpectedly large.");
    }
    const std::string associated_data =
        std::string(MAGIC) + big_endian_u32(static_cast<std::uint32_t>(header_text.size())) +
        header_text;
    // Derived before any folder or file is made, so a refused password leaves nothing on disk.
    const std::string key = derive_key(password, salt);

    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    const fs::path partial = partial_path(destination);
    // A partial file left by an earlier run would make the exclusive create below fail.
    remove_quietly(partial);
    try {
        posix_file::Fd out =
            posix_file::open_file(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        // The same bytes go into the file and into the cipher as associated data. They stay
        // readable, but a later change to any of them makes the tag check fail on import.
        posix_file::write_all(out, associated_data, partial);
        crypto::Aes256GcmStream cipher(crypto::Aes256GcmStream::Direction::encrypt, key, nonce,
                                       associated_data);
        std::int64_t encrypted = 0;
        file_digest(bundle, [&](std::string_view block) {
            posix_file::write_all(out, cipher.update(block), partial);
            encrypted += static_cast<std::int64_t>(block.size());
        });
        // The bundle must not have changed since its size and digest went into the header.
        if (encrypted != digest.size) {
            throw BackupError("The backup changed while Quorvanta encrypted it.");
        }
        // The tag exists only once the last block has gone through the cipher, hence its place at
        // the end, where read_layout looks for it.
        posix_file::write_all(out, cipher.finish_tag(), partial);
        posix_file::flush(out, partial);
        out.close(partial);
        fs::rename(partial, destination);
        // The process umask can clear bits from the mode given at creation; this sets owner read
        // and write exactly.
        fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write);
    } catch (const std::exception&) {
        remove_quietly(partial);
        throw;
    }
}

nlohmann::json create_portable_profile(const BundleServices& services, const fs::path& database,
                                       const fs::path& receipt_dir, const fs::path& destination,
                                       std::string_view password,
                                       const std::optional<fs::path>& scratch_root) {
    // The key derivation would refuse a bad password too, but only after a whole bundle had been
    // built and tested.
    check_migration_password(password);
    // The plaintext bundle lives only in this folder, which goes with every exit.
    const shell::ScratchDirectory scratch =
        shell::private_temporary_directory(*services.platform, "quorvanta-portable-", scratch_root);
    const fs::path bundle = scratch.path() / "quorvanta-export.zip";
    // The manifest is kept for the caller, since the bundle it describes disappears with the
    // scratch folder on return.
    nlohmann::json manifest =
        create_verified_bundle(services, database, receipt_dir, bundle, scratch_root);
    encrypt_backup_bundle(bundle, destination, password);
    return manifest;
}

nlohmann::json decrypt_portable_profile(const BundleServices& services, const fs::path& source_path,
                                        const fs::path& destination, std::string_view password,
                                        const std::optional<fs::path>& scratch_root) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(destination, ec))) {
        throw BackupError("The portable import destination already exists.");
    }
    const posix_file::Fd in = posix_file::open_file(source_path, O_RDONLY | O_NOFOLLOW);
    struct stat status;
    // Asks the open descriptor and not the path, so the size belongs to the very file being read
    // even if the name is replaced meanwhile.
    if (::fstat(in.get(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "stat " + source_path.string());
    }
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    const PortableLayout layout = read_layout(in, file_size, source_path);
    // The header is not authenticated yet, so its cost settings are only compared, never used.
    // scrypt needs about 128 * N * r bytes, here 128 * 65536 * 8 = 64 MiB, and this check keeps a
    // file from asking for more.
    if (layout.scrypt_n != SCRYPT_N || layout.scrypt_r != SCRYPT_R || layout.scrypt_p != SCRYPT_P) {
        throw BackupError("This portable profile uses unsupported key-hardening settings.");
    }
    const std::string key = derive_key(password, layout.salt);

    const fs::path partial = partial_path(destination);
    remove_quietly(partial);
    try {
        if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
        posix_file::Fd out =
            posix_file::open_file(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        crypto::Aes256GcmStream cipher(crypto::Aes256GcmStream::Direction::decrypt, key,
                                       layout.nonce, layout.associated_data);
        crypto::Sha256Stream hash;
        std::uint64_t done = 0;
        while (done < layout.ciphertext_size) {
            // Takes a full block or whatever is left: 2,500,000 bytes are read as 1,048,576, then
            // 1,048,576, then 402,848. Memory use thus stays level however large the profile is.
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(CHUNK_BYTES, layout.ciphertext_size - done));
            const std::string block =
                read_at(in, static_cast<off_t>(layout.ciphertext_offset + done), want, source_path);
            // The sizes agreed at the start, so a short block means that the file shrank while it
            // was being read.
            if (block.size() < want) {
                throw BackupError("The portable profile ended unexpectedly.");
            }
            const std::string plain = cipher.update(block);
            hash.update(plain);
            posix_file::write_all(out, plain, partial);
            done += want;
        }
        // Until this succeeds the plaintext in the partial file is unproven. A wrong password and
        // a changed file look the same to GCM, so one sentence names both.
        if (!cipher.finish_verify(layout.tag)) throw BackupError(std::string(NOT_AUTHENTIC));
        // Runs after authentication, so the digest compared here comes from a header already
        // proven genuine.
        if (hash.finish_hex() != layout.plaintext_sha256) {
            throw BackupError("The portable profile failed its protected digest check.");
        }
        posix_file::flush(out, partial);
        out.close(partial);
        fs::rename(partial, destination);
        fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write);
    } catch (const std::exception&) {
        remove_quietly(partial);
        throw;
    }

    // The bundle now has its final name and the partial file is gone, so a failure from here on
    // must remove the destination itself.
    try {
        nlohmann::json manifest =
            verify_backup_bundle(*services.platform, destination, scratch_root);
        // Reuses the manifest just verified. Success needs both steps: genuine decryption proves
        // only that the password holder made the file, not that its bundle can be restored.
        restore_smoke_test_verified(services, destination, manifest, scratch_root);
        return manifest;
    } catch (const std::exception&) {
        remove_quietly(destination);
        throw;
    }
}

void remove_portable_leftovers(const Config& config) {
    // A folder that cannot be opened sets `ec`, and the loop then runs no turn. Nothing checks
    // whether a file is in use, so this belongs at start-up, before an export or import begins.
    const auto sweep = [](const fs::path& folder, bool partial_only) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            // Judges the entry without following it: a link to a folder is removed as a link and
            // its target stays, while real subfolders are skipped.
            const fs::file_status status = fs::symlink_status(it->path(), ec);
            if (ec || fs::is_directory(status)) continue;
            // Only the last extension counts, so "profile.zip.partial" is removed and
            // "profile.zip" stays.
            if (partial_only && it->path().extension() != ".partial") continue;
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    };
    sweep(config.path("RESTORE_WORK_DIR") / "portable", false);
    // Index 4 is the `portable` entry of BACKUP_SOURCES, so reordering that array would aim this
    // sweep at another folder. Finished imports here are kept, as they have their own one-day
    // expiry.
    sweep(backup_source_folder(config, BACKUP_SOURCES[4]), true);
}

}  // namespace quorvanta::backup
