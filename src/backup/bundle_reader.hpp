#pragma once
/// Reading a bundle's ZIP archive (libzip): its member names as stored, each member's recorded
/// sizes, and its bytes in blocks with the archive's CRC-32 checked, never more than a cap.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace quorvanta::backup {

/// One member as the archive's central directory records it.
struct ArchiveMember {
    std::uint64_t index = 0;
    std::string name;
    std::int64_t size = 0;             ///< recorded uncompressed size
    std::int64_t compressed_size = 0;  ///< recorded compressed size
};

class BundleReader {
public:
    /// Opens the archive. Throws BackupError "Backup is not a readable ZIP archive" when the file
    /// is missing or no ZIP archive.
    explicit BundleReader(const std::filesystem::path& bundle);
    ~BundleReader();
    BundleReader(const BundleReader&) = delete;
    BundleReader& operator=(const BundleReader&) = delete;

    /// Every member in archive order, duplicates included.
    const std::vector<ArchiveMember>& members() const { return members_; }

    /*
    ** Hands the member's uncompressed bytes to `on_block` in blocks of at most 1048576 bytes and
    ** stops once more than `limit` bytes came out, so that a member never yields more than
    ** `limit` + 1 bytes whatever its header says. Returns the number of bytes handed over. Throws
    ** BackupError "Backup archive member is damaged: {name}" when the member cannot be
    ** decompressed or its CRC-32 does not match.
    */
    std::int64_t read(const ArchiveMember& member, std::int64_t limit,
                      const std::function<void(std::string_view)>& on_block) const;

private:
    zip* archive_ = nullptr;
    std::vector<ArchiveMember> members_;
};

}  // namespace quorvanta::backup
