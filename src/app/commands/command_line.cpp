#include "app/commands/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_factory.hpp"
#include "app/commands/clean_ledger.hpp"
#include "app/commands/command.hpp"
#include "app/commands/configure_profile.hpp"
#include "app/commands/import_file.hpp"
#include "app/commands/link_duplicate.hpp"
#include "app/self_check.hpp"
#include "app/server_entry.hpp"
#include "core/errors.hpp"

namespace quorvanta::app {

namespace {

// Every command, by name; the usage text lists them in this order. Without a command, `app`
// serves (the server entry).
constexpr std::array<Command, 4> COMMANDS = {{
    {"clean-ledger", "Link duplicates and categorise imports.", declare_clean_ledger},
    {"configure-profile", "Set the household identity.", declare_configure_profile},
    // The import takes no maintenance lease, so a page import may hold the profile's write lock
    // past the busy time-out, at start-up (which writes too) or during the import.
    {"import-file", "Import one bank export file.", declare_import_file,
     "Error: Another import is running on this profile. Try again when it has finished."},
    {"link-duplicate", "Link two rows reviewed as one transaction.", declare_link_duplicate},
}};
static_assert(std::is_sorted(COMMANDS.begin(), COMMANDS.end(),
                             [](const Command& a, const Command& b) { return a.name < b.name; }),
              "keep the command table sorted by name");

/*
** Asking for help is no error: the usage goes to standard output and the status is 0. Anything
** else the parser refuses (an unknown option or command, a missing required value, a value of the
** wrong kind, a folder where a file belongs) prints the parser's sentence and the usage of the
** command being read on standard error.
*/
int exit_for_parse_error(const CLI::App& cli, const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
        return cli.exit(error);
    }
    const CLI::App* command = &cli;
    for (const CLI::App* parsed : cli.get_subcommands()) command = parsed;
    // A command's usage names the program before the command, as its --help does.
    std::cerr << error.what() << "\n\n" << command->help(command == &cli ? "" : cli.get_name());
    return USAGE_ERROR_STATUS;
}

}  // namespace

int run_command_line(int argc, char** argv) {
    // The updater's checks of a release tree run before anything of the application is built:
    // they must never touch a profile.
    if (argc == 2 && std::string_view(argv[1]) == "--self-check") {
        return self_check(program_folder(), std::cerr);
    }
    if (argc == 2 && std::string_view(argv[1]) == "--check-dependencies") {
        return check_dependencies(program_folder(), std::cerr);
    }
    CLI::App cli{"Quorvanta household finance"};
    cli.require_subcommand(0, 1);
    struct Declared {
        const Command& command;
        const CLI::App* subcommand;
        CommandAction action;
    };
    std::vector<Declared> declared;
    for (const Command& command : COMMANDS) {
        CLI::App* subcommand =
            cli.add_subcommand(std::string(command.name), std::string(command.summary));
        declared.push_back({command, subcommand, command.declare(*subcommand)});
    }

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return exit_for_parse_error(cli, e);
    }

    try {
        const Environment env = process_environment();
        auto app = create_app(std::nullopt, env);
        for (const auto& each : declared) {
            if (each.subcommand->parsed()) return each.action(*app);
        }
        run(*app, env);
        return 0;
    } catch (const DbError& e) {
        for (const auto& each : declared) {
            if (each.subcommand->parsed() && e.is_busy() && !each.command.busy_sentence.empty()) {
                std::cerr << each.command.busy_sentence << std::endl;
                return 1;
            }
        }
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace quorvanta::app
