#include "insights/backup_status.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "core/clock.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "shell/filters.hpp"

namespace quorvanta::insights {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::streamoff LOG_CHUNK = 64 * 1024;

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// The status file's object; an empty object stands for no status.
nlohmann::json read_status_file(const std::filesystem::path& path) {
    std::error_code error;
    if (path.empty() || !std::filesystem::is_regular_file(path, error))
        return nlohmann::json::object();
    auto text = read_file(path);
    if (!text) return nlohmann::json::object();
    std::string_view body(*text);
    if (body.starts_with(BYTE_ORDER_MARK)) body.remove_prefix(BYTE_ORDER_MARK.size());
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

/*
** Hands the log's lines to `visit` from the last to the first, reading the file backwards in
** chunks so that a long log costs only as much as the lines walked. A line ends at a line feed,
** a carriage return or both together; a break at the very end starts no further line. Invalid
** UTF-8 in a line is replaced. `visit` returns true to stop. Returns false when the file cannot
** be read.
*/
bool visit_lines_backwards(const std::filesystem::path& path,
                           const std::function<bool(const std::string&)>& visit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    std::streamoff position = in.tellg();
    if (position < 0) return false;
    std::string pending;  // text before the lines already visited, not yet split
    bool at_end = true;   // the next piece is the one after the file's last break
    while (position > 0) {
        const std::streamoff size = std::min(position, LOG_CHUNK);
        position -= size;
        std::string chunk(static_cast<std::size_t>(size), '\0');
        in.seekg(position);
        if (!in.read(chunk.data(), size)) return false;
        pending.insert(0, chunk);
        const bool at_start = position == 0;
        for (;;) {
            const std::size_t cut = pending.find_last_of("\r\n");
            // A line feed first in the text read so far may be the second half of a pair.
            if (cut == std::string::npos || (cut == 0 && !at_start)) {
                if (!at_start) break;
                if (!(at_end && pending.empty()) && visit(text::sanitize_utf8(pending))) {
                    return true;
                }
                return true;
            }
            const std::string line = pending.substr(cut + 1);
            const bool pair = pending[cut] == '\n' && cut > 0 && pending[cut - 1] == '\r';
            if (!(at_end && line.empty()) && visit(text::sanitize_utf8(line))) return true;
            at_end = false;
            pending.resize(pair ? cut - 1 : cut);
        }
    }
    return true;
}

// A log message without the "=" and blank characters around it ("=== Backup failed ===").
std::string trimmed_log_message(const std::string& message) {
    const std::u32string code_points = text::to_u32(message);
    const auto trimmed = [](char32_t c) { return c == U'=' || text::is_space(c); };
    std::size_t begin = 0;
    std::size_t end = code_points.size();
    while (begin < end && trimmed(code_points[begin])) ++begin;
    while (end > begin && trimmed(code_points[end - 1])) --end;
    return text::from_u32(std::u32string_view(code_points).substr(begin, end - begin));
}

// The status a log tells: its newest success or error line, else an empty object.
nlohmann::json read_log_status(const std::filesystem::path& path) {
    static const Regex counting_line(BACKUP_LOG_PATTERN);
    nlohmann::json status = nlohmann::json::object();
    std::error_code error;
    if (path.empty() || !std::filesystem::is_regular_file(path, error)) return status;
    visit_lines_backwards(path, [&](const std::string& line) {
        const auto match = counting_line.fullmatch(line);
        if (!match) return false;
        const std::string& message = match->str(3);
        if (message.find("completed successfully") != std::string::npos) {
            status = {{"state", "success"},
                      {"last_success_at", match->str(1)},
                      {"message", "Verified backup completed"}};
            return true;
        }
        if (match->str(2) == "ERROR") {
            status = {{"state", "error"},
                      {"finished_at", match->str(1)},
                      {"message", trimmed_log_message(message)}};
            return true;
        }
        return false;
    });
    return status;
}

// A text member of the status, or empty when it is absent or not text.
std::string text_member(const nlohmann::json& status, const char* key) {
    const auto found = status.find(key);
    return found != status.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

nlohmann::json backup_status_record(const std::filesystem::path& status_path,
                                    const std::filesystem::path& log_path) {
    nlohmann::json status = read_status_file(status_path);
    if (!status.empty()) return status;
    return read_log_status(log_path);
}

bool backup_success_is_stale(std::string_view last_success_at, double stale_hours) {
    const auto moment = filters::iso_moment(last_success_at);
    if (!moment) return false;
    const std::chrono::duration<double, std::ratio<3600>> passed = clock::now() - *moment;
    return passed.count() > stale_hours;
}

HealthCard _read_backup_status(const std::filesystem::path& status_path,
                               const std::filesystem::path& log_path, double stale_hours) {
    const nlohmann::json status = backup_status_record(status_path, log_path);
    std::string state = text_member(status, "state");
    if (state.empty()) state = "not_configured";
    const std::string last_success_at = text_member(status, "last_success_at");
    HealthCard card{.key = "backup", .label = "Backup health", .href = "/settings/recovery"};
    if (state == "error") {
        card.state = "attention";
        card.value = "Failed";
    } else if (state == "running") {
        card.state = "neutral";
        card.value = "Running";
    } else if (!last_success_at.empty() && backup_success_is_stale(last_success_at, stale_hours)) {
        card.state = "attention";
        card.value = "Stale";
    } else if (state == "success" || !last_success_at.empty()) {
        card.state = "ok";
        card.value = "Verified";
    } else {
        card.state = "neutral";
        card.value = "Not configured";
    }
    const std::string message = text_member(status, "message");
    if (!last_success_at.empty()) {
        card.detail = "Last success " + _display_timestamp(last_success_at);
    } else if (!message.empty()) {
        card.detail = message;
    } else {
        card.detail = "No backup status file found";
    }
    card.attention_count = card.state == "attention" ? 1 : 0;
    return card;
}

}  // namespace quorvanta::insights
