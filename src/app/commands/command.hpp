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
};

}  // namespace quorvanta::app
