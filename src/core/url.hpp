#pragma once
/// Reading addresses: the parts of a URL as the generic syntax splits them, the characters no
/// address of ours may carry, percent-decoding and form encoding.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanta::url {

/// The parts of a URL, each as written (nothing decoded).
struct Parts {
    std::string scheme;                   ///< empty when the text has none
    bool has_authority = false;           ///< the text had "//" after the scheme
    std::optional<std::string> userinfo;  ///< everything before the authority's last "@"
    std::string host;                     ///< as written, brackets of an IPv6 address kept
    std::optional<int> port;              ///< absent when not written or written empty
    std::string path;
    std::optional<std::string> query;     ///< after "?", when a "?" was written
    std::optional<std::string> fragment;  ///< after "#", when a "#" was written

    /// The host case-folded, without the brackets of an IPv6 address.
    std::string hostname() const;
    /// The user name of the user information (before its first ":"), still percent-encoded.
    std::optional<std::string> username() const;
    /// The password of the user information (after its first ":"), still percent-encoded.
    std::optional<std::string> password() const;
    /// The path and, when written, "?" and the query: what a request line carries.
    std::string target() const;
};

/*
** Splits a URL into its parts. std::nullopt when the port is not a number from 0 to 65535 or
** the brackets of an IPv6 host do not pair up; every other text splits (possibly into a bare
** path).
*/
std::optional<Parts> split(std::string_view text);

/// True for text holding a backslash, a control character (C0, DEL, C1) or any white space.
bool has_unsafe_characters(std::string_view text);

/// Decodes "%XX" escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

/// Form encoding of name and value pairs: letters, digits and "_.-~" as they are, a blank as
/// "+", every other byte as "%XX", pairs joined by "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace quorvanta::url
