/*
 * Maps the command line of the updater onto the update functions and turns their outcome into
 * output and an exit status. Apply, confirm and rollback each return a word that is printed before
 * status 0, while start hands over to `start_with_update` for the server's whole life. Exceptions
 * from any of them end in one handler.
 */
#include "app/update_bootstrap.hpp"

#include <iostream>
#include <string>
#include <string_view>

#include "app/update_start.hpp"
#include "core/config.hpp"
#include "updates/update_apply.hpp"
#include "updates/update_rollback.hpp"

namespace quorvanta::app {

namespace {

constexpr const char* USAGE =
    "usage: quorvanta_updates apply|confirm|rollback|start ROOT DATA\n"
    "  ROOT  the installation folder\n"
    "  DATA  the data folder (FINANCE_DATA_DIR, else ROOT/var)\n";

}  // namespace

int run_update_bootstrap(int argc, char** argv) {
    // The updater's own check by a newer release: it loads and runs here.
    if (argc == 2 && std::string_view(argv[1]) == "--self-check") return 0;
    if (argc != 4) {
        std::cerr << USAGE;
        return BOOTSTRAP_FAILURE_STATUS;
    }
    const std::string_view command = argv[1];
    const std::filesystem::path root = argv[2];
    const std::filesystem::path data = argv[3];
    // Reading the environment belongs inside the try too, so that its failure also becomes a
    // sentence and a status instead of ending the process.
    try {
        const Environment env = process_environment();
        std::string result;
        if (command == "apply") {
            result = updates::apply_pending_update(root, data, env);
        } else if (command == "confirm") {
            result = updates::confirm_applied_update(root, data, env);
        } else if (command == "rollback") {
            result = updates::rollback_unconfirmed_update(root, data, env);
        } else if (command == "start") {
            // No result word is printed here, and the status is the one the start returns. A
            // server that itself exits with 2 therefore looks the same to the caller as a refusal.
            return start_with_update(root, data, env, {}, std::cerr);
        } else {
            std::cerr << USAGE;
            return BOOTSTRAP_FAILURE_STATUS;
        }
        std::cout << result << std::endl;
        return 0;
    } catch (const std::exception& e) {
        // A rollback that throws during start arrives here as well, since `start_with_update` does
        // not catch it.
        std::cerr << e.what() << std::endl;
        return BOOTSTRAP_FAILURE_STATUS;
    }
}

}  // namespace quorvanta::app
