#pragma once
/// Updates of the packaged Windows edition: the check of the maker's signed release manifest,
/// the download and staging of the installer it names, and the launcher's hand-over to a staged
/// installer, each verified again from the files on disk right before it starts.

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "updates/packaged/installer_start.hpp"

namespace quorvanta::updates::packaged {

/// JSON state files of this edition are read up to this size.
inline constexpr std::uintmax_t PACKAGED_STATE_LIMIT = 2097152;

/*
** Checks the channel's signed manifest and merges the outcome into status.json: up to date, or
** available with the manifest and signature bytes kept for the download. Throws
** PackagedUpdateError; a refused channel address is not recorded, every later refusal is.
*/
nlohmann::json check_for_update(const Config& config);

/*
** Checks, then downloads the installer the verified manifest names, checks its size and digest,
** and stages it with the manifest and signature, writing pending-installer.json last. Returns
** the merged status (up to date, or staged). One download at a time per process. Throws
** PackagedUpdateError; refusals after the check leave the status file as the check left it.
*/
nlohmann::json download_and_stage_update(const Config& config);

/// The status the settings page shows, as the source edition's, for this edition's channel.
nlohmann::json public_update_status(const Config& config);

/*
** The launcher's hand-over before the server starts: with a staged installer newer than the
** running version, verifies its record, manifest, signature, size and digest from the files on
** disk and starts it through `starter` (status `installing`); returns true when it started. A
** record that is not newer is removed (status up to date). Returns false without a record.
** Throws PackagedUpdateError, leaving the staged files in place.
*/
bool launch_pending_installer(const Config& config, InstallerStarter& starter);

}  // namespace quorvanta::updates::packaged
