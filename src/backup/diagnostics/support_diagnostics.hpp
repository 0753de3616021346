#pragma once
/// The support diagnostics document: the installation's health and configuration as yes/no
/// facts, counts and short fixed texts, with no amounts, names, paths, identities or
/// credentials. Built on request; never sent anywhere by the system.

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/db.hpp"

namespace quorvanta::shell {
class AIWorkSlot;
}

namespace quorvanta::backup {

inline constexpr std::string_view SUPPORT_DIAGNOSTICS_FORMAT = "quorvanta-support-diagnostics";

/*
** The document: format and version, the time, the privacy statement, the runtime, the two
** SQLite checks and the migration count on `db`, the ownership and storage facts, and the
** optional capabilities (the receipt readers' readiness runs in the AI work `slot` and reads as
** not available while another job holds it). Reads only; never throws over the contents of
** the backup and restore status files.
*/
nlohmann::json build_support_diagnostics(Db& db, const Config& config, shell::AIWorkSlot* slot);

}  // namespace quorvanta::backup
