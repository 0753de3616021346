/*
 * Wipes the browser profile by deleting its folder and making it again, once a set of checks has
 * passed. The folders are compared in resolved form, so different spellings of one folder are seen
 * as equal. The marker file is what permits removal, and it is written back last so that a later
 * wipe accepts the new folder.
 */
#include "bank/pages/browser_profile_wipe.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "bank/browser/browser_banks.hpp"
#include "core/errors.hpp"
#include "core/posix_file.hpp"
#include "shell/storage_security.hpp"

namespace quorvanta::bank {

namespace {

namespace fs = std::filesystem;

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return path.lexically_normal();
    // Follows links in the part of the path that exists and tidies the rest as text, so a folder
    // that does not exist yet also gets a comparable form.
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec) canonical = absolute.lexically_normal();
    // "/a/b/" and "/a/b" are the same folder.
    if (!canonical.has_filename() && canonical.has_parent_path() &&
        canonical != canonical.root_path()) {
        canonical = canonical.parent_path();
    }
    return canonical;
}

// The owner's home folder: HOME, else the account's entry; empty when neither is known.
fs::path owner_home() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        // The text lies in the local buffer; building the returned path copies it before the
        // buffer goes away.
        return found->pw_dir;
    }
    return {};
}

}  // namespace

bool is_wipeable_browser_profile(const fs::path& folder, const fs::path& home,
                                 const fs::path& working) {
    const fs::path target = resolved(folder);
    if (target == target.root_path()) return false;
    // An empty home or working folder means it is unknown, and that comparison is left out.
    if (!home.empty() && target == resolved(home)) return false;
    if (!working.empty() && target == resolved(working)) return false;
    // The root counts as a part: "/srv/profile" has three and passes this test, "/srv" has two and
    // is refused.
    if (std::distance(target.begin(), target.end()) < 3) return false;
    std::error_code ec;
    // The status is that of the entry itself, so a link named like the marker does not count. A
    // missing marker or a failed read also gives false.
    return fs::is_regular_file(fs::symlink_status(target / PROFILE_MARKER, ec));
}

void wipe_browser_profile(shell::PrivateStoragePlatform& platform, const fs::path& profile_dir) {
    const fs::path target = resolved(profile_dir);
    std::error_code ec;
    const fs::path working = fs::current_path(ec);
    if (!is_wipeable_browser_profile(target, owner_home(), ec ? fs::path() : working)) {
        throw ValidationError("Refused to remove an unsafe browser-profile path.");
    }
    // Removes the resolved folder that was checked, not the path as it was given. The private
    // folder must exist before the marker can be put in it.
    fs::remove_all(target);
    shell::ensure_private_directory(platform, target);
    posix_file::create_new_file(target / PROFILE_MARKER, "");
}

}  // namespace quorvanta::bank
