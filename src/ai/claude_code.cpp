/*
 * Prepares everything a `claude` run needs without starting one: it locates the program, reads the
 * subscription sign-in, and builds the private home, the environment and the arguments. The object
 * returned by _load_subscription_oauth is what make_isolated_claude_home writes into the new home,
 * and the path of that home is what _minimal_environment needs so that the child finds the copy.
 * No state is kept between calls. A missing sign-in is reported by exception, which
 * claude_subscription_available turns into false.
 */
#include "ai/claude_code.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ai/model_output.hpp"
#include "ai/receipt_analysis_error.hpp"

namespace quorvanta::ai {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> USER_LOCAL_INSTALLS = {
    ".local/bin/claude", ".claude/local/claude", ".npm-global/bin/claude",
    ".volta/bin/claude", "bin/claude",
};

// HOME is not listed because a child gets the isolated one, and no API-key variable is listed
// either.
constexpr std::array<std::string_view, 10> COPIED_VARIABLES = {
    "PATH",        "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE",
    "LC_MESSAGES", "TZ",   "TERM",     "USER",   "LOGNAME",
};

// Read is absent because the run depends on it; it is narrowed by the allow rule instead.
constexpr std::array<std::string_view, 10> DENIED_TOOLS = {
    "Bash",     "Edit",      "Write", "Glob",  "Grep",
    "WebFetch", "WebSearch", "Task",  "Agent", "NotebookEdit",
};

// The sign-in file is small; anything far larger is not one.
constexpr std::size_t SIGN_IN_FILE_LIMIT = 1024 * 1024;

constexpr const char* SIGN_IN_MISSING =
    "Claude subscription login was not found. Run `claude` once and sign in with your Claude plan.";
constexpr const char* NOT_A_SUBSCRIPTION =
    "Claude is not authenticated with a subscription; refusing to use an API-key fallback.";

// Tests for a usable value, not mere existence: null, "", [], {}, false and 0 all count as absent,
// so a sign-in with an empty token is refused.
bool present(const nlohmann::json& object, const char* member) {
    const auto it = object.find(member);
    if (it == object.end() || it->is_null()) return false;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    if (it->is_array() || it->is_object()) return !it->empty();
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
    return it->get<double>() != 0.0;
}

// Every claude program under nvm's Node.js versions, the last path in text order first.
std::vector<fs::path> nvm_installs(const fs::path& home) {
    const fs::path versions = home / ".nvm/versions/node";
    std::error_code error;
    if (!fs::is_directory(versions, error)) return {};
    std::vector<std::string> found;
    // The error-code overloads keep an unreadable folder from throwing; an error ends the scan and
    // what was found so far is still returned.
    for (fs::directory_iterator it(versions, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path candidate = it->path() / "bin/claude";
        if (fs::exists(candidate, error)) found.push_back(candidate.string());
    }
    // This is text order, not version order: a path with v9.1.0 comes ahead of one with v22.1.0.
    std::sort(found.begin(), found.end(), std::greater<>());
    return {found.begin(), found.end()};
}

}  // namespace

std::optional<fs::path> _resolve_claude_binary(std::string_view configured) {
    if (auto found = find_command(configured)) return found;
    // Any other configured name or path that is not found stays unresolved, so a different install
    // is never run in its place.
    if (configured != "claude") return std::nullopt;
    const fs::path home = user_home();
    std::vector<fs::path> candidates;
    for (std::string_view install : USER_LOCAL_INSTALLS) {
        candidates.push_back(home / std::string(install));
    }
    for (fs::path& install : nvm_installs(home)) candidates.push_back(std::move(install));
    for (const fs::path& candidate : candidates) {
        // The nvm candidates were only checked for existence, so this test decides for both
        // groups. The first match wins, which makes the order of `candidates` the order of
        // preference.
        if (names_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

nlohmann::json _load_subscription_oauth() {
    const fs::path file = user_home() / ".claude" / ".credentials.json";
    const std::optional<std::string> bytes =
        read_file_bytes(file, SIGN_IN_FILE_LIMIT, /*follow_link=*/true);
    if (!bytes) throw ReceiptAnalysisError(SIGN_IN_MISSING);
    std::optional<nlohmann::json> document = parse_tool_json(*bytes);
    if (!document) throw ReceiptAnalysisError(SIGN_IN_MISSING);
    if (!document->is_object()) throw ReceiptAnalysisError(NOT_A_SUBSCRIPTION);
    const auto it = document->find("claudeAiOauth");
    if (it == document->end() || !it->is_object() || !present(*it, "accessToken") ||
        !present(*it, "subscriptionType")) {
        throw ReceiptAnalysisError(NOT_A_SUBSCRIPTION);
    }
    // Moves the one member out of the local document; the rest of the file's content is dropped
    // with it.
    return std::move(*it);
}

bool claude_subscription_available(std::string_view configured_binary) {
    if (!_resolve_claude_binary(configured_binary)) return false;
    // The sign-in is loaded only for its checks and discarded. Exceptions of other types pass
    // through to the caller.
    try {
        (void)_load_subscription_oauth();
        return true;
    } catch (const ReceiptAnalysisError&) {
        return false;
    }
}

Environment _minimal_environment(const fs::path& home, const std::optional<fs::path>& binary) {
    Environment env = copied_variables(COPIED_VARIABLES);
    // Replaces the copied PATH with the child's own search path. An empty one is removed, since an
    // empty PATH entry can be taken to mean the current folder.
    env["PATH"] = child_search_path(binary);
    if (env["PATH"].empty()) env.erase("PATH");
    env["HOME"] = home.string();
    env["CLAUDE_CONFIG_DIR"] = (home / ".claude").string();
    env["DISABLE_AUTOUPDATER"] = "1";
    return env;
}

ClaudeHome make_isolated_claude_home(const RunFolders& folders, std::string_view prefix,
                                     const nlohmann::json& oauth, std::string_view input_name,
                                     std::string_view input_bytes) {
    // `run` owns the folder from the first step, so if a later step throws, the folder object is
    // destroyed along with whatever was already written.
    ClaudeHome run{make_run_folder(folders, prefix), {}, {}, {}};
    run.home = run.folder.path() / "home";
    run.work = run.home / "work";
    const fs::path config = run.home / ".claude";
    // `home` must come first, as the other two folders lie inside it, and all three must exist
    // before the files are written.
    make_private_folder(run.home);
    make_private_folder(run.work);
    make_private_folder(config);
    run.input = run.work / std::string(input_name);
    write_private_file(run.input, input_bytes);
    // Wraps the object under its member name again, giving the copy the same shape that
    // _load_subscription_oauth expects of the original.
    write_private_file(config / ".credentials.json",
                       nlohmann::json{{"claudeAiOauth", oauth}}.dump());
    return run;
}

// "scan.png" gives "Read(./scan.png)". The path is relative, so the rule matches only when the
// child runs in the folder holding the file.
std::string claude_read_rule(std::string_view file_name) {
    return "Read(./" + std::string(file_name) + ")";
}

std::string claude_settings_document(std::string_view read_rule) {
    // The ordered type writes members in the order they are added here, where plain `json` would
    // sort them by name.
    nlohmann::ordered_json permissions;
    permissions["defaultMode"] = "dontAsk";
    permissions["allow"] = nlohmann::ordered_json::array({std::string(read_rule)});
    permissions["deny"] = nlohmann::ordered_json::array();
    for (std::string_view tool : DENIED_TOOLS) permissions["deny"].push_back(std::string(tool));
    nlohmann::ordered_json settings;
    settings["permissions"] = std::move(permissions);
    settings["disableAllHooks"] = true;
    return settings.dump();
}

std::vector<std::string> claude_print_arguments(const ClaudePrint& run) {
    // One string serves both the settings document and --allowedTools, so the two cannot name
    // different files. In the list below an option's value is the element right after it, so such
    // pairs must be added, moved or removed together.
    const std::string rule = claude_read_rule(run.file_name);
    return {
        "-p",
        "--safe-mode",
        "--setting-sources",
        "",
        "--settings",
        claude_settings_document(rule),
        "--strict-mcp-config",
        "--tools",
        "Read",
        "--allowedTools",
        rule,
        "--permission-mode",
        "dontAsk",
        "--no-chrome",
        "--no-session-persistence",
        "--disable-slash-commands",
        "--max-turns",
        std::to_string(run.max_turns),
        "--model",
        run.model,
        "--effort",
        run.effort,
        "--output-format",
        "json",
        "--json-schema",
        run.json_schema,
    };
}

}  // namespace quorvanta::ai
