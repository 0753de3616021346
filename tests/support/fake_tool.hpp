#pragma once
/// Fake command-line tools for tests: a small shell script that records every call (argument
/// vector, working folder, environment, standard input, and the run folder around its HOME with
/// each entry's mode) and then does what the test told it to.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta {

/// One recorded call of a fake tool.
struct ToolCall {
    /// The argument vector, the program as started first.
    std::vector<std::string> argv;
    std::string working_folder;
    /// The environment, without the PWD that the fake's own shell adds.
    std::map<std::string, std::string> environment;
    std::string input;
    /// "mode type path" of every entry of the run folder (the folder above a HOME named "home"),
    /// paths relative to it, sorted; empty without such a HOME.
    std::vector<std::string> run_entries;
    /// A copy of that run folder as it was during the call.
    std::filesystem::path run_copy;
};

class FakeTool {
public:
    /*
    ** Writes the executable script `folder/name`. After recording, it runs `behaviour`, shell
    ** text that may use $call (this call's record folder), $n (0 for the first call) and
    ** $control (a folder for the test's own files, `control()`).
    */
    FakeTool(const std::filesystem::path& folder, std::string_view name,
             std::string_view behaviour);

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& control() const { return control_; }
    /// Every call so far, in order.
    std::vector<ToolCall> calls() const;

private:
    std::filesystem::path path_;
    std::filesystem::path control_;
    std::filesystem::path records_;
};

/// Writes `content` to `path` (made executable when `executable`).
void write_test_file(const std::filesystem::path& path, std::string_view content,
                     bool executable = false);

/// The whole content of `path`, empty when it cannot be read.
std::string read_test_file(const std::filesystem::path& path);

/// True once `pid` is gone or a zombie, waiting up to five seconds.
bool process_has_ended(pid_t pid);

/// The process id written in `file`, waiting up to five seconds for it to appear.
pid_t pid_written_in(const std::filesystem::path& file);

/// A PDF of `pages` empty pages of `width` by `height` points, with a valid cross-reference table.
std::string tiny_pdf(int pages, int width = 612, int height = 792);

}  // namespace quorvanta
