#pragma once
/// The portable profile: a verified backup bundle encrypted with the owner's migration password
/// (scrypt, then AES-256-GCM over the stored header) into one file that moves the household to
/// another computer, and its strict decryption back into a verified bundle.

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "backup/restore_drill.hpp"

namespace quorvanta {
class Config;
}

namespace quorvanta::backup {

/// "QUORVANTA-PORTABLE" and a zero byte, the first 19 bytes of every portable file.
inline constexpr std::string_view MAGIC = std::string_view("QUORVANTA-PORTABLE\0", 19);
/// The magic of files written before the rename (16 bytes); every later offset is 3 less.
inline constexpr std::string_view LEGACY_MAGIC = std::string_view("TOVREL-PORTABLE\0", 16);
inline constexpr std::string_view PORTABLE_FORMAT = "quorvanta-portable";
inline constexpr std::string_view LEGACY_PORTABLE_FORMAT = "tovrel-portable";
inline constexpr int VERSION = 1;
inline constexpr std::uint32_t HEADER_LIMIT = 16384;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t CHUNK_BYTES = 1048576;
inline constexpr std::uint64_t SCRYPT_N = 65536;
inline constexpr std::uint64_t SCRYPT_R = 8;
inline constexpr std::uint64_t SCRYPT_P = 1;
inline constexpr std::size_t SALT_BYTES = 16;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t MIN_PASSWORD_CHARACTERS = 12;
inline constexpr std::size_t MAX_PASSWORD_CHARACTERS = 1024;

/// Throws ValidationError "Use a migration password with at least 12 characters." or "The
/// migration password is unexpectedly long." (counted in characters, not bytes).
void check_migration_password(std::string_view password);

/*
** Encrypts the bundle file to `destination`, which must not exist ("The portable profile
** destination already exists."): fresh salt and nonce, the header, the key derived from
** `password` (the password rule applies), then the ciphertext in blocks of CHUNK_BYTES and the
** tag, written to `<destination>.partial` and renamed onto the destination (mode 0600). Any
** failure removes the partial file. Throws BackupError, ValidationError or std::system_error.
*/
void encrypt_backup_bundle(const std::filesystem::path& bundle,
                           const std::filesystem::path& destination, std::string_view password);

/*
** Exports the live profile: checks the password first, makes a verified, smoke-tested bundle
** "quorvanta-export.zip" of `database` and `receipt_dir` in a private temporary folder
** ("quorvanta-portable-" under `scratch_root`) and encrypts it to `destination`. The temporary
** folder and its plaintext are removed on every exit. Returns the bundle's manifest.
*/
nlohmann::json create_portable_profile(const BundleServices& services,
                                       const std::filesystem::path& database,
                                       const std::filesystem::path& receipt_dir,
                                       const std::filesystem::path& destination,
                                       std::string_view password,
                                       const std::optional<std::filesystem::path>& scratch_root);

/*
** Decrypts the portable file at `source_path` into `destination` (which must not exist),
** failing at the first problem with its sentence: the layout, the header, the sizes and the key
** settings are all checked before any key is derived; the plaintext goes to
** `<destination>.partial` block by block and is renamed onto the destination only once the tag
** authenticated it and its digest matches the header. The bundle is then verified and
** smoke-tested; a failure deletes it. Nothing unauthenticated remains after any failure. Returns
** the verified manifest. Throws BackupError, ValidationError (the password rule) or
** std::system_error.
*/
nlohmann::json decrypt_portable_profile(const BundleServices& services,
                                        const std::filesystem::path& source_path,
                                        const std::filesystem::path& destination,
                                        std::string_view password,
                                        const std::optional<std::filesystem::path>& scratch_root);

/*
** The start-up sweep of what a killed process left of portable work: every file in
** RESTORE_WORK_DIR/portable (exports and uploads never outlive their request) and every
** unauthenticated "*.partial" decryption in the portable inbox. Failures are skipped.
*/
void remove_portable_leftovers(const Config& config);

}  // namespace quorvanta::backup
