/*
 * Finds the Codex program, checks that it is signed in through ChatGPT, and prepares its exec
 * runs. The availability check resolves the program and then runs its status command in a
 * short-lived folder; an exec run takes its folders from make_codex_run_folder and its arguments
 * from codex_exec_arguments. Children get a fresh HOME but the owner's real CODEX_HOME, so they
 * can use the sign-in without seeing the rest of the home folder through HOME.
 */
#include "ai/codex_subscription.hpp"

#include <array>
#include <cstdlib>

#include "core/process.hpp"
#include "core/text.hpp"

namespace quorvanta::ai {

namespace fs = std::filesystem;

namespace {

// Paths relative to the home folder, in the order they are tried; the first executable one wins.
constexpr std::array<std::string_view, 4> USER_LOCAL_INSTALLS = {
    ".local/bin/codex",
    ".npm-global/bin/codex",
    ".volta/bin/codex",
    "bin/codex",
};

// Variables passed on from this process. PATH is replaced afterwards by codex_environment, which
// also sets HOME and CODEX_HOME itself, so they are not listed.
constexpr std::array<std::string_view, 8> COPIED_VARIABLES = {
    "PATH", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ", "TERM",
};

// Every feature that could reach past the prompt and the one image: shells, image viewing of
// other files, apps, plugins, browsers, sub-agents and image making.
constexpr std::array<std::string_view, 9> DISABLED_FEATURES = {
    "shell_tool",   "unified_exec", "view_image",       "apps", "plugins", "browser_use",
    "computer_use", "multi_agent",  "image_generation",
};

}  // namespace

std::optional<fs::path> resolve_codex_binary(std::string_view configured) {
    std::string name = text::trim(configured);
    if (name.empty()) name = "codex";
    // A custom name gets no fallback: if it is not found, the result is none, not some other
    // installed Codex.
    if (name != "codex") return find_command(name);
    const fs::path home = user_home();
    for (std::string_view install : USER_LOCAL_INSTALLS) {
        const fs::path candidate = home / std::string(install);
        if (names_executable_file(candidate)) return candidate;
    }
    return find_command(name);
}

fs::path codex_home() {
    const char* value = std::getenv("CODEX_HOME");
    // A null pointer must not reach the trim, and a value of blanks ends up the same as an unset
    // one.
    const std::string configured = value == nullptr ? std::string() : text::trim(value);
    if (!configured.empty()) return expand_user(configured);
    return user_home() / ".codex";
}

Environment codex_environment(const fs::path& binary, const fs::path& isolated_home) {
    Environment env = copied_variables(COPIED_VARIABLES);
    // The assignments come after the copy so that they replace copied values. codex_home reads
    // this process's own environment, so the isolated HOME set here does not affect it.
    env["PATH"] = child_search_path(binary);
    env["HOME"] = isolated_home.string();
    env["CODEX_HOME"] = codex_home().string();
    env["NO_COLOR"] = "1";
    return env;
}

bool codex_login_uses_chatgpt(const fs::path& binary, const RunFolders& folders) {
    // This lease must outlive the process below, since its end removes the folder that serves as
    // the child's HOME. It is made outside the try block, so a failure here reaches the caller and
    // is not taken for "not signed in".
    const shell::ScratchDirectory run = make_run_folder(folders, CODEX_STATUS_PREFIX);
    const fs::path home = run.path() / "home";
    make_private_folder(home);
    process::Result result;
    try {
        result = process::run(tool_command(binary, {"login", "status"},
                                           codex_environment(binary, home), CODEX_STATUS_TIMEOUT));
    } catch (const process::ProcessError&) {
        return false;
    }
    if (result.timed_out || result.output_exceeded || result.exit_code != 0) return false;
    // Both streams are searched, so it does not matter which one the tool writes to. The line
    // break keeps the end of one and the start of the other from forming the word together.
    return text::lower(result.output + "\n" + result.errors).find("chatgpt") != std::string::npos;
}

bool codex_subscription_available(std::string_view configured_binary, const RunFolders& folders) {
    const std::optional<fs::path> binary = resolve_codex_binary(configured_binary);
    // Without a program the right side is not evaluated, so no folder is made and no process
    // started.
    return binary && codex_login_uses_chatgpt(*binary, folders);
}

CodexRunFolder make_codex_run_folder(const RunFolders& folders, std::string_view prefix) {
    // The lease moves into the result, so `home` and `work` exist only as long as the returned
    // object holds it.
    CodexRunFolder run{make_run_folder(folders, prefix), {}, {}};
    run.home = run.folder.path() / "home";
    run.work = run.folder.path() / "work";
    make_private_folder(run.home);
    make_private_folder(run.work);
    return run;
}

std::vector<std::string> codex_exec_arguments(const CodexExec& run) {
    std::vector<std::string> args{"exec"};
    if (run.model) args.insert(args.end(), {"--model", *run.model});
    // Each --config value is read as TOML, so strings carry their own quotes: an effort of "low"
    // becomes model_reasoning_effort="low". The effort is inserted without escaping and must be a
    // plain word.
    args.insert(args.end(), {
                                "--cd",
                                run.work.string(),
                                "--skip-git-repo-check",
                                "--ephemeral",
                                "--ignore-user-config",
                                "--ignore-rules",
                                "--sandbox",
                                "read-only",
                                "--config",
                                "approval_policy=\"never\"",
                                "--config",
                                "web_search=\"disabled\"",
                                "--config",
                                "model_reasoning_effort=\"" + run.reasoning_effort + "\"",
                                "--config",
                                "shell_environment_policy.inherit=\"none\"",
                            });
    // Each feature needs its own --disable, so the nine names add eighteen arguments.
    for (std::string_view feature : DISABLED_FEATURES) {
        args.insert(args.end(), {"--disable", std::string(feature)});
    }
    if (run.image) args.insert(args.end(), {"--image", run.image->string()});
    args.insert(args.end(), {"--output-schema", run.output_schema.string(), "--output-last-message",
                             run.output_last_message.string(), "--color", "never", "-"});
    return args;
}

}  // namespace quorvanta::ai
