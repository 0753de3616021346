#pragma once
/// The command line of `app`: no arguments serves; a command name runs that command after
/// building the application exactly as the server does.

namespace quorvanta::app {

/// Runs the command line and returns the process's exit status.
int run_command_line(int argc, char** argv);

}  // namespace quorvanta::app
