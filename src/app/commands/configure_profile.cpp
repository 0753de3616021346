/*
 * Stores the household identity given on the command line in the profile database. The declaration
 * binds each option to one shared struct; the parser fills it later, and the returned action reads
 * it once the application is built. The action then saves, commits and reports, or rolls back and
 * refuses.
 */
#include "app/commands/configure_profile.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "shell/profile/profile.hpp"
#include "shell/profile/profile_security.hpp"
#include "web/app.hpp"

namespace quorvanta::app {

namespace {

struct Options {
    std::string name;
    std::string owner;
    std::vector<std::string> logins;
};

// Saves the household profile from the command line; commits.
int configure_profile(web::App& app, const Options& options) {
    web::AppContext context(app);
    Db& db = context.db();
    try {
        const auto profile = save_household_profile(db, options.name, options.owner,
                                                    normalize_tailscale_users(options.logins));
        db.commit();
        std::cout << "Configured " << profile.household_name << " ("
                  << profile.profile_key.substr(0, 8) << ") with "
                  << profile.allowed_tailscale_users.size() << " stored Tailscale user(s)."
                  << std::endl;
        return 0;
    } catch (const ValidationError& e) {
        // Only a ValidationError is answered here; any other exception passes to run_command_line,
        // which prints it and also returns 1.
        db.rollback();
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace

CommandAction declare_configure_profile(CLI::App& command) {
    // Shared ownership keeps the struct alive after this function returns, since the parser writes
    // to it and the action reads it later.
    auto options = std::make_shared<Options>();
    command.add_option("--name", options->name, "Household/profile name.")->required();
    command.add_option("--owner", options->owner, "Profile owner's display name.")->required();
    command
        .add_option("--allow-tailscale", options->logins,
                    "Tailscale LoginName to authorize; repeat for more than one.")
        ->take_all()
        ->expected(1);
    return [options](web::App& app) { return configure_profile(app, *options); };
}

}  // namespace quorvanta::app
