#pragma once
/// `app configure-profile --name NAME --owner OWNER [--allow-tailscale LOGIN]...`: sets the
/// household identity.

#include "app/commands/command.hpp"

namespace quorvanta::app {

/// Declares the options; the action saves the household profile, commits and exits 0, or prints
/// "Error: " and the refusal on standard error and exits 1.
CommandAction declare_configure_profile(CLI::App& command);

}  // namespace quorvanta::app
