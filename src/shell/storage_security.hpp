#pragma once
/// Owner-only storage: private folders (0700), private files (0600) and private random secret
/// files. On Windows the modes are backed by an explicit access-control list, applied through a
/// platform object that the application owns, so every application keeps its own record of what
/// it already protected.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanta::shell {

/// A private-storage step failed; `what()` is the owner's sentence.
class PrivateStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class PrivateKind { folder, file };

/// The protection a platform adds beyond file modes.
class PrivateStoragePlatform {
public:
    virtual ~PrivateStoragePlatform() = default;
    /// Makes `path` owner-only beyond its mode. Throws PrivateStorageError with the sentence.
    virtual void protect(const std::filesystem::path& path, PrivateKind kind) = 0;
};

/// Linux and WSL: the file modes are the whole protection, so this adds nothing.
class PosixStoragePlatform final : public PrivateStoragePlatform {
public:
    void protect(const std::filesystem::path&, PrivateKind) override {}
};

/// What a Windows tool returned: its exit status and its standard output.
struct WindowsToolResult {
    int exit_code = 0;
    std::string output;
};

/// Starts Windows tools for the access-control step; the Windows edition spawns them, tests fake
/// them.
class WindowsToolRunner {
public:
    virtual ~WindowsToolRunner() = default;
    /*
    ** Runs `program` (a bare name is looked up on the program search path) with `arguments`, no
    ** console window and no shell, and waits at most `timeout`. Throws when the tool cannot be
    ** started or outlives its time-out.
    */
    virtual WindowsToolResult run(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  std::chrono::seconds timeout) = 0;
};

/// Windows: an access-control list without inheritance that grants full control to the current
/// user and the local system account alone. Each (resolved path, kind) is protected once.
class WindowsAclPlatform final : public PrivateStoragePlatform {
public:
    /// `system_root` is the SystemRoot variable; blank means "C:\Windows".
    WindowsAclPlatform(WindowsToolRunner& tools, std::string_view system_root);

    /*
    ** Looks up the owner with whoami.exe and applies the list with icacls.exe from System32.
    ** Throws PrivateStorageError "Windows could not identify the current Quorvanta owner.",
    ** "Windows returned an invalid Quorvanta owner identity." or "Windows could not protect
    ** private Quorvanta storage at {path}."; a tool failure of the runner passes on.
    */
    void protect(const std::filesystem::path& path, PrivateKind kind) override;

private:
    WindowsToolRunner& tools_;
    std::string icacls_;
    std::mutex mutex_;
    std::set<std::pair<std::string, PrivateKind>> protected_;
};

/*
** Creates the folder and any missing parents (the folder itself with mode 0700), sets its mode to
** 0700 (a refusal is ignored) and applies the platform's folder protection. Returns `path`.
** Throws std::filesystem::filesystem_error or std::system_error when the folder cannot be made;
** PrivateStorageError from the platform step.
*/
std::filesystem::path ensure_private_directory(PrivateStoragePlatform& platform,
                                               const std::filesystem::path& path);

/*
** When the file exists, sets its mode to 0600 (a refusal is ignored) and applies the platform's
** file protection; a missing file stays missing. Returns `path`.
*/
std::filesystem::path ensure_private_file(PrivateStoragePlatform& platform,
                                          const std::filesystem::path& path);

/*
** Reads the secret `filename` in the private `directory`, creating it once when missing: 32
** random bytes as 64 lowercase hexadecimal characters and a line feed, mode 0600. The file
** appears complete or not at all, so processes starting together all read the first value.
** Returns the trimmed value. Throws PrivateStorageError "The private secret at {path} is
** invalid." for a value shorter than 64 characters or one that is not ASCII; std::system_error
** when the file cannot be read or written.
*/
std::string load_or_create_private_secret(PrivateStoragePlatform& platform,
                                          const std::filesystem::path& directory,
                                          std::string_view filename);

}  // namespace quorvanta::shell
