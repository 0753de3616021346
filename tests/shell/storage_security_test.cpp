/*
 * Checks that private folders, files and secrets end up readable by their owner alone, on POSIX
 * through mode bits and on Windows through the commands that would be run. The storage functions
 * take a platform object, so a test can pass a recorder, the POSIX platform, or the Windows
 * platform built on fake tools. The POSIX tests look at real files in a temporary directory, while
 * the Windows tests look at the recorded program names, arguments and timeouts. Failures are
 * expected as PrivateStorageError with an exact sentence.
 */
#include "shell/storage_security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/temp_dir.hpp"

using namespace quorvanta;
using namespace quorvanta::shell;
namespace fs = std::filesystem;

namespace {

// Keeps the nine permission bits and drops the file type. A failed stat gives 0, which matches
// none of the expected modes.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Binary mode keeps line endings as they are, so a comparison sees the exact bytes. A file that
// cannot be opened reads as empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces existing content. The stream is a temporary that closes at the end of the statement, so
// the bytes can be read back as soon as this returns.
void write_file(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Records what the private-storage steps asked the platform to protect.
class RecordingPlatform final : public PrivateStoragePlatform {
public:
    // Changes nothing on disk, so the modes seen in tests that use this recorder were set by the
    // storage functions themselves.
    void protect(const fs::path& path, PrivateKind kind) override {
        calls.emplace_back(path, kind);
    }
    std::vector<std::pair<fs::path, PrivateKind>> calls;
};

struct ToolCall {
    std::string program;
    std::vector<std::string> arguments;
    std::chrono::seconds timeout;
};

// Stands in for whoami.exe and icacls.exe.
class FakeWindowsTools final : public WindowsToolRunner {
public:
    WindowsToolResult run(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::seconds timeout) override {
        calls.push_back({program, arguments, timeout});
        // The bare name whoami.exe selects the identity answer. Any other program gets the icacls
        // answer, which lets the full path to icacls vary with the Windows folder.
        return program == "whoami.exe" ? whoami : icacls;
    }
    // One CSV row with the account name and then its SID, the identifier that must reappear in the
    // grant arguments.
    WindowsToolResult whoami{0, "\"host\\owner\",\"S-1-5-21-100-200-1001\"\r\n"};
    WindowsToolResult icacls{0, "processed file"};
    std::vector<ToolCall> calls;
};

// Builds a new platform for each call, so no earlier success is remembered and the tools really
// run. An empty result means that protect accepted the answers.
std::string windows_failure(FakeWindowsTools& tools, const fs::path& path) {
    WindowsAclPlatform platform(tools, "C:\\Windows");
    try {
        platform.protect(path, PrivateKind::file);
    } catch (const PrivateStorageError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(PrivateStorage, AFolderIsCreatedWithItsParentsAndMadeOwnerOnly) {
    TempDir dir;
    RecordingPlatform platform;
    const fs::path nested = dir.path() / "a" / "b" / "private";
    EXPECT_EQ(ensure_private_directory(platform, nested), nested);
    EXPECT_EQ(mode_of(nested), 0700u);

    // This folder already exists with mode 0755, so the call has to tighten it and not just create
    // what is absent.
    const fs::path open_folder = dir.path() / "open";
    fs::create_directory(open_folder);
    fs::permissions(open_folder, fs::perms(0755));
    ensure_private_directory(platform, open_folder);
    EXPECT_EQ(mode_of(open_folder), 0700u);

    // Two calls for two requested folders: the parents a and b, created on the way, are not passed
    // to the platform.
    ASSERT_EQ(platform.calls.size(), 2u);
    EXPECT_EQ(platform.calls[0], std::make_pair(nested, PrivateKind::folder));
}

TEST(PrivateStorage, AnExistingFileIsMadeOwnerOnlyAndAMissingOneIsNotCreated) {
    TempDir dir;
    RecordingPlatform platform;
    const fs::path file = dir.path() / "finance.db";
    write_file(file, "x");
    fs::permissions(file, fs::perms(0644));
    EXPECT_EQ(ensure_private_file(platform, file), file);
    EXPECT_EQ(mode_of(file), 0600u);

    const fs::path missing = dir.path() / "missing.db";
    // The path comes back even though nothing is there, so the return value does not tell whether
    // the file exists.
    EXPECT_EQ(ensure_private_file(platform, missing), missing);
    EXPECT_FALSE(fs::exists(missing));
    ASSERT_EQ(platform.calls.size(), 1u) << "a missing file is not protected either";
    EXPECT_EQ(platform.calls[0], std::make_pair(file, PrivateKind::file));
}

TEST(PrivateStorage, ASecretIsCreatedOnceAsSixtyFourHexCharactersInAPrivateFile) {
    TempDir dir;
    PosixStoragePlatform platform;
    const fs::path data = dir.path() / "data";
    const std::string value =
        load_or_create_private_secret(platform, data, ".quorvanta-session-secret");
    ASSERT_EQ(value.size(), 64u);
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
    const fs::path file = data / ".quorvanta-session-secret";
    // The line break belongs to the file and not to the value: 64 characters are returned and 65
    // bytes are stored.
    EXPECT_EQ(read_file(file), value + "\n");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1)
        << "no temporary file is left beside the secret";

    // The second call must read the stored value; a newly generated one would differ.
    EXPECT_EQ(load_or_create_private_secret(platform, data, ".quorvanta-session-secret"), value);
}

TEST(PrivateStorage, AnExistingSecretIsTrimmedAndAShortOneIsRefused) {
    TempDir dir;
    PosixStoragePlatform platform;
    const std::string sixty_four(64, 'a');
    const fs::path file = dir.path() / "secret";
    // A null second member marks content that must be accepted. Outer blanks and line ends are
    // removed before the length counts, so 63 characters and a line break are still too short. The
    // empty file is refused and not filled with a new secret, and 64 good characters followed by a
    // stray byte are refused too.
    const std::pair<std::string, const char*> cases[] = {
        {sixty_four + "\n", nullptr},
        {"  " + sixty_four + "\r\n", nullptr},
        {std::string(63, 'a') + "\n", "invalid"},
        {"", "invalid"},
        {std::string(64, 'a') + "\xe9", "invalid"},
    };
    for (const auto& [content, failure] : cases) {
        write_file(file, content);
        try {
            EXPECT_EQ(load_or_create_private_secret(platform, dir.path(), "secret"), sixty_four)
                << "input: " << content;
            EXPECT_EQ(failure, nullptr) << "accepted: " << content;
        } catch (const PrivateStorageError& e) {
            EXPECT_NE(failure, nullptr) << "refused: " << content;
            EXPECT_EQ(e.what(), "The private secret at " + file.string() + " is invalid.");
        }
        // Checked after acceptance as well as refusal, so trimming must affect the returned value
        // and leave the file's blanks in place.
        EXPECT_EQ(read_file(file), content) << "the file is never rewritten";
    }
}

// The race is repeated twenty times in new folders, because a single round could happen to run the
// threads one after another.
TEST(PrivateStorage, CreatorsRacingForTheSameSecretAllEndWithOneValue) {
    constexpr int kThreads = 6;
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        PosixStoragePlatform platform;
        std::atomic<int> ready{0};
        std::vector<std::string> values(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Each thread reports in and then spins until all six have done so, which makes
                // the calls below start as close together as possible.
                ++ready;
                while (ready < kThreads) std::this_thread::yield();
                // An exception leaving a thread would end the whole process, so its text is stored
                // as that thread's value. Should all six fail alike, the values would agree, but
                // the comparison with the file would still fail.
                try {
                    values[i] = load_or_create_private_secret(platform, dir.path(), "secret");
                } catch (const std::exception& e) {
                    values[i] = std::string("failed: ") + e.what();
                }
            });
        }
        for (auto& t : threads) t.join();
        for (const std::string& v : values) EXPECT_EQ(v, values[0]) << "round " << round;
        EXPECT_EQ(read_file(dir.path() / "secret"), values[0] + "\n");
    }
}

TEST(PrivateStorage, WindowsGrantsTheOwnerAndLocalSystemOnceForEachPathAndKind) {
    TempDir dir;
    FakeWindowsTools tools;
    WindowsAclPlatform platform(tools, "D:\\Win\\");
    const std::string folder = dir.path().string();

    platform.protect(dir.path(), PrivateKind::folder);
    // The added dot names the same folder, so the record of protected paths must compare resolved
    // paths and not their spelling.
    platform.protect(dir.path() / ".", PrivateKind::folder);
    ASSERT_EQ(tools.calls.size(), 2u) << "the same resolved folder is protected once";
    EXPECT_EQ(tools.calls[0].program, "whoami.exe");
    EXPECT_EQ(tools.calls[0].arguments, (std::vector<std::string>{"/user", "/fo", "csv", "/nh"}));
    EXPECT_EQ(tools.calls[0].timeout, std::chrono::seconds(10));
    // The Windows folder was given with a trailing backslash, which must not be doubled in the
    // tool's path.
    EXPECT_EQ(tools.calls[1].program, "D:\\Win\\System32\\icacls.exe");
    // The folder grants carry (OI)(CI), so files and subfolders created inside inherit them.
    // S-1-5-18 is the well-known identifier of the local system account.
    EXPECT_EQ(
        tools.calls[1].arguments,
        (std::vector<std::string>{folder, "/inheritance:r", "/grant:r",
                                  "*S-1-5-21-100-200-1001:(OI)(CI)F", "*S-1-5-18:(OI)(CI)F"}));
    EXPECT_EQ(tools.calls[1].timeout, std::chrono::seconds(20));

    platform.protect(dir.path(), PrivateKind::file);
    // The count rises from two to four because whoami is run again before icacls, which puts the
    // new grant at index 3. Its entries have no inheritance flags, as a file has no children.
    ASSERT_EQ(tools.calls.size(), 4u) << "the file kind of the same path is a new pair";
    EXPECT_EQ(tools.calls[3].arguments,
              (std::vector<std::string>{folder, "/inheritance:r", "/grant:r",
                                        "*S-1-5-21-100-200-1001:F", "*S-1-5-18:F"}));

    FakeWindowsTools other_tools;
    WindowsAclPlatform other_application(other_tools, "");
    other_application.protect(dir.path(), PrivateKind::folder);
    ASSERT_EQ(other_tools.calls.size(), 2u) << "each application keeps its own record";
    // An empty Windows folder falls back to C:\Windows.
    EXPECT_EQ(other_tools.calls[1].program, "C:\\Windows\\System32\\icacls.exe");
}

TEST(PrivateStorage, WindowsToolFailuresCarryTheOwnersSentence) {
    TempDir dir;
    // The first row has a usable identity but exit code 1, so the exit code decides before the
    // output does. Two rows of output are refused, as the owner would be ambiguous. The last row
    // is accepted: doubled quotes and a comma inside a quoted field, an unquoted identifier and an
    // extra field are all valid CSV.
    const std::pair<WindowsToolResult, const char*> whoami_cases[] = {
        {{1, "\"host\\owner\",\"S-1-5-21-1\""},
         "Windows could not identify the current Quorvanta owner."},
        {{0, ""}, "Windows returned an invalid Quorvanta owner identity."},
        {{0, "\"host\\owner\""}, "Windows returned an invalid Quorvanta owner identity."},
        {{0, "\"host\\owner\",\"S-1-\""}, "Windows returned an invalid Quorvanta owner identity."},
        {{0, "\"host\\owner\",\"S-1-5-21 1\""},
         "Windows returned an invalid Quorvanta owner identity."},
        {{0, "\"a\",\"S-1-5-1\"\r\n\"b\",\"S-1-5-2\""},
         "Windows returned an invalid Quorvanta owner identity."},
        {{0, "\"unclosed,\"S-1-5-1\""}, "Windows returned an invalid Quorvanta owner identity."},
        {{0, "\"host, \"\"owner\"\"\",S-1-5-21-7,extra\n"}, ""},
    };
    for (const auto& [whoami, sentence] : whoami_cases) {
        FakeWindowsTools tools;
        tools.whoami = whoami;
        EXPECT_EQ(windows_failure(tools, dir.path()), sentence) << "input: " << whoami.output;
    }

    FakeWindowsTools tools;
    tools.icacls = {5, "Access is denied."};
    WindowsAclPlatform platform(tools, "C:\\Windows");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            platform.protect(dir.path(), PrivateKind::folder);
            ADD_FAILURE() << "a failing icacls was taken as success";
        } catch (const PrivateStorageError& e) {
            EXPECT_EQ(e.what(), "Windows could not protect private Quorvanta storage at " +
                                    dir.path().string() + ".");
        }
    }
    // Two attempts with two tool runs each make four. Had the failure been remembered as done, the
    // second attempt would have run nothing and thrown nothing.
    EXPECT_EQ(tools.calls.size(), 4u) << "a failed protection is not recorded as done";
}
