/*
 * Decides whether a recorded click or dropdown choice may be saved and replayed, and whether the
 * browser may open an address. JSON members are first reduced to cleaned labels and fingerprints,
 * and validate_recorded_action judges those against one shared set of word lists. The live
 * re-check, the decoder and the recalibration test go through that same function, so a rule
 * changed there changes all of them. Refusals travel as ValidationError; the two noexcept
 * functions turn exceptions into a plain yes or no.
 */
#include "bank/browser/download_paths.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace quorvanta::bank {

namespace {

using nlohmann::json;

// The word lists. Labels reach them cleaned (single blanks), but the patterns accept any run
// of white space so a label read some other way matches the same words.
struct WordLists {
    // Searched for anywhere in a label. The word boundaries keep longer words out, so "order" is
    // found in "Order status" but not in "Border". Adjacent literals join into one pattern, so
    // each piece but the last must end in a bar or two phrases would run together.
    Regex blocked{R"(\b(?:transfer|move\s+money|wire|zelle|send|send\s+money|pay\s+bill|)"
                  R"(make\s+payment|schedule\s+payment|deposit\s+check|trade|buy|sell|order|)"
                  R"(withdraw|open\s+account|close\s+account|confirm\s+payment|)"
                  R"(submit\s+payment)\b)",
                  Regex::IGNORECASE};
    // Used with fullmatch, so "More" is refused here while "More activity" goes on to the export
    // lists.
    Regex generic_whole{R"((?:ok|next|go|done|yes|more|menu|option|options|select))",
                        Regex::IGNORECASE};
    Regex generic_start{R"((?:confirm|continue|submit)\b)", Regex::IGNORECASE};
    Regex export_click{R"(\b(?:account\s+activity|recent\s+activity|transactions?\s+history|)"
                       R"(download(?:\s+(?:transactions?|activity|file))?|)"
                       R"(export(?:\s+(?:transactions?|activity|file))?|)"
                       R"(csv|qfx|qbo|ofx|quicken|quickbooks|microsoft\s+excel|file\s+type|)"
                       R"(file\s+format|date\s+range|timeframe|period\s+ending)\b)",
                       Regex::IGNORECASE};
    // Names the dropdown, not the choice made in it. A bare "Period" or "Format" passes here but
    // not for a click, and the chosen text must then match export_selection as well.
    Regex export_select{R"(\b(?:transactions?\s+history|activity|file\s+type|file\s+format|)"
                        R"(format|date\s+range|timeframe|period|statement\s+period)\b)",
                        Regex::IGNORECASE};
    // Must cover the whole chosen text: "Last 90 days" matches, "Last 90 days and transfers" does
    // not.
    Regex export_selection{
        R"((?:(?:csv|qfx|qbo|ofx|quicken|quickbooks|microsoft\s+excel)(?:\s+format)?|)"
        R"(current\s+transactions?|custom\s+date\s+range|)"
        R"(period\s+ending\s+[0-9]{1,2}/[0-9]{1,2}/[0-9]{4}|)"
        R"(last\s+[0-9]+\s+(?:days?|months?)|this\s+month|last\s+month|year\s+to\s+date))",
        Regex::IGNORECASE};
};

const WordLists& words() {
    // Built on the first call and kept, so the patterns are compiled once and concurrent first
    // calls are safe by the language's rule for local statics.
    static const WordLists lists;
    return lists;
}

const json& member(const json& object, std::string_view key) {
    // One shared null stands for every absent member, which lets callers chain lookups without
    // checks. In the other case the reference points into the object, which must outlive it.
    static const json missing;
    if (!object.is_object()) return missing;
    const auto found = object.find(key);
    return found == object.end() ? missing : *found;
}

// A fingerprint field: the text of the value, trimmed and lower-cased.
std::string fingerprint_field(const json& value) {
    // An absent or null field becomes empty text, and an empty tag is in neither tag list.
    return text::lower(text::trim(normalized_label(value)));
}

bool contains_tag(const auto& tags, std::string_view tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Whether a label (and, for a select, its chosen text) is provably about exporting
// transactions. Throws the refusal's sentence.
void check_export_semantics(std::string_view kind, const std::string& label,
                            const std::string& selected_text) {
    const WordLists& w = words();
    if (label.empty())
        throw ValidationError("Recorded controls must have a stable semantic label.");
    // Comes before the export words, so a label that holds both, such as "Download wire activity",
    // is refused.
    if (w.blocked.contains(label)) throw ValidationError("Blocked a money-moving action: " + label);
    // Also outranks the export words: "Confirm download" is refused although "download" is on the
    // click list.
    if (w.generic_whole.fullmatch(label) || w.generic_start.match(label)) {
        throw ValidationError("Refused a generic or ambiguous control: " + label);
    }
    // Any kind other than "click" is treated as a dropdown below; validate_recorded_action has
    // already narrowed the kind to the two. The chosen text plays no part for a click.
    if (kind == "click") {
        if (!w.export_click.contains(label)) {
            throw ValidationError("Refused a control that is not specific to transaction export: " +
                                  label);
        }
        return;
    }
    if (!w.export_select.contains(label)) {
        throw ValidationError("Refused a dropdown that is not specific to transaction export: " +
                              label);
    }
    // With the label "Date range", the choice "Last 90 days" passes and an empty choice is
    // refused.
    if (selected_text.empty() || !w.export_selection.fullmatch(selected_text)) {
        throw ValidationError(
            "Recorded export dropdown choices must describe a supported file format or "
            "transaction period.");
    }
}

}  // namespace

std::string normalized_label(const json& value) {
    std::string raw;
    switch (value.type()) {
        case json::value_t::string:
            raw = value.get_ref<const std::string&>();
            break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            // Zero leaves the text empty, so a numeric 0 counts as no label, while 12 becomes
            // "12".
            if (value != 0) raw = value.dump();
            break;
        case json::value_t::number_float:
            if (value.get<double>() != 0.0) raw = text::shortest_number_text(value.get<double>());
            break;
        case json::value_t::boolean:
            if (value.get<bool>()) raw = "True";
            break;
        // Null, arrays and objects carry no label text.
        default:
            break;
    }
    // The cut comes last, so runs of white space do not use up the limit. Saved and live labels
    // are cut alike, so two long ones are compared only by the part that is kept.
    return text::cut(text::collapse_whitespace(text::sanitize_utf8(raw)), MAX_LABEL_LENGTH);
}

std::optional<json> clean_fingerprint(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const std::string tag = fingerprint_field(member(value, "tag"));
    const std::string role =
        text::cut(fingerprint_field(member(value, "role")), MAX_FINGERPRINT_FIELD_LENGTH);
    const std::string type =
        text::cut(fingerprint_field(member(value, "type")), MAX_FINGERPRINT_FIELD_LENGTH);
    // For example, tag "SPAN" with role "Button" becomes span and button and is accepted, while a
    // div without a role is not a control. The tag needs no cut, since it must equal a listed one.
    const bool control =
        contains_tag(FINGERPRINT_TAGS, tag) ||
        (contains_tag(ARIA_CONTROL_TAGS, tag) && (role == "link" || role == "button"));
    if (!control) return std::nullopt;
    return json{{"tag", tag}, {"role", role}, {"type", type}};
}

json validate_recorded_action(const json& action, bool allow_legacy) {
    const json& kind_value = member(action, "kind");
    // A kind that is not text becomes empty and gets the same refusal as an unknown one. The
    // comparison is exact, so "Click" is refused.
    const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : "";
    if (kind != "click" && kind != "select") {
        throw ValidationError("The recorder accepts only click and select actions.");
    }
    const json& selector_value = member(action, "selector");
    const std::string selector =
        selector_value.is_string()
            ? text::trim(text::sanitize_utf8(selector_value.get<std::string>()))
            : "";
    if (selector.empty() || text::length(selector) > MAX_SELECTOR_LENGTH) {
        throw ValidationError("Recorded selector is missing or too long.");
    }
    const std::string label = normalized_label(member(action, "label"));
    const std::string selected_text = normalized_label(member(action, "selected_text"));
    const std::optional<json> fingerprint = clean_fingerprint(member(action, "fingerprint"));

    // Either gap is enough to count as legacy: no label text, or no usable fingerprint.
    const bool legacy_shape = label.empty() || !fingerprint;
    // Allowing legacy actions spares only the incomplete ones; an action with both label and
    // fingerprint is still checked. In strict mode every action is checked, so an empty label is
    // refused here.
    if (!(allow_legacy && legacy_shape)) check_export_semantics(kind, label, selected_text);
    // Reached in strict mode only after the label has passed, so a bad label is reported before a
    // missing fingerprint.
    if (!fingerprint && !allow_legacy) {
        throw ValidationError(
            "The saved control has no semantic fingerprint; recalibrate this connection.");
    }

    // Built afresh instead of copied, so unknown members of the input are dropped, as is a chosen
    // text attached to a click.
    json cleaned = {{"kind", kind}, {"selector", selector}, {"label", label}};
    if (fingerprint) cleaned["fingerprint"] = *fingerprint;
    if (kind == "select" && !selected_text.empty()) cleaned["selected_text"] = selected_text;
    return cleaned;
}

json validate_live_recorded_action(const json& action, const json& live_control) {
    // The strict form guarantees that the fingerprint and label read below are present.
    json saved = validate_recorded_action(action, false);
    const std::optional<json> live = clean_fingerprint(member(live_control, "fingerprint"));
    if (!live)
        throw ValidationError("The live bank control has no supported semantic fingerprint.");
    // Tag, role and type must all agree: an input whose type went from "button" to "submit" is
    // refused.
    if (*live != saved["fingerprint"]) {
        throw ValidationError(
            "The saved bank control's element type changed; recalibrate this connection.");
    }
    const std::string live_label = normalized_label(member(live_control, "label"));
    const std::string saved_label = saved["label"].get<std::string>();
    if (text::casefold(live_label) != text::casefold(saved_label)) {
        throw ValidationError(
            "The saved bank control's label changed; recalibrate this connection.");
    }
    std::string live_selected = normalized_label(member(live_control, "selected_text"));
    // A control that reports no choice is judged by the saved one.
    if (live_selected.empty()) live_selected = saved.value("selected_text", std::string());
    // The label can differ from the saved one only in letter case by now, but the live choice may
    // be a new one and has to describe an export too.
    check_export_semantics(saved["kind"].get<std::string>(), live_label, live_selected);
    return saved;
}

json decode_macro(std::string_view text) {
    if (text.empty()) return json::array();
    // Without exceptions, unreadable text comes back as a discarded value, which the next line
    // turns into the refusal.
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) throw ValidationError("The saved sync path is corrupted.");
    if (!value.is_array() || value.size() > MAX_RECORDED_ACTIONS) {
        throw ValidationError("The saved sync path is invalid or too long.");
    }
    json actions = json::array();
    // One refused action makes the whole path fail; no shortened list is returned.
    for (const json& element : value) actions.push_back(validate_recorded_action(element, true));
    return actions;
}

bool macro_requires_recalibration(std::string_view text) noexcept {
    try {
        if (text.empty()) return false;
        // Called only for its refusals. Once it returns, the text is known to be a list within the
        // size limit. The second pass is strict, so a legacy action without a fingerprint decodes
        // here and still makes the answer true.
        decode_macro(text);
        for (const json& element : json::parse(text)) validate_recorded_action(element, false);
        return false;
    } catch (const ValidationError&) {
        return true;
    } catch (const std::exception&) {
        // Anything the decoder cannot read is a path that cannot replay.
        return true;
    }
}

bool is_allowed_url(std::string_view address,
                    const std::vector<std::string>& allowed_domains) noexcept {
    try {
        if (address.empty() || url::has_unsafe_characters(address)) return false;
        const std::optional<url::Parts> parts = url::split(address);
        if (!parts) return false;
        const std::string scheme = text::ascii_lower(parts->scheme);
        // Decided before the host is looked at, so the allowed domains play no part for these
        // schemes.
        if (scheme == "about" || scheme == "chrome" || scheme == "chrome-extension") return true;
        if (scheme != "https" || !parts->has_authority || parts->userinfo) return false;
        std::string host = text::lower(parts->hostname());
        // One trailing dot is dropped so that both spellings of a host compare equal; a host that
        // was only a dot is refused next.
        if (!host.empty() && host.back() == '.') host.pop_back();
        if (host.empty()) return false;
        for (const std::string& allowed : allowed_domains) {
            const std::string domain = text::lower(allowed);
            // Empty text is a suffix of every host, so a blank entry is passed over.
            if (domain.empty()) continue;
            if (host == domain) return true;
            if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
                host[host.size() - domain.size() - 1] == '.') {
                return true;
            }
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace quorvanta::bank
