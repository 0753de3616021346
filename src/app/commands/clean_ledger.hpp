#pragma once
/// `app clean-ledger [--dry-run]`: links confident duplicates and categorises the remaining
/// imported rows from curated history.

#include "app/commands/command.hpp"

namespace quorvanta::app {

/*
** Declares the options; the action runs both steps in one transaction that a dry run rolls back,
** prints the links it made (or would make) and the categorisation counts, and exits 0.
*/
CommandAction declare_clean_ledger(CLI::App& command);

}  // namespace quorvanta::app
