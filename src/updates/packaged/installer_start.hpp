#pragma once
/// Starting the packaged edition's installer: the one step of its update that only Windows can
/// carry out, behind an interface so that every other step runs and is tested on any system.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvanta::updates::packaged {

/// The arguments of a silent install that closes, replaces and restarts the application.
inline const std::vector<std::string> INSTALLER_ARGUMENTS = {
    "/VERYSILENT",        "/SUPPRESSMSGBOXES",    "/NORESTART",
    "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS", "/LAUNCHAFTER=1"};

class InstallerStarter {
public:
    virtual ~InstallerStarter() = default;
    /// Starts `installer` with `arguments` and does not wait for it. Throws std::exception when
    /// it cannot be started.
    virtual void start(const std::filesystem::path& installer,
                       const std::vector<std::string>& arguments) = 0;
};

/// Starts the installer as a detached program of its own (new session, no shell, an
/// allow-listed environment).
class SystemInstallerStarter : public InstallerStarter {
public:
    void start(const std::filesystem::path& installer,
               const std::vector<std::string>& arguments) override;
};

}  // namespace quorvanta::updates::packaged
