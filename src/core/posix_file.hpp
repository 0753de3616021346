#pragma once
/// Files written safely on POSIX systems: a descriptor that closes itself, writes that finish or
/// fail as a whole, replacement through a flushed sibling temporary file, and the one folder
/// flush. Every failure is a std::system_error whose text names the operation and the path.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvanta::posix_file {

/// An open file descriptor, closed when its owner goes out of scope. Move-only.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    /// Gives up ownership without closing.
    int release() noexcept;
    /// Closes the descriptor now, ignoring a failure (for paths that are already failing).
    void reset() noexcept;
    /// Closes the descriptor now; a failure (a delayed write error) throws naming `path`.
    void close(const std::filesystem::path& path);

private:
    int fd_ = -1;
};

/// What a failed folder flush means to the caller.
enum class FlushFailure {
    raise,   ///< the caller's durability depends on it: throw std::system_error
    ignore,  ///< the caller's work has already succeeded: a folder that cannot be flushed is fine
};

/*
** Opens `path` with the open(2) `flags` (O_CLOEXEC is always added) and `mode` for a new file.
** The first form sets `error` and returns an empty Fd on failure; the second throws.
*/
Fd open_file(const std::filesystem::path& path, int flags, mode_t mode, std::error_code& error);
Fd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

/// Writes all of `data` at the descriptor's offset, continuing after short writes and
/// interruptions. Throws std::system_error naming `path` when a write fails.
void write_all(const Fd& fd, std::string_view data, const std::filesystem::path& path);
/// Like write_all, at `offset` in the file (the descriptor's offset does not move).
void write_all_at(const Fd& fd, std::string_view data, off_t offset,
                  const std::filesystem::path& path);

/// Flushes the file's data and size to the disk (fsync). Throws naming `path`.
void flush(const Fd& fd, const std::filesystem::path& path);

/// Flushes a folder's entries to the disk, so that a rename or removal in it survives a power
/// loss. With FlushFailure::raise a failure throws; with ignore it is dropped.
void flush_directory(const std::filesystem::path& folder, FlushFailure on_failure);

/*
** Writes `content` to a new file at `path` (it must not exist; never through a symbolic link)
** with `mode`, flushed to the disk. The file appears whole or not at all, even to a reader racing
** the creator. Returns false, writing nothing, when the name exists. Throws std::system_error.
*/
bool create_new_file(const std::filesystem::path& path, std::string_view content,
                     mode_t mode = 0600);

/// How replace_file names its temporary file and treats the folder flush.
struct Replacement {
    /// The sibling temporary file's name; by default ".<name>.<pid>.<random>.tmp".
    std::optional<std::string> temporary_name;
    /// The rename has already happened when the folder is flushed; most state survives a lost
    /// flush, so by default a folder that cannot be flushed is not a failure.
    FlushFailure folder_flush = FlushFailure::ignore;
};

/*
** Replaces `path` with `content` so that a reader sees the old file or the whole new one:
** creates the folder when missing, writes a sibling temporary file (mode 0600, never through a
** symbolic link), flushes it, renames it over `path` and flushes the folder. The temporary file is
** removed on failure. Throws std::system_error naming the step and the path.
*/
void replace_file(const std::filesystem::path& path, std::string_view content,
                  const Replacement& how = {});

}  // namespace quorvanta::posix_file
