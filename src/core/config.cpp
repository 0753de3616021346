#include "core/config.hpp"

#include <unistd.h>

extern char** environ;

namespace quorvanta {

// Copies the process environment once. Later changes to the environment are not seen.
Environment process_environment() {
    Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
    return env;
}

}  // namespace quorvanta
