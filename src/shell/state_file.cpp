/*
 * Writes small JSON state files by rendering the value to text and handing it to the shared atomic
 * file replacement in one step.
 */
#include "shell/state_file.hpp"

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/posix_file.hpp"

namespace quorvanta::shell {

void write_state_file(const std::filesystem::path& path, const nlohmann::json& value,
                      const std::optional<std::string>& temp_name) {
    posix_file::replace_file(path, json_text::state_file(value), {.temporary_name = temp_name});
}

}  // namespace quorvanta::shell
