#include "shell/route_helpers.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/clock.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "web/http.hpp"

namespace quorvanta {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool holds_backslash_or_control(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte == '\\' || byte < 0x20 || byte == 0x7f) return true;
        if (byte == 0xc2 && i + 1 < value.size()) {
            const auto next = static_cast<unsigned char>(value[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

int current_local_year() {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_year + 1900;
}

}  // namespace

bool is_safe_return_path(std::string_view value) {
    if (value.empty() || value[0] != '/') return false;
    if (value.size() > 1 && (value[1] == '/' || value[1] == '\\')) return false;
    return !holds_backslash_or_control(value);
}

std::string safe_return_to(std::string_view value) {
    std::string trimmed = text::trim(value);
    return is_safe_return_path(trimmed) ? trimmed : std::string();
}

std::string safe_return_url(std::optional<std::string_view> return_to,
                            std::string_view default_address) {
    if (return_to && is_safe_return_path(*return_to)) return std::string(*return_to);
    return std::string(default_address);
}

std::optional<std::int64_t> parse_whole_number(std::string_view value) {
    const std::string s = text::trim(value);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
    // Accumulate the magnitude as unsigned so that the most negative value still fits.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (i + 1 >= s.size() || !is_digit(s[i + 1])) return std::nullopt;
            continue;
        }
        if (!is_digit(s[i])) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(s[i] - '0');
        if (magnitude > (limit + 1 - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
    if (negative) return static_cast<std::int64_t>(0 - magnitude);
    return static_cast<std::int64_t>(magnitude);
}

/*
** The report year from the request value `year` (already read by the caller). Reads the clock
** for the fallback; writes nothing; never throws.
*/
int selected_report_year(std::optional<std::string_view> raw) {
    if (raw) {
        if (const auto year = parse_whole_number(*raw);
            year && *year >= MIN_REPORT_YEAR && *year <= MAX_REPORT_YEAR) {
            return static_cast<int>(*year);
        }
    }
    return current_local_year();
}

/*
** Removes the file at `path` when it exists (a missing file is not a failure). Any other
** failure is written to standard error with the file's name only, never its folder, and
** otherwise ignored.
*/
void best_effort_unlink(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) {
        std::cerr << "Could not remove temporary file " << path.filename().string() << ": "
                  << error.message() << std::endl;
    }
}

/*
** Flushes the folder to disk. Every failure (missing folder, a file system that cannot flush
** folders) is ignored: the caller's work has already succeeded.
*/
void fsync_directory(const std::filesystem::path& path) {
    posix_file::flush_directory(path, posix_file::FlushFailure::ignore);
}

std::string_view uploaded_file_bytes(const web::UploadedFile& file, std::string& read) {
    if (!file.saved_to) return file.content;
    // Read in one piece of the file's own size: an upload may be as large as the body limit.
    std::ifstream in(*file.saved_to, std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::filesystem::filesystem_error("The upload could not be read.", *file.saved_to,
                                                std::error_code());
    }
    const std::streamoff size = in.tellg();
    read.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    in.seekg(0);
    if (size > 0 && !in.read(read.data(), size)) {
        throw std::filesystem::filesystem_error("The upload could not be read.", *file.saved_to,
                                                std::error_code());
    }
    return read;
}

}  // namespace quorvanta
