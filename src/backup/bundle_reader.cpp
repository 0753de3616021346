/*
 * Wraps a libzip archive that is listed once, on opening, and then read member by member. The list
 * does not change afterwards, so pointers to its elements stay valid as long as the reader lives.
 * Sizes in the list are merely what the archive claims; read counts the bytes that really come
 * out.
 */
#include "backup/bundle_reader.hpp"

#include <zip.h>

#include <algorithm>

#include "backup/bundle_format.hpp"

namespace quorvanta::backup {

BundleReader::BundleReader(const std::filesystem::path& bundle) {
    int error = 0;
    archive_ = zip_open(bundle.c_str(), ZIP_RDONLY, &error);
    if (!archive_) throw BackupError("Backup is not a readable ZIP archive");
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_NAME)) {
            // The destructor does not run when a constructor throws, so the archive is closed by
            // hand.
            zip_close(archive_);
            throw BackupError("Backup is not a readable ZIP archive");
        }
        ArchiveMember member;
        member.index = static_cast<std::uint64_t>(i);
        member.name = stat.name;
        // An unrecorded size becomes -1, which can never equal a declared size, since those are
        // not negative.
        member.size = (stat.valid & ZIP_STAT_SIZE) ? static_cast<std::int64_t>(stat.size) : -1;
        member.compressed_size =
            (stat.valid & ZIP_STAT_COMP_SIZE) ? static_cast<std::int64_t>(stat.comp_size) : -1;
        members_.push_back(std::move(member));
    }
}

BundleReader::~BundleReader() {
    // Discarding closes the archive without writing anything back to the file.
    if (archive_) zip_discard(archive_);
}

std::int64_t BundleReader::read(const ArchiveMember& member, std::int64_t limit,
                                const std::function<void(std::string_view)>& on_block) const {
    const auto damaged = [&] {
        return BackupError("Backup archive member is damaged: " + member.name);
    };
    zip_file_t* file = zip_fopen_index(archive_, member.index, 0);
    if (!file) throw damaged();
    std::string block(COPY_BLOCK_BYTES, '\0');
    std::int64_t count = 0;
    // With a limit of 10, up to 11 bytes are requested, and a count of 11 tells the caller that
    // the member is too long. A member of exactly 10 bytes gets one more read, which returns 0 and
    // so reaches the end.
    while (count <= limit) {
        const auto wanted = static_cast<zip_uint64_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), limit + 1 - count));
        const zip_int64_t n = zip_fread(file, block.data(), wanted);
        if (n < 0) {
            zip_fclose(file);
            throw damaged();
        }
        if (n == 0) break;
        count += n;
        on_block(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    // Closing reports a CRC-32 that does not match what was read to the end.
    if (zip_fclose(file) != 0 && count <= limit) throw damaged();
    return count;
}

}  // namespace quorvanta::backup
