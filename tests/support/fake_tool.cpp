/*
 * Creates shell scripts that stand in for command-line tools and reads back what they were given.
 * Each run of a script saves its arguments, folder, environment and input in the next numbered
 * folder, then carries out the behaviour text of the test; calls() turns those folders into
 * ToolCall values. The other helpers read and write test files, poll for processes and build a
 * minimal PDF.
 */
#include "support/fake_tool.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// Only absolute programs and shell built-ins, so the record does not depend on the PATH that
// the fake is given.
constexpr std::string_view RECORDER = R"(#!/bin/sh
records='@RECORDS@'
control='@CONTROL@'
n=0
while [ -e "$records/$n" ]; do n=$((n + 1)); done
call="$records/$n"
/bin/mkdir -p "$call"
printf '%s\0' "$0" "$@" > "$call/argv"
pwd -P > "$call/cwd"
/usr/bin/env -0 > "$call/env"
/bin/cat > "$call/input"
if [ -n "$HOME" ] && [ "${HOME##*/}" = home ] && [ -d "$HOME" ]; then
    run=${HOME%/home}
    /usr/bin/find "$run" -mindepth 1 -printf '%m %y %P\n' | /usr/bin/sort > "$call/entries"
    /bin/cp -a "$run" "$call/run"
fi
)";

// Pieces that each end with `separator` (a last piece without one is kept too).
std::vector<std::string> split_on(const std::string& text, char separator) {
    // Empty pieces between separators are kept: "a,,b," split on a comma gives "a", "" and "b",
    // with no fourth piece after the last comma.
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == separator) {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        // Continues after the inserted text, so a replacement that contains the pattern is not
        // expanded again.
        at += to.size();
    }
}

}  // namespace

void write_test_file(const fs::path& path, std::string_view content, bool executable) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed when the statement ends. A script must not still be open for
    // writing when it is run, or Linux refuses to execute it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (executable) fs::permissions(path, fs::perms(0755));
}

std::string read_test_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    // A file that does not exist gives an empty string, which calls() relies on for records that
    // were not written.
    all << in.rdbuf();
    return all.str();
}

FakeTool::FakeTool(const fs::path& folder, std::string_view name, std::string_view behaviour)
    : path_(folder / name),
      control_(folder / (std::string(name) + ".control")),
      records_(folder / (std::string(name) + ".calls")) {
    fs::create_directories(control_);
    fs::create_directories(records_);
    std::string script(RECORDER);
    replace_all(script, "@RECORDS@", records_.string());
    replace_all(script, "@CONTROL@", control_.string());
    // The behaviour runs in the same shell after the recording, so it can use $call and $control,
    // but standard input has already been read to its end. Its last command decides the exit
    // status.
    script += behaviour;
    script += "\n";
    write_test_file(path_, script, /*executable=*/true);
}

std::vector<ToolCall> FakeTool::calls() const {
    std::vector<ToolCall> calls;
    // The recorder numbers runs from 0 without gaps, so the first missing number ends the list.
    for (int n = 0; fs::exists(records_ / std::to_string(n)); ++n) {
        const fs::path record = records_ / std::to_string(n);
        ToolCall call;
        call.argv = split_on(read_test_file(record / "argv"), '\0');
        call.working_folder = read_test_file(record / "cwd");
        if (!call.working_folder.empty()) call.working_folder.pop_back();
        for (const std::string& entry : split_on(read_test_file(record / "env"), '\0')) {
            const std::size_t equals = entry.find('=');
            // The shell that runs the fake sets PWD itself; it is not part of what it was given.
            if (equals != std::string::npos && entry.substr(0, equals) != "PWD") {
                // Splits at the first equals sign only, so "A=b=c" gives A the value "b=c".
                call.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
            }
        }
        call.input = read_test_file(record / "input");
        // The recorder writes entries and run only when HOME is an existing folder named home.
        // Otherwise this list is empty and run_copy names a folder that does not exist.
        call.run_entries = split_on(read_test_file(record / "entries"), '\n');
        call.run_copy = record / "run";
        calls.push_back(std::move(call));
    }
    return calls;
}

bool process_has_ended(pid_t pid) {
    // Looks up to 500 times, 10 ms apart, so it gives up after about five seconds.
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = all.rfind(')');
        // The line reads "42 (name) S ...", and the name may itself contain parentheses, so the
        // last one is sought and the state letter stands two places after it. A process without an
        // entry has ended, and so has a zombie (Z) that nobody has reaped yet.
        if (!in || close == std::string::npos || all.substr(close + 2, 1) == "Z") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t pid_written_in(const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        // A file that is missing or still empty fails the read and is tried again; 0 is returned
        // only after about five seconds without a positive number.
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

std::string tiny_pdf(int pages, int width, int height) {
    std::vector<std::string> objects;
    std::string kids;
    // Object 1 is the catalog and 2 the page tree, so pages start at 3: two pages give "3 0 R 4 0
    // R". The order of the push_back calls below must match these numbers.
    for (int i = 0; i < pages; ++i) kids += (i ? " " : "") + std::to_string(3 + i) + " 0 R";
    objects.push_back("<</Type/Catalog/Pages 2 0 R>>");
    objects.push_back("<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(pages) + ">>");
    for (int i = 0; i < pages; ++i) {
        objects.push_back("<</Type/Page/Parent 2 0 R/MediaBox[0 0 " + std::to_string(width) + " " +
                          std::to_string(height) + "]>>");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, because the xref table must point at
        // the first byte of each "N 0 obj".
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        // Every xref entry must be exactly 20 bytes, hence the ten padded digits and the space
        // before the newline. The table has one entry more than there are objects, for the free
        // entry 0: two pages make four objects and a size of 5.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<</Size " + std::to_string(objects.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace quorvanta
