// The real `app`, with one difference compiled in: its restore swap ends the process with
// SIGKILL at the step named by QUORVANTA_KILL_AT_SWAP_STEP, as a crash or a power cut would at
// that moment. Nothing else changes: the same command line, environment, start-up and server.
// A test queues a restore, starts this program on the data folder and, once it has died, starts
// the real `app` there to see what the recovery makes of the swap it interrupted.

#include <signal.h>

#include <cstdlib>
#include <string_view>

#include "app/commands/command_line.hpp"
#include "backup/restore/swap_observer.hpp"

namespace quorvanta::backup {

// Takes the place of the program's own observer, which does nothing.
void observe_swap_step(std::string_view step) {
    const char* stop_at = std::getenv("QUORVANTA_KILL_AT_SWAP_STEP");
    if (stop_at != nullptr && step == stop_at) ::raise(SIGKILL);
}

}  // namespace quorvanta::backup

int main(int argc, char** argv) { return quorvanta::app::run_command_line(argc, argv); }
