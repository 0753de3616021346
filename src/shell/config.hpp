#pragma once
/// Reading the configuration: every key's value from the environment, the default locations of
/// the host platform, the connector file, test overrides and the session secret.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace quorvanta {

/// The keys that the environment fills, in the order they are set.
inline constexpr std::array<std::string_view, 76> CONFIGURATION_KEYS = {
    "APPLICATION_VERSION",
    "DATA_DIR",
    "LOG_DIR",
    "SECRET_KEY",
    "SESSION_SECRET_PATH",
    "DATABASE",
    "PROFILE_NAME",
    "RECEIPT_DIR",
    "CODEX_BINARY",
    "CLAUDE_BINARY",
    "CLAUDE_MODEL",
    "CLAUDE_TIMEOUT_SECONDS",
    "RECEIPT_TIMEOUT_SECONDS",
    "INSIGHT_CLAUDE_MODEL",
    "INSIGHT_TIMEOUT_SECONDS",
    "OLLAMA_BINARY",
    "OLLAMA_TIMEOUT_SECONDS",
    "CARTWHISTLE_URL",
    "CARTWHISTLE_TOKEN",
    "CARTWHISTLE_CONFIG_PATH",
    "CARTWHISTLE_SYNC_INTERVAL_SECONDS",
    "CARTWHISTLE_SYNC_INITIAL_DELAY_SECONDS",
    "BANK_SYNC_PROFILE_DIR",
    "BANK_SYNC_DOWNLOAD_DIR",
    "BANK_SYNC_TIMEOUT_SECONDS",
    "BANK_SYNC_NATIVE_BROWSER_EXECUTABLE",
    "BANK_SYNC_NATIVE_BROWSER_NAME",
    "BANK_SYNC_NATIVE_DOWNLOAD_DIR",
    "SIMPLEFIN_CREDENTIAL_KEY_PATH",
    "SIMPLEFIN_SYNC_INTERVAL_HOURS",
    "SIMPLEFIN_INITIAL_LOOKBACK_DAYS",
    "SIMPLEFIN_TIMEOUT_SECONDS",
    "BACKUP_STATUS_PATH",
    "BACKUP_LOG_PATH",
    "BACKUP_VERIFIED_LOCAL_DIR",
    "BACKUP_PENDING_DIR",
    "BACKUP_RESTORE_INBOX_DIR",
    "BACKUP_REMOTE_VERIFICATION_DIR",
    "RESTORE_REQUEST_PATH",
    "RESTORE_STATUS_PATH",
    "RESTORE_SAFETY_DIR",
    "RESTORE_WORK_DIR",
    "RESTORE_QUEUED_DIR",
    "PORTABLE_IMPORT_DIR",
    "BACKUP_STALE_HOURS",
    "BACKUP_STATUS_DEFAULT_ENABLED",
    "MAX_CONTENT_LENGTH",
    "PORTABLE_PROFILE_MAX_BYTES",
    "SESSION_COOKIE_HTTPONLY",
    "SESSION_COOKIE_NAME",
    "SESSION_COOKIE_SAMESITE",
    "SESSION_COOKIE_SECURE",
    "TRUSTED_HOSTS",
    "TAILSCALE_SERVE_ENABLED",
    "TAILSCALE_TRUSTED_PROXY_IP",
    "TAILSCALE_ALLOWED_USERS",
    "STARTUP_CHECKOUT_ID",
    "UPDATE_CHECK_ENABLED",
    "PACKAGED_INSTALL",
    "PACKAGED_UPDATE_MANIFEST_URL",
    "PACKAGED_INSTALLER_MAX_DOWNLOAD_BYTES",
    "UPDATE_REPOSITORY",
    "UPDATE_GITHUB_TOKEN",
    "UPDATE_GITHUB_TOKEN_FILE",
    "UPDATE_GITHUB_API_VERSION",
    "UPDATE_REQUIRE_IMMUTABLE",
    "UPDATE_DIR",
    "MAINTENANCE_LOCK_PATH",
    "PROFILE_ERASURE_REQUEST_PATH",
    "MANAGED_SCRATCH_DIR",
    "UPDATE_PUBLIC_KEY_PATH",
    "UPDATE_TIMEOUT_SECONDS",
    "UPDATE_CHECK_INTERVAL_HOURS",
    "UPDATE_INITIAL_DELAY_SECONDS",
    "UPDATE_MAX_DOWNLOAD_BYTES",
    "UPDATE_MAX_UNPACKED_BYTES",
};

/// Where the package maker publishes the packaged edition's newest release record.
inline constexpr std::string_view DEFAULT_PACKAGED_UPDATE_MANIFEST_URL =
    "https://quorvanta.app/quorvanta/releases/latest.json";

/// Host facts that the default locations depend on. Tests select the Windows branch and point
/// the probes at fixtures; a normal start takes `current_platform()`.
struct HostPlatform {
    bool windows = false;                                   ///< native Windows, not Linux or WSL
    std::filesystem::path wsl_drive = "/mnt/c";             ///< the Windows drive as WSL mounts it
    std::filesystem::path route_table = "/proc/net/route";  ///< the kernel's IPv4 routes
};

/// The platform this build runs on.
HostPlatform current_platform();

/// True for "1", "on", "yes" or "true" after trimming and case folding.
bool is_switch_on(std::string_view value);

/// The user's home folder: USERPROFILE on Windows, else HOME, else the account database.
std::filesystem::path home_folder(const Environment& env, const HostPlatform& platform);

/// A leading "~" (alone or before a separator) replaced by the home folder; else as given.
std::filesystem::path expand_user(const std::string& value, const Environment& env,
                                  const HostPlatform& platform);

/// The data folder: FINANCE_DATA_DIR with "~" expanded, by default `var` under the project root.
std::filesystem::path resolve_data_dir(const Environment& env,
                                       const std::filesystem::path& project_root,
                                       const HostPlatform& platform = current_platform());

/// The price-sharing connector's address and token, and the connector file they came from.
struct ConnectorSettings {
    std::string url, token;
    std::optional<std::filesystem::path> file_read;  ///< set when the connector file was read
};

/// The connector values from the environment alone (no file is consulted).
ConnectorSettings connector_settings_from_environment(const Environment& env);

/// The connector values from the environment, completed from the connector file when needed;
/// the caller makes a file that was read owner-only.
ConnectorSettings read_connector_settings(const Environment& env,
                                          const std::filesystem::path& data_dir);

/// The default IPv4 gateway from the kernel's route table, or "" when it cannot be told.
std::string default_ipv4_gateway(const std::filesystem::path& route_file = "/proc/net/route");

/// The Firefox program to offer for native-browser downloads.
std::string default_native_browser_executable(const Environment& env, const HostPlatform& platform);

/// The owner's own Downloads folder.
std::string default_native_download_dir(const Environment& env, const HostPlatform& platform);

/// Every environment-derived configuration key except SECRET_KEY.
Config load_configuration(const Environment& env, const std::filesystem::path& project_root,
                          const ConnectorSettings& connector,
                          const HostPlatform& platform = current_platform());

/// Replaces keys with the caller's and derives the dependent locations again.
void apply_overrides(Config& config, const nlohmann::json& overrides);

/// The session-signing secret, binding sessions to the deployment and to this profile.
std::string derive_signing_secret(const Environment& env, const std::string& profile_secret);

}  // namespace quorvanta
