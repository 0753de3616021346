#pragma once
/// The command line of `app`: no arguments serves; a command name runs that command after
/// building the application exactly as the server does.

namespace quorvanta::app {

/// The status of a command line the parser refuses, as command-line tools conventionally use it.
inline constexpr int USAGE_ERROR_STATUS = 2;

/*
** Runs the command line and returns the process's exit status: the command's own, 0 after
** `--help`, USAGE_ERROR_STATUS (with the refusal and the command's usage on standard error) for a
** command line the parser refuses, and 1 when start-up or serving fails.
*/
int run_command_line(int argc, char** argv);

}  // namespace quorvanta::app
