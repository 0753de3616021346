#pragma once
/// The Codex command-line tool used through the owner's ChatGPT sign-in: finding the program,
/// its child environment, the sign-in check, and the argument vector of its exec runs.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cli_tools.hpp"
#include "core/config.hpp"
#include "shell/managed_scratch.hpp"

namespace quorvanta::ai {

/// Run-folder prefixes of the Codex runs.
inline constexpr std::string_view CODEX_STATUS_PREFIX = "quorvanta-codex-status-";
inline constexpr std::string_view CODEX_RECEIPT_PREFIX = "quorvanta-codex-receipt-";
inline constexpr std::string_view CODEX_INSIGHT_PREFIX = "quorvanta-codex-insight-";

/// How long the sign-in status command may take.
inline constexpr std::chrono::seconds CODEX_STATUS_TIMEOUT{10};

/*
** The Codex program: a configured name other than "codex" (blank counts as "codex") is looked up
** as a command and that answer is final; for "codex" the user-local installs (.local/bin,
** .npm-global/bin, .volta/bin, bin under the home folder) are tried first, then the search path.
*/
std::optional<std::filesystem::path> resolve_codex_binary(std::string_view configured = "codex");

/// Where the owner's own Codex sign-in lives: CODEX_HOME (trimmed, "~" expanded) when not
/// blank, else ".codex" in the user's home folder. Never read by this system.
std::filesystem::path codex_home();

/*
** The whole environment of a Codex child: the locale, TZ and TERM variables that are set, PATH
** with the program's folder first, HOME the run's `isolated_home`, CODEX_HOME the owner's Codex
** home, NO_COLOR "1".
*/
Environment codex_environment(const std::filesystem::path& binary,
                              const std::filesystem::path& isolated_home);

/*
** True when `login status` of `binary`, run with an empty isolated home, exits 0 and its output
** names "chatgpt" in any case. A program that cannot be started or outlives 10 s gives false.
** Throws std::system_error when the run folder cannot be made.
*/
bool codex_login_uses_chatgpt(const std::filesystem::path& binary, const RunFolders& folders = {});

/// True when the Codex program is found and signed in with ChatGPT.
bool codex_subscription_available(std::string_view configured_binary = "codex",
                                  const RunFolders& folders = {});

/// A Codex run folder with its two owner-only folders `home` and `work`.
struct CodexRunFolder {
    shell::ScratchDirectory folder;
    std::filesystem::path home;
    std::filesystem::path work{};
};

/// Makes a run folder with `prefix` and its `home` and `work` folders (mode 0700).
CodexRunFolder make_codex_run_folder(const RunFolders& folders, std::string_view prefix);

/// The settings of one `codex exec` run.
struct CodexExec {
    /// The model to use; none leaves the tool's default model.
    std::optional<std::string> model{};
    /// "low" for receipts, "high" for assistant answers.
    std::string reasoning_effort{};
    /// The folder the tool works in (its sandbox root).
    std::filesystem::path work{};
    /// An image handed over with the prompt, when there is one.
    std::optional<std::filesystem::path> image{};
    std::filesystem::path output_schema{};
    std::filesystem::path output_last_message{};
};

/// The arguments of `codex exec` for `run`: locked down (read-only sandbox, no approvals, no web
/// search, no shell, no user configuration or rules), prompt read from standard input.
std::vector<std::string> codex_exec_arguments(const CodexExec& run);

}  // namespace quorvanta::ai
