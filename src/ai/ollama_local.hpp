#pragma once
/// Ollama, which runs models on this computer: finding the program, model names, the child
/// environment that points every run at the local service, the installed-model check, and the
/// Windows form of a path for an Ollama installed on Windows and used from WSL.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace quorvanta::ai {

/// The local Ollama service, reached without encryption on the loopback address.
inline constexpr std::string_view OLLAMA_SERVICE_URL = "http://127.0.0.1:11434";

/// An Ollama model name: a letter or digit, then letters, digits, ".", "_", "/" and "-", and
/// optionally ":" and a tag of letters, digits, ".", "_" and "-"; at most 100 characters.
inline constexpr std::string_view MODEL_PATTERN =
    "[A-Za-z0-9][A-Za-z0-9._/-]*(?::[A-Za-z0-9._-]+)?";
inline constexpr std::size_t MAX_MODEL_NAME_LENGTH = 100;

/// How long the model list may take.
inline constexpr std::chrono::seconds OLLAMA_LIST_TIMEOUT{15};
/// How long the WSL path conversion may take.
inline constexpr std::chrono::seconds WSLPATH_TIMEOUT{5};

/*
** The Ollama program. A configured name is looked up as a command, else taken ("~" expanded) when
** it names a regular file; else there is none. With nothing configured: a Windows installation
** seen from WSL (every user's, then the USER's), the user-local installs under the home folder,
** /usr/local/bin, /usr/bin, then the search path; the first executable regular file wins.
*/
std::optional<std::filesystem::path> resolve_ollama_binary(std::string_view configured = "");

/*
** The trimmed model name with its case kept. Throws ValidationError "Enter the name of an
** installed Ollama vision model.", "The Ollama model name contains unsupported characters." or
** "Choose a local Ollama model; cloud models are not allowed."
*/
std::string normalize_ollama_model(std::string_view value);

/// The whole environment of an Ollama child: PATH, LANG, LC_ALL, TZ and the Windows folder
/// variables that are set, and OLLAMA_HOST the local service. No API key ever passes.
Environment _ollama_environment();

/*
** The Ollama program, after checking that `model` is installed locally (exact name and tag, any
** letter case). Throws ReceiptAnalysisError "Ollama is not installed on this computer.", "The
** local Ollama service is not available." or "Ollama model {model} is not installed locally.
** Quorvanta will not download it automatically." Nothing is ever downloaded.
*/
std::filesystem::path require_local_ollama_model(std::string_view configured_binary,
                                                 std::string_view model);

/// The Windows form of `path` from `wslpath -w`; `path` unchanged when the tool is missing,
/// fails, outlives 5 s or prints nothing.
std::string _windows_path(const std::filesystem::path& path);

}  // namespace quorvanta::ai
