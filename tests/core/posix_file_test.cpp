/*
 * Exercises descriptor ownership, whole-file replacement, exclusive creation, positioned writes
 * and folder flushes against real files in a temporary folder. replace_file goes through a
 * temporary file beside the target, so the tests look at both the target's content and the number
 * of entries left in its folder. FileSizeLimit makes a write fail part way, and it is kept in an
 * inner scope wherever later steps must run without the limit.
 */
#include "core/posix_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
using namespace quorvanta::posix_file;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    // A failed stat gives 0, which cannot match the 0600 the tests expect, so a missing file fails
    // the check.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::size_t entries_in(const fs::path& folder) {
    // The iterator skips "." and ".." but reports other dot files, so a forgotten temporary such
    // as .state.json.7.tmp is counted.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// F_GETFD changes nothing and fails when the number is not an open descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(PosixFile, ADescriptorIsClosedByItsLastOwner) {
    TempDir dir;
    int raw = -1;
    {
        Fd outer;
        {
            Fd fd = open_file(dir.path() / "a", O_WRONLY | O_CREAT);
            // The bare number is kept so that the descriptor can still be probed after its owners
            // are gone. Nothing may open a file between the end of the scope and that probe, or
            // the number could be in use again.
            raw = fd.get();
            outer = std::move(fd);
            EXPECT_FALSE(fd);
        }
        EXPECT_TRUE(is_open(raw)) << "a moved-from descriptor must not close the file";
    }
    EXPECT_FALSE(is_open(raw));

    std::error_code error;
    // The overload with an error_code reports through it and returns an empty Fd. The one without
    // throws, and its message must name the path.
    EXPECT_FALSE(open_file(dir.path() / "missing", O_RDONLY, 0, error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    try {
        (void)open_file(dir.path() / "missing", O_RDONLY);
        ADD_FAILURE() << "opened a missing file";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find((dir.path() / "missing").string()), std::string::npos)
            << e.what();
    }
}

TEST(PosixFile, ReplaceFileSwapsTheWholeContentAndLeavesNothingBeside) {
    TempDir dir;
    const fs::path target = dir.path() / "nested" / "state.json";
    replace_file(target, "old content that is longer\n");
    // The second content is shorter than the first, so writing over the old file without cutting
    // it would leave a tail behind. The missing "nested" folder is made by the first call.
    replace_file(target, "new\n");
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries_in(target.parent_path()), 1u);

    replace_file(target, "named\n", {.temporary_name = ".state.json.7.tmp"});
    EXPECT_EQ(read_file(target), "named\n");
    EXPECT_EQ(entries_in(target.parent_path()), 1u);
}

TEST(PosixFile, AFailedReplacementKeepsTheOldFileAndRemovesTheTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "state.json";
    write_file(target, "old\n");
    {
        // With three bytes allowed, the new content breaks off in the temporary file, before it
        // can take the target's place.
        FileSizeLimit full_disk(3);
        EXPECT_THROW(replace_file(target, "much longer new content\n"), std::system_error);
    }
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // A rename over a folder that holds something fails the same way.
    const fs::path folder = dir.path() / "busy";
    fs::create_directories(folder / "child");
    EXPECT_THROW(replace_file(folder, "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(folder / "child"));
    // The two entries are state.json and busy, so no temporary remains after the failed rename
    // either.
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(PosixFile, TemporaryAndNewFilesNeverFollowASymbolicLink) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    write_file(victim, "precious");
    // The link sits at the very name the temporary will use. Opening it for writing without
    // refusing links would overwrite the victim.
    fs::create_symlink(victim, dir.path() / ".state.tmp");
    EXPECT_THROW(replace_file(dir.path() / "state", "x", {.temporary_name = ".state.tmp"}),
                 std::system_error);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::exists(dir.path() / "state"));

    const fs::path dangling = dir.path() / "dangling";
    // An ordinary create would follow the link and make "nowhere". Creation has to treat the link
    // itself as an existing entry and return false.
    fs::create_symlink(dir.path() / "nowhere", dangling);
    EXPECT_FALSE(create_new_file(dangling, "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(PosixFile, CreateNewFileWritesOnceAndRemovesAHalfWrittenFile) {
    TempDir dir;
    const fs::path path = dir.path() / "secret";
    EXPECT_TRUE(create_new_file(path, "first\n"));
    // An existing file is reported by false, not by an exception, and its content stays.
    EXPECT_FALSE(create_new_file(path, "second\n"));
    EXPECT_EQ(read_file(path), "first\n");
    EXPECT_EQ(mode_of(path), 0600u);

    const fs::path cut = dir.path() / "cut";
    {
        FileSizeLimit full_disk(4);
        EXPECT_THROW(create_new_file(cut, "longer than four bytes"), std::system_error);
    }
    EXPECT_FALSE(fs::exists(cut)) << "a half-written file would be trusted later";
}

TEST(PosixFile, WritesContinueAtTheirOffsetAndReportWhereTheyFailed) {
    TempDir dir;
    const fs::path path = dir.path() / "evidence";
    Fd fd = open_file(path, O_RDWR | O_CREAT);
    write_all(fd, "abcdef", path);
    // Writing at offset 1 turns "abcdef" into "aXYdef" while the descriptor stays at 6, so the "!"
    // that follows lands at the end.
    write_all_at(fd, "XY", 1, path);
    write_all(fd, "!", path);  // the descriptor's own offset did not move
    EXPECT_EQ(read_file(path), "aXYdef!");

    FileSizeLimit full_disk(8);
    try {
        // Ten bytes from offset 0 pass the limit of 8, so the write cannot finish, and the error
        // must carry the system code.
        write_all_at(fd, "0123456789", 0, path);
        ADD_FAILURE() << "a write past the limit succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_too_large);
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the action and the path.
        EXPECT_EQ(std::string(e.what()).rfind("write " + path.string(), 0), 0u) << e.what();
    }
}

TEST(PosixFile, FolderFlushFailuresAreRaisedOnlyWhenAskedFor) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    // A regular file counts as a failure just like a missing folder.
    const fs::path cases[] = {dir.path() / "missing", dir.path() / "file"};
    for (const fs::path& folder : cases) {
        EXPECT_THROW(flush_directory(folder, FlushFailure::raise), std::system_error) << folder;
        EXPECT_NO_THROW(flush_directory(folder, FlushFailure::ignore)) << folder;
    }
    EXPECT_NO_THROW(flush_directory(dir.path(), FlushFailure::raise));
}
