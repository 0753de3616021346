/*
 * Locates Ollama, vets model names and confirms that a model is installed before it is used.
 * require_local_ollama_model ties this together: it resolves the program, runs its list command
 * against the local service, and returns the path it checked. normalize_ollama_model is a separate
 * step that the check does not call. Failures there become sentences for the owner, whereas a
 * failed path conversion quietly gives back the original path.
 */
#include "ai/ollama_local.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <system_error>
#include <vector>

#include "ai/cli_tools.hpp"
#include "ai/receipt_analysis_error.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quorvanta::ai {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> COPIED_VARIABLES = {
    "PATH", "LANG", "LC_ALL", "TZ", "SYSTEMROOT", "WINDIR", "TEMP", "TMP",
};

const fs::path WINDOWS_USERS = "/mnt/c/Users";
const fs::path WINDOWS_INSTALL = "AppData/Local/Programs/Ollama/ollama.exe";

// Windows installations seen from WSL: every user's, in path order, then the USER's own.
std::vector<fs::path> windows_installs() {
    std::vector<fs::path> found;
    // The calls that take this error code report trouble through it, so an unreadable Windows
    // folder ends the listing without an exception.
    std::error_code error;
    if (fs::is_directory(WINDOWS_USERS, error)) {
        for (fs::directory_iterator it(WINDOWS_USERS, error), end; !error && it != end;
             it.increment(error)) {
            const fs::path candidate = it->path() / WINDOWS_INSTALL;
            if (fs::exists(candidate, error)) found.push_back(candidate);
        }
        // A directory is listed in no particular order; sorting makes the same installation win on
        // every start.
        std::sort(found.begin(), found.end(),
                  [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    }
    const char* user = std::getenv("USER");
    // Added without a check and possibly a second time, which does no harm: the resolver tests
    // each candidate and stops at the first that fits.
    found.push_back(WINDOWS_USERS / (user == nullptr ? "" : user) / WINDOWS_INSTALL);
    return found;
}

}  // namespace

std::optional<fs::path> resolve_ollama_binary(std::string_view configured) {
    const std::string name = text::trim(configured);
    if (!name.empty()) {
        if (auto found = find_command(name)) return found;
        // find_command does not expand "~", so a name such as "~/tools/ollama" normally succeeds
        // only here. This second attempt asks for a regular file and not for the execute
        // permission.
        const fs::path expanded = expand_user(name);
        if (names_regular_file(expanded)) return fs::absolute(expanded);
        return std::nullopt;
    }
    std::vector<fs::path> candidates = windows_installs();
    const fs::path home = user_home();
    for (const char* local : {".local/bin/ollama", "bin/ollama"})
        candidates.push_back(home / local);
    candidates.emplace_back("/usr/local/bin/ollama");
    candidates.emplace_back("/usr/bin/ollama");
    // Added last, so a program on the search path is used only when none of the fixed places has
    // one.
    if (auto on_path = find_command("ollama")) candidates.push_back(*on_path);
    for (const fs::path& candidate : candidates) {
        if (names_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string normalize_ollama_model(std::string_view value) {
    std::string model = text::trim(value);
    if (model.empty()) throw ValidationError("Enter the name of an installed Ollama vision model.");
    const Regex pattern{MODEL_PATTERN};
    // The whole name must match, not just a part of it: "model:7b" passes, while "model 7b" fails
    // on the blank.
    if (text::length(model) > MAX_MODEL_NAME_LENGTH || !pattern.fullmatch(model)) {
        throw ValidationError("The Ollama model name contains unsupported characters.");
    }
    // Folding is for the comparison only, so "Model:120B-Cloud" is refused while an accepted name
    // keeps its case. The marks are tied to a separator, so "cloudy:7b" is allowed.
    const std::string folded = text::casefold(model);
    if (folded.find(":cloud") != std::string::npos || folded.find("/cloud") != std::string::npos ||
        folded.ends_with("-cloud")) {
        throw ValidationError("Choose a local Ollama model; cloud models are not allowed.");
    }
    return model;
}

Environment _ollama_environment() {
    Environment env = copied_variables(COPIED_VARIABLES);
    // Set after the copy and not taken from this process, so an OLLAMA_HOST of the owner's cannot
    // send the run to another service.
    env["OLLAMA_HOST"] = std::string(OLLAMA_SERVICE_URL);
    return env;
}

fs::path require_local_ollama_model(std::string_view configured_binary, std::string_view model) {
    const std::optional<fs::path> binary = resolve_ollama_binary(configured_binary);
    if (!binary) throw ReceiptAnalysisError("Ollama is not installed on this computer.");
    const char* unavailable = "The local Ollama service is not available.";
    process::Result listed;
    try {
        listed = process::run(
            tool_command(*binary, {"list"}, _ollama_environment(), OLLAMA_LIST_TIMEOUT));
    } catch (const process::ProcessError&) {
        throw ReceiptAnalysisError(unavailable);
    }
    // A run that was stopped or failed may have printed part of the list, so its output is not
    // used to decide whether a model is missing.
    if (listed.timed_out || listed.output_exceeded || listed.exit_code != 0) {
        throw ReceiptAnalysisError(unavailable);
    }
    std::set<std::string> installed;
    std::vector<std::string> lines = text::split(listed.output, '\n');
    // Starts at 1 because the first line holds the column titles. Empty output leaves the set
    // empty, and the model is then reported as not installed.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> words = text::split_whitespace(lines[i]);
        // The first column is the name with its tag. A row starting "Vision:latest" is stored as
        // "vision:latest", which "VISION:latest" matches but plain "vision" does not.
        if (!words.empty()) installed.insert(text::casefold(words.front()));
    }
    if (!installed.contains(text::casefold(model))) {
        throw ReceiptAnalysisError("Ollama model " + std::string(model) +
                                   " is not installed locally. Quorvanta will not download it "
                                   "automatically.");
    }
    // Callers should run this path, since it is the program whose list was checked.
    return *binary;
}

std::string _windows_path(const fs::path& path) {
    const std::optional<fs::path> wslpath = find_command("wslpath");
    if (!wslpath) return path.string();
    // The converter gets nothing but PATH from this process's environment.
    Environment env = copied_variables(std::array<std::string_view, 1>{"PATH"});
    process::Result converted;
    try {
        converted =
            process::run(tool_command(*wslpath, {"-w", path.string()}, env, WSLPATH_TIMEOUT));
    } catch (const process::ProcessError&) {
        return path.string();
    }
    if (converted.timed_out || converted.output_exceeded || converted.exit_code != 0) {
        return path.string();
    }
    // Trimming takes off the line break that ends the printed path, which would otherwise become
    // part of the file name.
    std::string windows = text::trim(converted.output);
    return windows.empty() ? path.string() : windows;
}

}  // namespace quorvanta::ai
