#pragma once
/// Where the restore swap reports each of its steps once the step is durable on disk. The
/// program's own definition (swap_observer.cpp, alone in its file) does nothing; a test program
/// that needs a real process to die at a named step links a definition of its own in its place,
/// so the shipped program carries no way to stop a swap part way.

#include <string_view>

namespace quorvanta::backup {

/// Called by the swap after each durable step with the step's name, before the swap goes on.
void observe_swap_step(std::string_view step);

}  // namespace quorvanta::backup
