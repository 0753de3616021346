/*
 * Builds the answer for a file download and decides how much of the file goes out. file_answer
 * opens the file once and takes size and modification time from the open descriptor, so headers,
 * conditions and the bytes sent concern one and the same file even if the path is replaced
 * meanwhile. The conditions run in a fixed order: 412 first, then 304, then the range with 206 or
 * 416. The body is not read here: the answer carries a function that reads it block by block when
 * it is called later.
 */
#include "web/file_answer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <system_error>

#include "core/posix_file.hpp"

namespace quorvanta::web {

namespace {

// Upper bound of one read and of one piece given to the writer, so a download needs about one
// block of memory whatever the file's size.
constexpr std::size_t BLOCK_BYTES = 1048576;

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only, no sign or blank; none when empty or too large.
std::optional<std::uint64_t> whole_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars accepts no leading blank or plus sign and, for an unsigned type, no minus.
    // Comparing `end` refuses text after the digits, so "12x" gives none rather than 12.
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// A file name for the Content-Disposition header: quotes, backslashes and controls dropped.
std::string header_filename(std::string_view name) {
    std::string out;
    for (const char c : name) {
        // Without the unsigned copy, a byte from 0x80 up could be negative and be dropped as a
        // control; this way UTF-8 names pass unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f) continue;
        out += c;
    }
    return out;
}

}  // namespace

// Syntax is judged before the file's size: for 3 bytes, "bytes=5-2" is ignored and the whole file
// goes out, while "bytes=5-" is unsatisfiable.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
    header = trim_blanks(header);
    constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size()) return {};
    for (std::size_t i = 0; i < unit.size(); ++i) {
        const char c = header[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != unit[i]) return {};
    }
    const std::string_view spec = trim_blanks(header.substr(unit.size()));
    if (spec.find(',') != std::string_view::npos) return {};
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view first_text = trim_blanks(spec.substr(0, dash));
    const std::string_view last_text = trim_blanks(spec.substr(dash + 1));
    RangeRequest unsatisfiable{RangeRequest::Kind::unsatisfiable, {}};
    if (first_text.empty()) {
        const auto suffix = whole_number(last_text);
        if (!suffix) return {};
        // The test for an empty file also keeps `size - 1` below from wrapping round. With 1000
        // bytes, "bytes=-200" gives 800 to 999 and "bytes=-5000" gives 0 to 999.
        if (*suffix == 0 || size == 0) return unsatisfiable;
        const std::uint64_t length = std::min(*suffix, size);
        return {RangeRequest::Kind::partial, {size - length, size - 1}};
    }
    const auto first = whole_number(first_text);
    if (!first) return {};
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto asked = whole_number(last_text);
        if (!asked || *asked < *first) return {};
        last = std::min(*asked, last);
    }
    // Past this check `first` is not above `last`, because neither the asked end nor `size - 1`
    // lies below it. With 1000 bytes, "bytes=900-2000" becomes 900 to 999.
    if (*first >= size) return unsatisfiable;
    return {RangeRequest::Kind::partial, {*first, last}};
}

std::string http_date(std::int64_t unix_seconds) {
    const auto seconds = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text, n);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    const std::string value(trim_blanks(text));
    std::tm utc{};
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    return static_cast<std::int64_t>(timegm(&utc));
}

Response file_answer(const Request& request, const std::filesystem::path& path,
                     const std::string& filename, const std::string& content_type) {
    auto fd = std::make_shared<posix_file::Fd>(
        posix_file::open_file(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "stat " + path.string());
    }
    if (!S_ISREG(info.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "not a regular file: " + path.string());
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Whole seconds, as HTTP dates carry no fraction; a client that sends back the Last-Modified
    // it was given then compares equal.
    const std::int64_t modified = info.st_mtim.tv_sec;
    const std::string last_modified = http_date(modified);

    Response response;
    response.set_header("Last-Modified", last_modified);
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("Content-Disposition",
                        "attachment; filename=\"" + header_filename(filename) + "\"");

    const std::string unmodified_since = request.header("If-Unmodified-Since");
    if (!unmodified_since.empty()) {
        const auto since = parse_http_date(unmodified_since);
        // A date that cannot be read is ignored, as if the header were missing.
        if (since && modified > *since) {
            response.status = 412;
            return response;
        }
    }
    const bool readonly = request.method == "GET" || request.method == "HEAD";
    const std::string modified_since = request.header("If-Modified-Since");
    // In HTTP an If-None-Match header takes precedence over the date, so its mere presence turns
    // this check off.
    if (readonly && !modified_since.empty() && !request.has_header("If-None-Match")) {
        const auto since = parse_http_date(modified_since);
        if (since && modified <= *since) {
            response.status = 304;
            return response;
        }
    }

    RangeRequest wanted;
    const std::string range_header = request.header("Range");
    if (readonly && !range_header.empty()) {
        // A range is sent only while the file is the one the client holds part of: the date of
        // If-Range must be its Last-Modified exactly (an entity tag never matches, none is sent).
        const std::string if_range = std::string(trim_blanks(request.header("If-Range")));
        const bool same_file = if_range.empty() || parse_http_date(if_range) == modified;
        if (same_file) wanted = parse_range(range_header, size);
    }
    if (wanted.kind == RangeRequest::Kind::unsatisfiable) {
        // Starts afresh so that the refusal does not carry the attachment header set above.
        Response refused;
        refused.status = 416;
        refused.set_header("Content-Range", "bytes */" + std::to_string(size));
        refused.set_header("Last-Modified", last_modified);
        refused.set_header("Accept-Ranges", "bytes");
        return refused;
    }
    std::uint64_t offset = 0;
    std::uint64_t length = size;
    if (wanted.kind == RangeRequest::Kind::partial) {
        response.status = 206;
        offset = wanted.range.first;
        // Both ends are included, hence the one: 800 to 999 is 200 bytes.
        length = wanted.range.last - wanted.range.first + 1;
        response.set_header("Content-Range", "bytes " + std::to_string(wanted.range.first) + "-" +
                                                 std::to_string(wanted.range.last) + "/" +
                                                 std::to_string(size));
    }
    response.set_header("Content-Type", content_type);
    // This runs after file_answer has returned, so it captures by value. std::function needs a
    // copyable target; the shared pointer lets its copies use one descriptor object and keeps that
    // object alive until the last copy is gone.
    response.stream = [fd, path, offset, length](const BodyWriter& write) {
        std::string block;
        std::uint64_t done = 0;
        while (done < length) {
            block.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_BYTES, length - done)));
            // pread takes its own offset and does not move the descriptor's position, so a second
            // run of the stream starts at `offset` again.
            const ssize_t n =
                ::pread(fd->get(), block.data(), block.size(), static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                throw std::system_error(errno, std::generic_category(), "read " + path.string());
            }
            // The announced range can no longer be filled; throwing leaves the answer unfinished
            // instead of passing a short body off as whole.
            if (n == 0) {
                throw std::system_error(std::make_error_code(std::errc::io_error),
                                        "file shortened while sent: " + path.string());
            }
            write(std::string_view(block.data(), static_cast<std::size_t>(n)));
            // A read may return less than asked; the next round continues from here.
            done += static_cast<std::uint64_t>(n);
        }
    };
    return response;
}

}  // namespace quorvanta::web
