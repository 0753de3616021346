/*
 * Reads and replaces the JSON state files of the updates folder and provides the two locks around
 * them. Writes go through atomic_json and reads through read_json; write_status joins them into
 * read, merge and replace, which loses members if two writers overlap, so its callers need the
 * locks. The mutex keeps threads of this process apart, and UpdateLock keeps processes apart.
 */
#include "updates/update_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/clock.hpp"
#include "core/json_text.hpp"
#include "updates/update_error.hpp"

namespace quorvanta::updates {

namespace fs = std::filesystem;

fs::path data_path(const Config& config, std::string_view name) {
    std::string folder = config.str("UPDATE_DIR");
    // With HOME set to /home/o, "~/updates" becomes "/home/o/updates"; without HOME the "~" stays
    // an ordinary character of the path.
    if (!folder.empty() && folder[0] == '~') {
        const char* home = std::getenv("HOME");
        if (home != nullptr) folder = std::string(home) + folder.substr(1);
    }
    return name.empty() ? fs::path(folder) : fs::path(folder) / fs::path(name);
}

void make_private_folder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

void atomic_json(const fs::path& path, const nlohmann::json& object) {
    make_private_folder(path.parent_path());
    std::ostringstream temporary;
    // Process and thread id keep two writers from sharing one temporary file.
    temporary << "." << path.filename().string() << "." << ::getpid() << "."
              << std::this_thread::get_id() << ".tmp";
    posix_file::replace_file(path, json_text::state_file(object),
                             {.temporary_name = temporary.str()});
    ::chmod(path.c_str(), 0600);
}

std::string read_state_bytes(const fs::path& path, std::uintmax_t limit) {
    const std::string name = path.filename().string();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!ec && fs::is_regular_file(status)) {
        // Checking the size first avoids loading a huge file. The check after reading covers a
        // file that grew meanwhile or has no regular size. Exactly 1048576 bytes pass the default
        // limit; one more is refused.
        const std::uintmax_t size = fs::file_size(path, ec);
        if (!ec && size > limit) throw UpdateError(name + " is unexpectedly large.");
    }
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        text.assign(std::istreambuf_iterator<char>(in), {});
        if (text.size() > limit) throw UpdateError(name + " is unexpectedly large.");
    }
    // A file that could not be opened is caught here. An empty one opens normally and returns "",
    // which parse_state_object refuses as not being JSON.
    if (!in && !in.eof()) throw UpdateError("Could not read " + name + ".");
    return text;
}

nlohmann::json parse_state_object(std::string_view bytes, std::string_view name) {
    nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded()) throw UpdateError("Could not read " + std::string(name) + ".");
    if (!value.is_object()) throw UpdateError(std::string(name) + " is not a JSON object.");
    return value;
}

nlohmann::json read_json(const fs::path& path, std::uintmax_t limit) {
    std::error_code ec;
    // Only a file known to be missing counts as empty; a failed lookup, such as a denied folder,
    // goes on to the read and is refused there.
    if (fs::status(path, ec).type() == fs::file_type::not_found) return nlohmann::json::object();
    return parse_state_object(read_state_bytes(path, limit), path.filename().string());
}

std::string utc_now() { return clock::iso_utc(clock::now()); }

nlohmann::json write_status(const Config& config, const nlohmann::json& members) {
    const fs::path path = data_path(config, "status.json");
    nlohmann::json status;
    try {
        status = read_json(path);
    } catch (const UpdateError&) {
        status = nlohmann::json::object();
    }
    for (const auto& [key, value] : members.items()) status[key] = value;
    // Set after the merge, so `members` cannot override the schema or the running version.
    status["schema"] = UPDATE_SCHEMA;
    status["installed_version"] = config.str("APPLICATION_VERSION");
    atomic_json(path, status);
    return status;
}

std::mutex& update_mutex() {
    // One update operation per process: the mutex lives as long as the process does.
    static std::mutex mutex;
    return mutex;
}

UpdateLock::UpdateLock(const Config& config) : UpdateLock(data_path(config)) {}

UpdateLock::UpdateLock(const fs::path& folder) {
    make_private_folder(folder);
    const fs::path path = folder / "operation.lock";
    // O_NOFOLLOW refuses a symbolic link in the lock file's place. The file itself stays after
    // use, since the lock belongs to the open descriptor.
    fd_ = posix_file::open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    // Waits until the holder lets go; a signal interrupts the wait with EINTR and only restarts
    // it.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP) {
            throw UpdateError("This operating system cannot lock software updates safely.");
        }
        throw std::system_error(errno, std::generic_category(), "lock " + path.string());
    }
}

}  // namespace quorvanta::updates
