#pragma once
/*
** The assistant engines: the interface every engine offers, the answer schema handed to the
** tools, the normalisation that every answer passes (texts cut, evidence restricted to the
** snapshot's identifiers, at most 12 evidence records and 10 limitations), and the three engines
** that run Claude Code, Codex or a local Ollama model over one snapshot.
*/

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ai/cli_tools.hpp"

namespace quorvanta::insights {

/// An engine or the engine factory failed; `what()` is a complete sentence for the page.
class FinancialAssistantError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Limits of a normalised answer.
inline constexpr std::size_t MAX_ANSWER_LENGTH = 20000;
inline constexpr std::size_t MAX_EVIDENCE = 12;
inline constexpr std::size_t MAX_EVIDENCE_LABEL = 200;
inline constexpr std::size_t MAX_EVIDENCE_VALUE = 500;
inline constexpr std::size_t MAX_EVIDENCE_SOURCE = 200;
inline constexpr std::size_t MAX_LIMITATIONS = 10;
inline constexpr std::size_t MAX_LIMITATION_LENGTH = 500;

/// An engine: answers one question over one snapshot.
class FinancialAssistant {
public:
    virtual ~FinancialAssistant() = default;
    /// The provider key, stored with a saved analysis.
    virtual std::string engine() const = 0;
    /// The model name, stored with a saved analysis.
    virtual std::string model() const = 0;
    /// The normalised answer to `question` over `context`. Throws FinancialAssistantError.
    virtual nlohmann::ordered_json answer(std::string_view question,
                                          const nlohmann::ordered_json& context) const = 0;
};

/// The answer schema: exactly `answer`, `evidence` (label, value, source) and `limitations`.
const nlohmann::ordered_json& answer_schema();
/// The answer schema as compact ASCII JSON, as the tools receive it.
std::string answer_schema_text();

/*
** The answer `raw` within its limits, evidence kept only when its source is in
** `allowed_sources` (every non-empty source when none is given). Throws FinancialAssistantError
** "Claude returned an unreadable answer." when `raw` is no object and "Claude returned an empty
** answer." when its answer is blank.
*/
nlohmann::ordered_json normalize_answer(const nlohmann::ordered_json& raw,
                                        const std::set<std::string>* allowed_sources = nullptr);

/// What the three engines share: the program, the time-out and where run folders go.
class ToolAssistant : public FinancialAssistant {
public:
    std::string model() const override { return model_; }

protected:
    ToolAssistant(std::string binary, std::string model, std::int64_t timeout_seconds,
                  ai::RunFolders folders);
    /// "{tool} did not finish within {seconds} seconds."
    std::string timed_out(std::string_view tool) const;

    std::string binary_;
    std::string model_;
    std::int64_t timeout_seconds_;
    ai::RunFolders folders_;
};

/// Claude Code through the owner's Claude subscription, reading only the snapshot file.
class ClaudeFinancialAssistant : public ToolAssistant {
public:
    /// `effort` other than "low", "medium" or "high" becomes "low".
    explicit ClaudeFinancialAssistant(std::string binary = "claude", std::string model = "sonnet",
                                      std::int64_t timeout_seconds = 240,
                                      std::string_view effort = "low", ai::RunFolders folders = {});
    std::string engine() const override { return "claude_subscription"; }
    const std::string& effort() const { return effort_; }
    nlohmann::ordered_json answer(std::string_view question,
                                  const nlohmann::ordered_json& context) const override;

private:
    std::string effort_;
};

/*
** The shown detail of a failed Claude run: its standard error made safe; else the first
** non-blank text of `result`, `message` or `error` of a JSON object on standard output, made
** safe; else standard output that is not JSON, made safe; else nothing.
*/
std::string _claude_failure_detail(std::string_view output, std::string_view errors);

}  // namespace quorvanta::insights
