#pragma once
/// The restore smoke test: a throwaway instance of the application started on an extracted copy
/// of a bundle, in this process, sharing nothing with the live instance, and asked for its health,
/// its dashboard and its accounts page in process.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "web/app.hpp"

namespace quorvanta::shell {
class PrivateStoragePlatform;
}

namespace quorvanta::backup {

/// Builds an application instance from an override record of configuration keys, running its
/// whole start-up (the composition root supplies it).
using InstanceFactory = std::function<std::unique_ptr<web::App>(const nlohmann::json& overrides)>;

/// What bundle creation and the smoke test need from the application around them.
struct BundleServices {
    std::shared_ptr<shell::PrivateStoragePlatform> platform;
    InstanceFactory boot_instance;
};

/// The smoke-test instance's session-signing key: a fixed throwaway value of this tool, unrelated
/// to any profile's secret; the instance answers only in-process requests.
inline constexpr std::string_view RESTORE_DRILL_SIGNING_KEY =
    "quorvanta-restore-drill-throwaway-signing-key-v1";

/// The configuration overrides that point every location of an instance into `folder` and open
/// its database, which came from outside, in SQLite's defensive mode.
nlohmann::json restore_drill_overrides(const std::filesystem::path& folder);

/*
** Verifies the bundle, extracts it into a private temporary folder ("quorvanta-restore-drill-"),
** starts an instance on it with restore_drill_overrides (its schema migration included) and
** requests /health, / and /accounts. Returns {status "ok", files, created_at}. The folder is
** removed on every exit. Throws BackupError "Restored application health check failed" or
** "Restored application did not render its dashboard and account controls", a verifier or
** extraction sentence, or the failure that stopped the instance's start-up.
*/
nlohmann::json restore_smoke_test(const BundleServices& services,
                                  const std::filesystem::path& bundle,
                                  const std::optional<std::filesystem::path>& scratch_root);

/// The smoke test of a bundle already verified, with its manifest.
nlohmann::json restore_smoke_test_verified(
    const BundleServices& services, const std::filesystem::path& bundle,
    const nlohmann::json& manifest, const std::optional<std::filesystem::path>& scratch_root);

}  // namespace quorvanta::backup
