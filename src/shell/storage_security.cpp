/*
 * Keeps private folders, files and secrets to their owner, first through POSIX modes and then
 * through the platform object passed in. The Windows platform asks whoami for the owner's SID,
 * parses its CSV answer and hands that SID to icacls, remembering each path it has protected.
 * Loading a secret secures the folder first, then reads or creates the file, and secures the file
 * last. Processes racing to create the same secret settle on one value, because a loser reads back
 * what the winner stored.
 */
#include "shell/storage_security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/crypto.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"

namespace quorvanta::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t SECRET_BYTES = 32;
// Two hexadecimal characters for each of the 32 random bytes, so a freshly made secret just meets
// this minimum.
constexpr std::size_t SECRET_MIN_CHARS = 64;
// The well-known SID of the Windows local system account, the same on each machine whatever its
// display language.
constexpr const char* LOCAL_SYSTEM_SID = "S-1-5-18";

[[noreturn]] void throw_os_error(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// The common CSV dialect over the trimmed text: fields split on commas, rows on line ends, a field
// opened by a double quote runs to its closing quote with "" standing for one quote.
std::optional<std::vector<std::vector<std::string>>> parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    // A quote opens a quoted field only as the field's first character; in ab"c it stays an
    // ordinary character.
    bool field_started = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"' && !field_started) {
            quoted = true;
            field_started = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
            field_started = false;
        } else if (c == '\r' || c == '\n') {
            row.push_back(std::move(field));
            rows.push_back(std::move(row));
            field.clear();
            row.clear();
            field_started = false;
            // CR LF counts as one line end; without the skip the LF would add a row holding one
            // empty field.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            field += c;
            field_started = true;
        }
    }
    // A quote that never closes makes the whole text unusable, not just its last field.
    if (quoted) return std::nullopt;
    // The last row has no line end because the caller trims the text, so it is stored here. Empty
    // text yields no rows at all.
    if (!text.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Checks the form only: the prefix S-1- followed by at least one character, all digits or hyphens.
// S-1-5-18 passes, while a bare S-1- or an account name fails. The accepted value becomes part of
// an icacls argument.
bool is_sid(std::string_view value) {
    if (!value.starts_with("S-1-") || value.size() == 4) return false;
    for (const char c : value.substr(4)) {
        if ((c < '0' || c > '9') && c != '-') return false;
    }
    return true;
}

std::string owner_sid(const std::string& whoami_output) {
    const auto rows = parse_csv(text::trim(whoami_output));
    if (!rows || rows->size() != 1 || (*rows)[0].size() < 2 || !is_sid((*rows)[0][1])) {
        throw PrivateStorageError("Windows returned an invalid Quorvanta owner identity.");
    }
    return (*rows)[0][1];
}

// Gives different spellings of one path the same key in the protected set. The weakly canonical
// form also works when the tail of the path does not exist; if resolving fails, the plain absolute
// path serves instead.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? fs::absolute(path) : result;
}

[[noreturn]] void invalid_secret(const fs::path& path) {
    throw PrivateStorageError("The private secret at " + path.string() + " is invalid.");
}

// The trimmed secret, or nothing when the file does not exist.
std::optional<std::string> read_secret(const fs::path& path) {
    std::error_code error;
    const posix_file::Fd fd = posix_file::open_file(path, O_RDONLY, 0, error);
    // Only a missing file reports "nothing" and lets the caller create a secret. Any other failure
    // throws, so an unreadable secret is not mistaken for an absent one.
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    if (error) throw_os_error(error.value(), "open " + path.string());
    std::string data;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // Saved at once, since building the message below may change errno.
            const int code = errno;
            if (code == EINTR) continue;
            throw_os_error(code, "read " + path.string());
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    for (const char c : data) {
        if (static_cast<unsigned char>(c) > 0x7f) invalid_secret(path);
    }
    return text::trim(data);
}

/*
** Creates the secret file with `value`, or reads the one another process made first. The value is
** written to a private sibling and hard-linked into place, so a concurrent reader never sees the
** file empty; where the file system has no hard links the file is created exclusively in place.
*/
std::optional<std::string> create_secret(const fs::path& path, const std::string& value) {
    const std::string content = value + "\n";
    // The sibling lies in the same folder because a hard link cannot cross file systems; the
    // process id and random part keep concurrent creators apart.
    const fs::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                              "." + crypto::random_hex(4) + ".tmp");
    if (!posix_file::create_new_file(temporary, content)) {
        throw_os_error(EEXIST, temporary.string());
    }
    const int rc = ::link(temporary.c_str(), path.c_str());
    // errno is taken before the unlink, which could overwrite it.
    const int code = rc == 0 ? 0 : errno;
    ::unlink(temporary.c_str());
    if (rc == 0) return value;
    // Another process linked its secret first. Its value is returned and ours dropped, so both
    // processes use the same one.
    if (code == EEXIST) return read_secret(path);
    // These codes are taken to mean that hard links are not available here; any other code is a
    // real failure.
    if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP && code != ENOSYS) {
        throw_os_error(code, "link " + path.string());
    }
    if (posix_file::create_new_file(path, content)) return value;
    return read_secret(path);
}

}  // namespace

WindowsAclPlatform::WindowsAclPlatform(WindowsToolRunner& tools, std::string_view system_root)
    : tools_(tools) {
    std::string root =
        text::trim(system_root).empty() ? std::string("C:\\Windows") : std::string(system_root);
    while (root.size() > 1 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    icacls_ = root + "\\System32\\icacls.exe";
}

// The lock covers only the lookup and the insert, not the tool runs, so a slow tool does not block
// other threads. Two threads may therefore both protect the same path, which just applies the same
// grants twice. The path is recorded only after icacls succeeds, so a failed attempt is tried
// again on the next call.
void WindowsAclPlatform::protect(const fs::path& path, PrivateKind kind) {
    const std::string target = resolved(path).string();
    {
        std::lock_guard lock(mutex_);
        if (protected_.contains({target, kind})) return;
    }
    const WindowsToolResult who =
        tools_.run("whoami.exe", {"/user", "/fo", "csv", "/nh"}, std::chrono::seconds(10));
    if (who.exit_code != 0) {
        throw PrivateStorageError("Windows could not identify the current Quorvanta owner.");
    }
    const std::string owner = owner_sid(who.output);
    // For a folder, (OI)(CI) lets files and subfolders created inside inherit the grant; F is full
    // control.
    const std::string rights = kind == PrivateKind::folder ? ":(OI)(CI)F" : ":F";
    // /inheritance:r removes inherited entries, /grant:r replaces earlier explicit grants to the
    // same account, and the asterisk tells icacls that a SID follows instead of a name.
    const WindowsToolResult acl =
        tools_.run(icacls_,
                   {target, "/inheritance:r", "/grant:r", "*" + owner + rights,
                    std::string("*") + LOCAL_SYSTEM_SID + rights},
                   std::chrono::seconds(20));
    if (acl.exit_code != 0) {
        throw PrivateStorageError("Windows could not protect private Quorvanta storage at " +
                                  target + ".");
    }
    std::lock_guard lock(mutex_);
    protected_.insert({target, kind});
}

fs::path ensure_private_directory(PrivateStoragePlatform& platform, const fs::path& path) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The folder itself is made with mkdir so that it has mode 0700 from its first moment; the
    // parents above get default modes.
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int code = errno;
        if (code != EEXIST) throw_os_error(code, "mkdir " + path.string());
        // EEXIST is fine for a folder but also arises when a file has that name, which is reported
        // as ENOTDIR.
        std::error_code ec;
        if (!fs::is_directory(path, ec)) throw_os_error(ENOTDIR, "mkdir " + path.string());
    }
    // Mounted Windows drives refuse mode changes; there the access-control list protects.
    (void)::chmod(path.c_str(), 0700);
    platform.protect(path, PrivateKind::folder);
    return path;
}

fs::path ensure_private_file(PrivateStoragePlatform& platform, const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return path;
    (void)::chmod(path.c_str(), 0600);
    platform.protect(path, PrivateKind::file);
    return path;
}

std::string load_or_create_private_secret(PrivateStoragePlatform& platform,
                                          const fs::path& directory, std::string_view filename) {
    ensure_private_directory(platform, directory);
    const fs::path path = directory / filename;
    std::optional<std::string> value = read_secret(path);
    if (!value) value = create_secret(path, crypto::random_hex(SECRET_BYTES));
    // A short existing secret is refused, never replaced, because a new value would silently
    // differ from the one in use. An empty result also lands here, as when the file vanishes
    // between a lost creation race and the read.
    if (!value || value->size() < SECRET_MIN_CHARS) invalid_secret(path);
    // Also tightens a file that existed before this call with a wider mode.
    ensure_private_file(platform, path);
    return *value;
}

}  // namespace quorvanta::shell
