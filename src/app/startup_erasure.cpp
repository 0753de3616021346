/*
 * Carries out a waiting erasure request, then replaces the settings that could carry over from the
 * erased profile. Without a request, or when the apply step yields nothing, the Config stays as it
 * was. The erasure has to come before the secret and connector steps, because these set up the
 * configuration for the new, empty profile.
 */
#include "app/startup_erasure.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "backup/erasure/erasure_apply.hpp"
#include "core/crypto.hpp"
#include "shell/config.hpp"
#include "shell/maintenance_lock.hpp"

namespace quorvanta::app {

namespace fs = std::filesystem;

void apply_queued_profile_erasure(Config& config, shell::PrivateStoragePlatform& platform,
                                  const Environment& env,
                                  const std::optional<nlohmann::json>& overrides) {
    const fs::path request_path = config.path("PROFILE_ERASURE_REQUEST_PATH");
    std::error_code ec;
    // The status is taken without following links, so a dangling symbolic link at the request path
    // still counts as a request.
    if (!fs::exists(fs::symlink_status(request_path, ec))) return;

    // Declared at function scope so that the lease lasts beyond the erasure, until the new
    // settings are in place.
    std::optional<shell::MaintenanceLease> lease;
    if (!config.flag("MAINTENANCE_LOCK_HELD")) {
        lease.emplace(shell::exclusive_maintenance(config.path("MAINTENANCE_LOCK_PATH"),
                                                   "queued profile erasure", true));
    }
    const std::string downloads = config.str("BANK_SYNC_NATIVE_DOWNLOAD_DIR");
    std::vector<fs::path> also_protected;
    if (!downloads.empty()) also_protected.push_back(fs::weakly_canonical(downloads));
    std::optional<nlohmann::json> applied =
        backup::apply_pending_profile_erasure(request_path, also_protected);
    if (!applied) return;

    if (overrides) {
        // This key is put in the configuration alone; the secret file is neither read nor created
        // on this branch.
        config.set("SECRET_KEY", crypto::random_hex(32));
    } else {
        const fs::path secret = config.path("SESSION_SECRET_PATH");
        config.set("SECRET_KEY", derive_signing_secret(env, shell::load_or_create_private_secret(
                                                                platform, secret.parent_path(),
                                                                secret.filename().string())));
    }
    const ConnectorSettings connector = connector_settings_from_environment(env);
    // Overrides win key by key: with only the URL overridden, the token below is still replaced by
    // the environment's.
    if (!overrides || !overrides->contains("CARTWHISTLE_URL")) {
        config.set("CARTWHISTLE_URL", connector.url);
    }
    if (!overrides || !overrides->contains("CARTWHISTLE_TOKEN")) {
        config.set("CARTWHISTLE_TOKEN", connector.token);
    }
    config.set("PROFILE_ERASURE_STARTUP_RESULT", std::move(*applied));
}

}  // namespace quorvanta::app
