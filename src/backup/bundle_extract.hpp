#pragma once
/// Extracting a verified bundle into a folder, and the check of what landed there.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace quorvanta::shell {
class PrivateStoragePlatform;
}

namespace quorvanta::backup {

/*
** Extracts the bundle into `destination` (created when missing) and checks the landed files
** (verify_extracted_files). Uses the verified `manifest` the caller passes, or verifies the bundle
** first (with `scratch_root`). Each file is created exclusively inside the resolved destination
** and receives at most its declared size. Returns the manifest. Throws BackupError "Backup
** extraction needs {required} free bytes, but only {available} are available.", "Unsafe restore
** path: {archive_path}", "Backup paths collide on the destination filesystem: {archive_path}" or
** a sentence of the verifier or the check.
*/
nlohmann::json extract_verified_bundle(shell::PrivateStoragePlatform& platform,
                                       const std::filesystem::path& bundle,
                                       const std::filesystem::path& destination,
                                       const std::optional<nlohmann::json>& manifest,
                                       const std::optional<std::filesystem::path>& scratch_root);

/*
** The folder must hold no symbolic link and exactly the manifest's files, each with its declared
** size and digest. Throws BackupError "Extracted backup contains a symbolic link: {candidate}",
** "Extracted backup paths do not match the verified manifest; the destination filesystem may have
** merged equivalent names.", "Extracted backup file is missing: {archive_path}", "Extracted
** backup size mismatch: {archive_path}" or "Extracted backup digest mismatch: {archive_path}".
*/
void verify_extracted_files(const std::filesystem::path& destination,
                            const nlohmann::json& manifest);

}  // namespace quorvanta::backup
