#pragma once
/// The Claude Code command-line tool used through the owner's Claude subscription: finding the
/// program, the subscription sign-in, the isolated home that a run gets with a copy of that
/// sign-in, the child environment and the argument vector of its print runs.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cli_tools.hpp"
#include "core/config.hpp"
#include "shell/managed_scratch.hpp"

namespace quorvanta::ai {

/// Run-folder prefixes of the Claude runs (their folders hold a copied sign-in).
inline constexpr std::string_view CLAUDE_RECEIPT_PREFIX = "quorvanta-claude-receipt-";
inline constexpr std::string_view CLAUDE_INSIGHT_PREFIX = "quorvanta-claude-insight-";

/*
** The Claude Code program: `configured` (as given) found as a command wins; otherwise only the
** name "claude" is searched further, in the user-local installs under the home folder and then in
** every nvm-installed Node.js version, the last path in text order first.
*/
std::optional<std::filesystem::path> _resolve_claude_binary(std::string_view configured);

/*
** The member `claudeAiOauth` of the owner's Claude sign-in file (nothing else of it is kept).
** Throws ReceiptAnalysisError "Claude subscription login was not found. Run `claude` once and sign
** in with your Claude plan." when the file is missing, unreadable or not JSON, and "Claude is not
** authenticated with a subscription; refusing to use an API-key fallback." unless the member is
** an object with a non-empty `accessToken` and `subscriptionType`.
*/
nlohmann::json _load_subscription_oauth();

/// True when the Claude program is found and a subscription sign-in is present. Runs nothing.
bool claude_subscription_available(std::string_view configured_binary = "claude");

/*
** The whole environment of a Claude child: the locale, TZ, TERM, USER and LOGNAME variables that
** are set, PATH (the program's folder first when given), HOME `home`, CLAUDE_CONFIG_DIR its
** ".claude" folder, DISABLE_AUTOUPDATER "1".
*/
Environment _minimal_environment(const std::filesystem::path& home,
                                 const std::optional<std::filesystem::path>& binary = std::nullopt);

/// An isolated Claude home inside its run folder: `home`, its `work` folder holding the one
/// input file, and `.claude` holding the copied sign-in. All of it goes with the folder.
struct ClaudeHome {
    shell::ScratchDirectory folder;
    std::filesystem::path home;
    std::filesystem::path work;
    std::filesystem::path input;
};

/*
** Makes a run folder with `prefix` holding `home`, `home/work` and `home/.claude` (mode 0700),
** the input file `home/work/<input_name>` with `input_bytes` and `home/.claude/.credentials.json`
** holding only `claudeAiOauth` (both mode 0600). Throws std::system_error.
*/
ClaudeHome make_isolated_claude_home(const RunFolders& folders, std::string_view prefix,
                                     const nlohmann::json& oauth, std::string_view input_name,
                                     std::string_view input_bytes);

/// The settings of one `claude -p` run.
struct ClaudePrint {
    /// The one file the tool may read, in its working folder.
    std::string file_name{};
    int max_turns = 4;
    std::string model{};
    std::string effort{};
    /// The schema that the structured output must follow, as compact JSON.
    std::string json_schema{};
};

/// The read rule of `file_name`: "Read(./" + file_name + ")".
std::string claude_read_rule(std::string_view file_name);

/// The settings document of a run: only the read rule allowed, every other tool denied, no hooks.
std::string claude_settings_document(std::string_view read_rule);

/// The arguments of `claude -p` for `run`: no user settings, MCP servers, browser, sessions or
/// slash commands, only the Read tool for the one file, output as a JSON envelope.
std::vector<std::string> claude_print_arguments(const ClaudePrint& run);

}  // namespace quorvanta::ai
