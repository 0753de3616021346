#include "shell/cli.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

#include "core/errors.hpp"
#include "shell/app_factory.hpp"
#include "shell/profile.hpp"
#include "shell/profile_security.hpp"
#include "shell/server_entry.hpp"

namespace quorvanta::shell {

namespace {

// Saves the household profile from the command line; commits.
int configure_profile(web::App& app, const std::string& name, const std::string& owner,
                      const std::vector<std::string>& logins) {
    web::AppContext context(app);
    Db& db = context.db();
    try {
        const auto profile = save_household_profile(db, name, owner, normalize_tailscale_users(logins));
        db.commit();
        std::cout << "Configured " << profile.household_name << " (" << profile.profile_key.substr(0, 8)
                  << ") with " << profile.allowed_tailscale_users.size()
                  << " stored Tailscale user(s)." << std::endl;
        return 0;
    } catch (const ValidationError& e) {
        db.rollback();
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace

int run_command_line(int argc, char** argv) {
    CLI::App cli{"Quorvanta household finance"};
    cli.require_subcommand(0, 1);

    auto* configure = cli.add_subcommand("configure-profile", "Set the household identity.");
    std::string name, owner;
    std::vector<std::string> logins;
    configure->add_option("--name", name, "Household/profile name.")->required();
    configure->add_option("--owner", owner, "Profile owner's display name.")->required();
    configure->add_option("--allow-tailscale", logins,
                          "Tailscale LoginName to authorize; repeat for more than one.")
        ->take_all()
        ->expected(1);

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return cli.exit(e);
    }

    try {
        const Environment env = process_environment();
        auto app = create_app(std::nullopt, env);
        if (configure->parsed()) return configure_profile(*app, name, owner, logins);
        run(*app, env);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace quorvanta::shell
