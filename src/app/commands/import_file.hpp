#pragma once
/// `app import-file PATH [--dry-run] [--institution KEY] [--account NAME]`: imports one bank
/// export file.

#include "app/commands/command.hpp"

namespace quorvanta::app {

/*
** Declares the options; the action parses the file and prints the parse summary and at most ten
** warnings, then (unless a dry run) imports the rows, pairs transfers, commits once and prints the
** counters. A refusal prints "Error: " and the sentence on standard error and exits 1.
*/
CommandAction declare_import_file(CLI::App& command);

}  // namespace quorvanta::app
