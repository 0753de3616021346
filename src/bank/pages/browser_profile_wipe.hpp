#pragma once
/// Wiping the dedicated bank-download browser profile: only a folder that carries our marker
/// and is not a folder anybody else relies on (the root, the owner's home, the working folder,
/// or anything that shallow) is ever removed.

#include <filesystem>

namespace quorvanta::shell {
class PrivateStoragePlatform;
}

namespace quorvanta::bank {

/*
** Whether the resolved folder may be wiped as the dedicated profile: not the file-system root,
** the owner's home folder (`home`) or the working folder (`working`), at least three path parts
** counting the root, and holding the marker as a regular file. Reads the file system.
*/
bool is_wipeable_browser_profile(const std::filesystem::path& resolved,
                                 const std::filesystem::path& home,
                                 const std::filesystem::path& working);

/*
** Removes the whole profile folder (`BANK_SYNC_PROFILE_DIR`, resolved) and makes it again as a
** private folder with a fresh marker. Throws ValidationError "Refused to remove an unsafe
** browser-profile path." (nothing removed), or the file system's error.
*/
void wipe_browser_profile(shell::PrivateStoragePlatform& platform,
                          const std::filesystem::path& profile_dir);

}  // namespace quorvanta::bank
