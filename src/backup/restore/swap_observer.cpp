#include "backup/restore/swap_observer.hpp"

namespace quorvanta::backup {

// Nothing watches the swap in the program itself. This file must define nothing else: a test
// program's own definition takes its place only while no other symbol pulls it in.
void observe_swap_step(std::string_view) {}

}  // namespace quorvanta::backup
