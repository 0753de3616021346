/*
 * Creates a uniquely named folder under the system's temporary folder and deletes it with its
 * contents on destruction.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvanta {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvanta-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so `pattern` is the real path only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Without owner rights on the folder, remove_all could not list or delete its entries; errors
    // are dropped because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvanta
