#pragma once
/// The start-up step that carries out a queued profile erasure before anything opens the
/// profile, and leaves the application ready to create a new, empty profile.

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "core/config.hpp"
#include "shell/storage_security.hpp"

namespace quorvanta::app {

/*
** When the erasure request at PROFILE_ERASURE_REQUEST_PATH exists, applies it under a waiting
** maintenance lease "queued profile erasure" (none when MAINTENANCE_LOCK_HELD is on); the
** operating system's Downloads folder is protected as well. After an applied erasure: a new
** session secret signs sessions (a random one for an application built with `overrides`), the
** price-sharing connector comes from the environment alone unless the overrides give it, and
** the request is kept as PROFILE_ERASURE_STARTUP_RESULT. Every failure, the lease's refusal
** included, passes on and stops start-up.
*/
void apply_queued_profile_erasure(Config& config, shell::PrivateStoragePlatform& platform,
                                  const Environment& env,
                                  const std::optional<nlohmann::json>& overrides);

}  // namespace quorvanta::app
