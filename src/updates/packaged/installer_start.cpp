#include "updates/packaged/installer_start.hpp"

#include "core/process.hpp"

namespace quorvanta::updates::packaged {

void SystemInstallerStarter::start(const std::filesystem::path& installer,
                                   const std::vector<std::string>& arguments) {
    process::Launch launch;
    launch.program = installer;
    launch.args = arguments;
    launch.inherit = {"PATH",        "SystemRoot", "SYSTEMROOT",   "TEMP",         "TMP",
                      "USERPROFILE", "APPDATA",    "LOCALAPPDATA", "ProgramFiles", "windir"};
    launch.working_directory = installer.parent_path();
    // Not waited for: the installer closes this program and starts the new version itself.
    process::launch(launch);
}

}  // namespace quorvanta::updates::packaged
