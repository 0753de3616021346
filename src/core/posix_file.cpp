/*
 * Wraps the POSIX file calls so that interrupted opens and writes are retried and short writes
 * continued. Both whole-file writers share one order: write a sibling file, flush it, close it,
 * and only then give the content its final name, by link in create_new_file and by rename in
 * replace_file. An Fd owns the descriptor throughout, and their catch blocks close it and unlink
 * the sibling before rethrowing.
 */
#include "core/posix_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto.hpp"

namespace quorvanta::posix_file {

namespace fs = std::filesystem;

namespace {

// Takes the code as an argument so that errno is read before the message is built, which could
// change it.
[[noreturn]] void throw_errno(int code, std::string_view step, const fs::path& path) {
    throw std::system_error(code, std::generic_category(), std::string(step) + " " + path.string());
}

// Writes at `offset`, or at the descriptor's own offset when there is none.
void write_whole(const Fd& fd, std::string_view data, std::optional<off_t> offset,
                 const fs::path& path) {
    while (!data.empty()) {
        // pwrite leaves the descriptor's offset alone, so the loop advances its own copy: if 4 of
        // 10 bytes are written at offset 100, the other 6 go to 104.
        const ssize_t n = offset ? ::pwrite(fd.get(), data.data(), data.size(), *offset)
                                 : ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            throw_errno(code, "write", path);
        }
        // A write of nothing while bytes remain would loop forever; treat it as a full device.
        if (n == 0) throw_errno(ENOSPC, "write", path);
        data.remove_prefix(static_cast<std::size_t>(n));
        if (offset) *offset += n;
    }
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() noexcept {
    const int fd = fd_;
    // Marks this object empty, so its destructor cannot close a descriptor that now belongs to
    // someone else.
    fd_ = -1;
    return fd;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = -1;
}

void Fd::close(const fs::path& path) {
    // Ownership is given up before closing, so when this throws the destructor does not close the
    // same number again, which may by then name another file.
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0) throw_errno(errno, "close", path);
}

Fd open_file(const fs::path& path, int flags, mode_t mode, std::error_code& error) {
    while (true) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) {
            // Callers judge success by the error code, so one left from an earlier call must not
            // remain.
            error.clear();
            return Fd(fd);
        }
        if (errno == EINTR) continue;
        error.assign(errno, std::generic_category());
        return Fd();
    }
}

Fd open_file(const fs::path& path, int flags, mode_t mode) {
    std::error_code error;
    Fd fd = open_file(path, flags, mode, error);
    if (error) throw_errno(error.value(), "open", path);
    return fd;
}

void write_all(const Fd& fd, std::string_view data, const fs::path& path) {
    write_whole(fd, data, std::nullopt, path);
}

void write_all_at(const Fd& fd, std::string_view data, off_t offset, const fs::path& path) {
    write_whole(fd, data, offset, path);
}

void flush(const Fd& fd, const fs::path& path) {
    if (::fsync(fd.get()) != 0) throw_errno(errno, "fsync", path);
}

void flush_directory(const fs::path& folder, FlushFailure on_failure) {
    std::error_code error;
    const Fd fd = open_file(folder, O_RDONLY | O_DIRECTORY, 0, error);
    if (error) {
        if (on_failure == FlushFailure::raise) throw_errno(error.value(), "open", folder);
        return;
    }
    if (::fsync(fd.get()) != 0 && on_failure == FlushFailure::raise) {
        throw_errno(errno, "fsync", folder);
    }
}

bool create_new_file(const fs::path& path, std::string_view content, mode_t mode) {
    // Written whole in a private sibling first and then linked into place, so that a reader
    // racing the creator sees no file or the whole file, never a part of it.
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." +
                                                     crypto::random_hex(8) + ".new");
    // Opened outside the try block: if O_EXCL finds the name taken, that file belongs to someone
    // else and must not be unlinked.
    Fd fd = open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    int linked = -1;
    int link_error = 0;
    try {
        write_all(fd, content, temporary);
        flush(fd, temporary);
        fd.close(temporary);
        // link fails with EEXIST when the name is taken, making the check and the creation one
        // step; rename would overwrite the existing file.
        linked = ::link(temporary.c_str(), path.c_str());
        // Saved at once because the unlink below may change errno. It has meaning only when link
        // failed.
        link_error = errno;
    } catch (const std::system_error&) {
        fd.reset();
        (void)::unlink(temporary.c_str());
        throw;
    }
    (void)::unlink(temporary.c_str());
    if (linked == 0) return true;
    if (link_error == EEXIST) return false;
    throw_errno(link_error, "create", path);
}

void replace_file(const fs::path& path, std::string_view content, const Replacement& how) {
    const fs::path folder = path.parent_path();
    // A bare file name has an empty parent, meaning the current folder, so there is nothing to
    // create.
    if (!folder.empty()) fs::create_directories(folder);
    // The process id and random part keep concurrent writers on separate files. Writers given the
    // same fixed name share one.
    const std::string name = how.temporary_name ? *how.temporary_name
                                                : "." + path.filename().string() + "." +
                                                      std::to_string(::getpid()) + "." +
                                                      crypto::random_hex(4) + ".tmp";
    const fs::path temporary = folder / name;
    // O_TRUNC lets a leftover file of the same name be reused.
    Fd fd = open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    try {
        write_all(fd, content, temporary);
        // Must come before the rename, or a power loss could leave the final name pointing at
        // incomplete content.
        flush(fd, temporary);
        fd.close(temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw_errno(errno, "rename", path);
    } catch (const std::system_error&) {
        fd.reset();
        (void)::unlink(temporary.c_str());
        throw;
    }
    // Outside the try block because the temporary name no longer exists. If this throws, the new
    // content is already in place.
    flush_directory(folder.empty() ? fs::path(".") : folder, how.folder_flush);
}

}  // namespace quorvanta::posix_file
