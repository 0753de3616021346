/*
 * Parses JSON under a callback that counts open containers and throws a private type to abandon
 * input nested too deeply; callers get the same empty result for each refusal.
 */
#include "core/json_read.hpp"

#include "core/text.hpp"

namespace quorvanta::json_read {

namespace {

struct TooDeep {};

}  // namespace

std::optional<nlohmann::json> parse_bounded(std::string_view text, int max_depth) {
    if (!text::is_valid_utf8(text)) return std::nullopt;
    int open = 0;  // arrays and objects begun and not yet ended
    const nlohmann::json::parser_callback_t guard =
        [max_depth, &open](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
            using Event = nlohmann::json::parse_event_t;
            if (event == Event::object_start || event == Event::array_start) {
                // With a limit of 2, [[1]] passes, while [[[ throws at the third bracket, before
                // anything deeper is read.
                if (++open > max_depth) throw TooDeep{};
            } else if (event == Event::object_end || event == Event::array_end) {
                --open;
            }
            // False would drop the value from the result.
            return true;
        };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), guard);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const TooDeep&) {
        return std::nullopt;
    }
}

}  // namespace quorvanta::json_read
