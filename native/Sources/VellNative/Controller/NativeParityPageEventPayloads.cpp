/*
 * Checks the JSON that goes to the page with an event and words the first mismatch it finds. A
 * table pairs an event name with a check function; payloadProblem looks the name up and hands the
 * payload over. The checks are built from small predicates and from expectDictionary, which tests
 * an object's keys and values; the transcript check then compares fields with one another. An
 * empty Problem means the payload fits, so a check can stop at its first failure. Nothing here
 * changes the payload or keeps state between calls.
 */
#include "Controller/NativeParityPageEventPayloads.hpp"

#include "Base/Uuid.hpp"
#include "Cleanup/GrammarCorrectionOutcome.hpp"
#include "Controller/NativeParityController.hpp"

#include <cmath>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace vell::PageEvent {

namespace {

using nlohmann::json;
using Problem = std::optional<std::string>;
using Controller = NativeParityController;

// JSON text for a message; never throws on text that is not valid UTF-8.
std::string shown(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Problem expectNull(const json& payload) {
    if (payload.is_null()) return std::nullopt;
    return "expected null";
}

Problem expectString(const json& payload) {
    if (payload.is_string()) return std::nullopt;
    return "expected a string";
}

// The comparison is exact: one changed space or full stop in a fixed sentence makes it unexpected
// text.
Problem expectOneOf(const json& payload, std::initializer_list<const char*> texts) {
    if (!payload.is_string()) return "expected a string";
    for (const char* text : texts)
        if (payload.get_ref<const std::string&>() == text) return std::nullopt;
    return "unexpected text \"" + payload.get<std::string>() + "\"";
}

// Strictly longer than both ends together, so at least one character stands between them and the
// two cannot overlap. "Listening through ." has 19 characters, 18 + 1, and is refused for its
// missing name.
bool hasAround(const std::string& text, std::string_view prefix, std::string_view suffix) {
    return text.size() > prefix.size() + suffix.size() && text.starts_with(prefix) && text.ends_with(suffix);
}

// Only the two ends are compared, so the words between them may vary. Null and other non-strings
// give false, which transcriptProblem relies on when it compares this result with history_id.
bool isHistoryUnsavedWarning(const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.starts_with(historyUnsavedWarning) && text.ends_with(historyRetryText);
}

// The library keeps signed and unsigned integers apart: 5 may be stored as either, so both kinds
// are accepted. A number stored as floating point, such as 5.0, fails even though it is whole.
bool isInteger(const json& value, bool nonNegative) {
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && (!nonNegative || value.get<std::int64_t>() >= 0);
}

// The keys of `payload` must be exactly `keys`, each value passing its test.
using KeyTest = std::pair<const char*, std::function<bool(const json&)>>;
Problem expectDictionary(const json& payload, const std::vector<KeyTest>& keys) {
    if (!payload.is_object()) return "expected a dictionary";
    // The loop below only proves that the expected keys are there; equal sizes rule out extra
    // ones. This holds as long as `keys` names no key twice.
    if (payload.size() != keys.size()) return "expected " + std::to_string(keys.size()) + " keys";
    // The order of the list decides which problem is reported when several keys are wrong.
    for (const auto& [key, test] : keys) {
        const auto found = payload.find(key);
        if (found == payload.end()) return std::string("missing \"") + key + "\"";
        if (!test(*found)) return std::string("unexpected \"") + key + "\": " + shown(*found);
    }
    return std::nullopt;
}

bool isBoolean(const json& value) {
    return value.is_boolean();
}
bool isStringValue(const json& value) {
    return value.is_string();
}
bool isCount(const json& value) {
    return isInteger(value, true);
}
std::function<bool(const json&)> isOneOf(std::initializer_list<const char*> words) {
    // The test is called after this function returns, when the list's own storage may be gone, so
    // it carries its own copies of the words.
    std::vector<std::string> allowed(words.begin(), words.end());
    return [allowed](const json& value) {
        if (!value.is_string()) return false;
        for (const std::string& word : allowed)
            if (value.get_ref<const std::string&>() == word) return true;
        return false;
    };
}

// Works in two stages: first the keys and the type of each value, then the rules between fields.
// The second stage reads keys without looking for them first, which on a const object is valid
// only because the first stage has returned on a missing one.
Problem transcriptProblem(const json& payload) {
    const auto nullOrString = [](const json& value) { return value.is_null() || value.is_string(); };
    const auto historyID = [](const json& value) {
        if (value.is_null()) return true;
        if (!value.is_string()) return false;
        // Parsing alone would accept other spellings of an identifier that Uuid::parse
        // understands; printing it again and comparing lets only the form that string() writes
        // through.
        const auto id = Uuid::parse(value.get<std::string>());
        return id && id->string() == value.get<std::string>();
    };
    const auto correction = [](const json& value) {
        return value.is_string() &&
               grammarCorrectionOutcomeFromRawValue(value.get<std::string>()).has_value();
    };
    if (Problem problem = expectDictionary(
            payload,
            {{"text", isStringValue},
             {"raw_text", isStringValue},
             {"formatted_text", isStringValue},
             {"rewritten", isBoolean},
             {"correction", correction},
             {"language", [](const json& value) { return value == "en"; }},
             {"transcribe_ms", isCount},
             {"vocabulary_ms", isCount},
             {"vocabulary_correction", isOneOf({"off", "paused", "unchanged", "applied", "unavailable"})},
             {"grammar_ms", isCount},
             {"total_ms", isCount},
             {"duration_ms", isCount},
             {"replacement_applied", isBoolean},
             {"auto_paste", isBoolean},
             {"delivery_reason", isOneOf({"pasteCommandSent", "disabled", "accessibilityUnavailable",
                                          "noDestination", "focusChanged", "pasteNotRead"})},
             {"grammar_model", nullOrString},
             {"history_id", historyID},
             {"history_warning",
              [](const json& value) {
                  // Three cases fit: no warning, the recovered sentence word for word, or an
                  // unsaved warning recognised by its beginning and end.
                  return value.is_null() || value == historyRecoveredWarning ||
                         isHistoryUnsavedWarning(value);
              }},
             {"clipboard_warning",
              [](const json& value) { return value.is_null() || value == clipboardNotRestoredWarning; }}}))
        return problem;
    const auto ms = [&](const char* key) { return payload[key].get<std::int64_t>(); };
    // With 400 for transcription, 30 for vocabulary and 120 for grammar the total must be 550.
    // duration_ms takes no part in the sum.
    if (ms("total_ms") != ms("transcribe_ms") + ms("vocabulary_ms") + ms("grammar_ms"))
        return "\"total_ms\" is not the sum of the three steps";
    // Holds both ways: "applied" requires true, and any other correction outcome requires false.
    if (payload["rewritten"].get<bool>() != (payload["correction"] == "applied"))
        return "\"rewritten\" disagrees with \"correction\"";
    // A reason such as "pasteNotRead" or "focusChanged" therefore goes with false; only
    // "pasteCommandSent" goes with true.
    if (payload["auto_paste"].get<bool>() != (payload["delivery_reason"] == "pasteCommandSent"))
        return "\"auto_paste\" disagrees with \"delivery_reason\"";
    // Runs one way only: a paste without a warning is fine, a warning without a paste is not.
    if (!payload["clipboard_warning"].is_null() && !payload["auto_paste"].get<bool>())
        return "\"clipboard_warning\" without a paste";
    // The identifier is null exactly when the warning says the entry was not saved. With no
    // warning, or with the recovered one, an identifier must be present.
    if (payload["history_id"].is_null() != isHistoryUnsavedWarning(payload["history_warning"]))
        return "\"history_id\" and \"history_warning\" disagree about the save";
    return std::nullopt;
}

// An empty array fits. The first device that fails ends the check, and the message shows that
// whole device along with its problem.
Problem inputDevicesProblem(const json& payload) {
    if (!payload.is_array()) return "expected an array";
    for (const json& device : payload)
        if (Problem problem = expectDictionary(device, {{"index", isCount},
                                                        {"name", isStringValue},
                                                        {"uid", isStringValue},
                                                        {"default", isBoolean},
                                                        {"channels", isCount},
                                                        {"sample_rate", isCount},
                                                        {"virtual", isBoolean},
                                                        {"available", isBoolean}}))
            return "device " + shown(device) + ": " + *problem;
    return std::nullopt;
}

Problem inputStatusProblem(const json& payload) {
    if (!payload.is_string()) return "expected a string";
    const std::string& text = payload.get_ref<const std::string&>();
    // A switch after a stall may say what audio was lost.
    const std::size_t lost = text.find(". Keep speaking. About ");
    // Accepts, for example, "Switched to Desk Mic. Keep speaking. About 3 seconds lost while the
    // microphone stalled." The position test makes sure a name follows "Switched to "; the wording
    // of the amount is not checked.
    const bool switchedAfterLoss = lost != std::string::npos && text.starts_with("Switched to ") &&
                                   lost > std::string_view("Switched to ").size() &&
                                   text.ends_with(" lost while the microphone stalled.");
    if (hasAround(text, "Listening through ", ".") || hasAround(text, "Switched to ", ". Keep speaking.") ||
        switchedAfterLoss || text == Controller::reconnectingMicrophoneText || text == sleepingInputText)
        return std::nullopt;
    return "unexpected text \"" + text + "\"";
}

// `check` is a plain function pointer, so a lambda in the table must capture nothing.
struct Entry {
    const char* name;
    Problem (*check)(const json&);
};

// The size must follow the number of entries. One entry too many does not compile, but one too few
// leaves a last element with null pointers, which the name comparison in payloadProblem would then
// read.
const std::array<Entry, 23> kCatalogue = {{
    {recordingPreparing,
     [](const json& p) {
         return expectOneOf(p, {Controller::checkingAccessText, Controller::startingDictationText,
                                Controller::connectingMicrophoneText});
     }},
    {microphonePermission,
     [](const json& p) {
         return expectOneOf(p, {"granted", "restricted", "denied", "not_determined"});
     }},
    {recordingStarted, expectNull},
    {recordingInputStatus, inputStatusProblem},
    {recordingCaptionPreparing,
     [](const json& p) { return expectOneOf(p, {Controller::captionPreparingText}); }},
    {recordingCaptionReady, expectNull},
    {micLevel,
     [](const json& p) -> Problem {
         // Infinity and NaN count as numbers in the library but are written out as null, so the
         // page would not receive a number.
         if (p.is_number() && std::isfinite(p.get<double>())) return std::nullopt;
         return "expected a number";
     }},
    {liveTranscript, expectString},
    {recordingCaptionFallback,
     [](const json& p) {
         return expectOneOf(p,
                            {Controller::captionFallbackListeningText,
                             Controller::captionFallbackStoppingText, Controller::captionFallbackFinalText});
     }},
    {recordingStopping, expectNull},
    {recordingSilenceTimeout,
     [](const json& p) {
         return expectOneOf(p, {Controller::silenceStopText, Controller::silenceDiscardText});
     }},
    {recordingTranscribing,
     [](const json& p) {
         // Null is the plain case; the one sentence is accepted when there is something to say
         // about the speech model.
         return p.is_null() ? Problem() : expectOneOf(p, {Controller::preparingSpeechModelText});
     }},
    {recordingSafetyStop, [](const json& p) { return expectOneOf(p, {Controller::recordingLimitText}); }},
    {transcript, transcriptProblem},
    {recordingError,
     [](const json& p) -> Problem {
         if (p.is_string() && !p.get_ref<const std::string&>().empty()) return std::nullopt;
         return "expected a sentence";
     }},
    {recordingCancelling, expectNull},
    {recordingCancelled, expectNull},
    {autoPastePermission,
     [](const json& p) -> Problem {
         if (Problem problem =
                 expectDictionary(p, {{"accessibility", isBoolean}, {"canAutoPaste", isBoolean}}))
             return problem;
         // Both keys are still required, so equal values are the only thing left to check once
         // their types are right.
         if (p["accessibility"] != p["canAutoPaste"]) return "the two keys disagree";
         return std::nullopt;
     }},
    {inputDevicesChanged, inputDevicesProblem},
    {historyChanged,
     [](const json& p) {
         return expectDictionary(p, {{"revision", isCount}});
     }},
    {updateStatus,
     [](const json& p) -> Problem {
         // Only the outer shape is checked here; the keys inside may be anything.
         if (p.is_object()) return std::nullopt;
         return "expected a dictionary";
     }},
    {shortcutChanged, expectNull},
    {legalFlow,
     [](const json& p) -> Problem {
         if (p.is_null() || p.is_object()) return std::nullopt;
         return "expected a dictionary or null";
     }},
}};

} // namespace

// The first entry with this name decides. An unknown name yields a problem rather than an empty
// result, so a misspelt event cannot pass as a fitting one.
std::optional<std::string> payloadProblem(std::string_view name, const nlohmann::json& payload) {
    for (const Entry& entry : kCatalogue)
        if (name == entry.name) return entry.check(payload);
    return "no such event";
}

} // namespace vell::PageEvent
