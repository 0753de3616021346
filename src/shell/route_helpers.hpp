#pragma once
/// Helpers shared by the page handlers: return addresses, the report year, whole numbers as the
/// forms send them, and best-effort file clean-up.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta {

namespace web {
struct UploadedFile;
}

/// Category names that administration never renames, archives or merges (lower case).
inline constexpr std::array<std::string_view, 4> PROTECTED_CATEGORY_NAMES = {
    "income", "refunds", "groceries", "transfers"};

/// Report years outside this range fall back to the current year.
inline constexpr int MIN_REPORT_YEAR = 2000;
inline constexpr int MAX_REPORT_YEAR = 2100;

/// True for a path on this site: "/" first, then neither "/" nor "\", and no backslash or
/// control character anywhere.
bool is_safe_return_path(std::string_view value);

/// The trimmed value when it is a safe return path, else the empty text.
std::string safe_return_to(std::string_view value);

/// The `return_to` field as sent when it is a safe return path, else `default_address`.
std::string safe_return_url(std::optional<std::string_view> return_to,
                            std::string_view default_address);

/// A whole number the way forms send it (blanks around, optional sign, digits, single "_"
/// between digits); std::nullopt for anything else or a value beyond 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view value);

/// The requested report year, or the current local year when it is missing or unusable.
int selected_report_year(std::optional<std::string_view> raw);

/// The bytes of an uploaded file: read into `read` from its private file when the transport
/// streamed it, else the request's own copy, borrowed rather than copied again. Throws
/// std::filesystem::filesystem_error when that file cannot be read.
std::string_view uploaded_file_bytes(const web::UploadedFile& file, std::string& read);

/// Removes a file when it exists; a failure is logged to standard error and otherwise ignored.
void best_effort_unlink(const std::filesystem::path& path);

/// Flushes a folder so that a rename or removal in it survives a crash; failures are ignored.
void fsync_directory(const std::filesystem::path& path);

}  // namespace quorvanta
