#pragma once
/// `app link-duplicate CANONICAL_ID DUPLICATE_ID --reason TEXT`: links two rows a person reviewed
/// as one transaction.

#include "app/commands/command.hpp"

namespace quorvanta::app {

/// Declares the options; the action links the pair, commits and exits 0, or prints "Error: " and
/// the refusal on standard error and exits 1.
CommandAction declare_link_duplicate(CLI::App& command);

}  // namespace quorvanta::app
