#pragma once
/// What every command of `app` is: a name and summary for the usage text, and a declaration of its
/// options that hands back what the command does once the application is built.

#include <functional>
#include <string_view>

namespace CLI {
class App;
}

namespace quorvanta::web {
class App;
}

namespace quorvanta::app {

/// Runs a parsed command on the built application and returns the process's exit status.
using CommandAction = std::function<int(web::App& app)>;

/// One command: `declare` adds its options to its subcommand and returns the action, which reads
/// the values the parser stored.
struct Command {
    std::string_view name;
    std::string_view summary;
    CommandAction (*declare)(CLI::App& command);
    /// Printed instead of the database's own text when another writer holds the profile past the
    /// busy time-out; empty for the database's text.
    std::string_view busy_sentence = {};
};

}  // namespace quorvanta::app
