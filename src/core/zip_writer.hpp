#pragma once
/// ZIP archives (libzip), every member deflate-compressed: made in memory from bytes, or written
/// to a new file from members read off the disk in blocks, never whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvanta::zip_writer {

/// A member: its name inside the archive and its bytes.
using Member = std::pair<std::string, std::string>;

/*
** The bytes of a ZIP archive holding the members in the order given, each deflated, names
** marked as UTF-8. An empty list gives an empty archive. Throws std::runtime_error when libzip
** fails (out of memory) or a name is repeated.
*/
std::string deflated_zip(const std::vector<Member>& members);

/// A member copied from a file: its name inside the archive and the file it is read from.
struct FileMember {
    std::string name;
    std::filesystem::path source;
};

/*
** Writes a ZIP archive to the new file `target` (created exclusively with mode 0600, never
** through a symbolic link) holding the members in the order given, each deflated at `level`
** (1 to 9) and named as UTF-8; the member files are streamed, never held whole. The archive is
** flushed to the disk before this returns. On failure the target is removed. Throws
** std::system_error when a file cannot be created, read or written; std::runtime_error when
** libzip fails or a name is repeated.
*/
void write_deflated_zip_file(const std::filesystem::path& target,
                             const std::vector<FileMember>& members, std::uint32_t level);

}  // namespace quorvanta::zip_writer
