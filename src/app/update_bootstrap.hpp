#pragma once
/// The update bootstrap's command line, `quorvanta_updates`:
///
///   quorvanta_updates apply|confirm|rollback ROOT DATA   the result word on standard output, 0
///   quorvanta_updates start ROOT DATA                    apply, start, probe, confirm or roll
///                                                        back, then serve until the server ends
///
/// A refusal prints its sentence on standard error and exits 2.

namespace quorvanta::app {

inline constexpr int BOOTSTRAP_FAILURE_STATUS = 2;

/// Runs the command line; returns the process's exit status.
int run_update_bootstrap(int argc, char** argv);

}  // namespace quorvanta::app
