#pragma once
/// ZIP archives made in memory (libzip), every member deflate-compressed.

#include <string>
#include <utility>
#include <vector>

namespace quorvanta::zip_writer {

/// A member: its name inside the archive and its bytes.
using Member = std::pair<std::string, std::string>;

/*
** The bytes of a ZIP archive holding the members in the order given, each deflated, names
** marked as UTF-8. An empty list gives an empty archive. Throws std::runtime_error when libzip
** fails (out of memory) or a name is repeated.
*/
std::string deflated_zip(const std::vector<Member>& members);

}  // namespace quorvanta::zip_writer
