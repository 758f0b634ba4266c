/*
 * Builds settings records from arguments or from JSON, and turns a record back into JSON. The
 * Values constructor normalises in its initialiser list; decode starts from the record that
 * constructor makes by default, then assigns fields directly, so it has to settle the sound style
 * itself. Both send a given speech profile through canonicalQualityID. Order matters in decode:
 * the sound switch is read first, then the style, then the four sounds, because each falls back on
 * the ones before. encode writes the fields as they stand under the keys decode reads, so a new
 * setting belongs in the constructor, decode and encode alike.
 */
#include "Store/VellSettings.hpp"

#include "Speech/SpeechQualityCatalog.hpp"

#include <utility>

namespace vell {

namespace {

// These texts are both compared and stored: after a change to one, settings files holding the old
// text would count as having an unknown style.
constexpr std::string_view kStyleOff = "off";
constexpr std::string_view kStyleSoft = "soft";
constexpr std::string_view kStyleClassic = "classic";
constexpr std::string_view kNoSound = "none";

// The match is exact, so "Soft" is unknown. Only decode asks this; the constructor lets other
// styles through while the switch is on.
bool isKnownSoundStyle(std::string_view style) {
    return style == kStyleOff || style == kStyleSoft || style == kStyleClassic;
}

// The type of the fallback picks the table of raw values, so callers name no enumeration. The
// fallback covers a missing or null key only; an unknown raw value throws instead.
template <typename E> E enumOr(const JsonObjectReader& reader, std::string_view key, E fallback) {
    return reader.optionalEnum(key, VellSettingsEnumeration<E>::cases).value_or(fallback);
}

} // namespace

// The style is worked out from the arguments: switch off with "classic" gives "off", switch on
// with "off" gives "soft", switch on with "classic" stays. It is moved from only in the last
// branch, after the comparison has read it. The four sounds are not derived here, so turning the
// switch on alone leaves them at "none".
VellSettings::VellSettings(Values v)
    : selectedQualityID(canonicalQualityID(v.selectedQualityID)), shortcut(std::move(v.shortcut)),
      cancelShortcut(std::move(v.cancelShortcut)), autoPaste(v.autoPaste),
      autoPastePromptDismissed(v.autoPastePromptDismissed), keepClipboardCopy(v.keepClipboardCopy),
      appendTrailingSpace(v.appendTrailingSpace), formatOutput(v.formatOutput),
      removeFillerWords(v.removeFillerWords), launchAtLogin(v.launchAtLogin), soundFeedback(v.soundFeedback),
      soundFeedbackStyle(!v.soundFeedback                    ? std::string(kStyleOff)
                         : v.soundFeedbackStyle == kStyleOff ? std::string(kStyleSoft)
                                                             : std::move(v.soundFeedbackStyle)),
      recordingStartSound(std::move(v.recordingStartSound)),
      recordingStopSound(std::move(v.recordingStopSound)),
      recordingCancelSound(std::move(v.recordingCancelSound)),
      recordingErrorSound(std::move(v.recordingErrorSound)),
      preferredInputDeviceUID(std::move(v.preferredInputDeviceUID)),
      preferredInputDeviceID(std::move(v.preferredInputDeviceID)), grammarLevel(v.grammarLevel),
      grammarModelID(std::move(v.grammarModelID)), spellModeArmed(v.spellModeArmed),
      personalVocabulary(std::move(v.personalVocabulary)), wordReplacements(std::move(v.wordReplacements)),
      appearance(v.appearance), onboardingComplete(v.onboardingComplete), dictationMode(v.dictationMode),
      showRecordingWidget(v.showRecordingWidget), recordingWidgetStyle(v.recordingWidgetStyle),
      recordingWidgetPosition(v.recordingWidgetPosition), liveTranscriptDisplay(v.liveTranscriptDisplay),
      liveTranscriptPosition(v.liveTranscriptPosition), developerOptions(v.developerOptions),
      autoStopAfterSilence(v.autoStopAfterSilence), automaticallyCleanHistory(v.automaticallyCleanHistory),
      historyLimit(v.historyLimit) {}

std::string VellSettings::canonicalQualityID(std::string_view id) {
    if (auto canonical = SpeechQualityCatalog::canonicalProfileID(id)) {
        return *std::move(canonical);
    }
    // Reached when the catalog has no canonical form for the identifier, so callers get a usable
    // profile for any text and need no failure path.
    return SpeechQualityCatalog::defaultProfile().id;
}

VellSettings VellSettings::decode(const JsonObjectReader& r) {
    // Start from the default record; every present key then overwrites its field unnormalised.
    VellSettings s;

    if (auto id = r.optionalString("selectedQualityID")) {
        s.selectedQualityID = canonicalQualityID(*id);
    } else {
        // A missing profile takes the catalog's default directly, not the identifier written in
        // Values that the default record was built from.
        s.selectedQualityID = SpeechQualityCatalog::defaultProfile().id;
    }
    // The fallbacks from here on repeat the defaults in Values. Change both together, or a file
    // lacking a key will load differently from a fresh record.
    s.shortcut = r.optionalString("shortcut").value_or("Option+Space");
    s.cancelShortcut = r.optionalString("cancelShortcut").value_or("Option+X");
    s.autoPaste = r.optionalBool("autoPaste").value_or(false);
    s.autoPastePromptDismissed = r.optionalBool("autoPastePromptDismissed").value_or(false);
    s.keepClipboardCopy = r.optionalBool("keepClipboardCopy").value_or(true);
    s.appendTrailingSpace = r.optionalBool("appendTrailingSpace").value_or(false);
    s.formatOutput = r.optionalBool("formatOutput").value_or(false);
    s.removeFillerWords = r.optionalBool("removeFillerWords").value_or(true);
    s.launchAtLogin = r.optionalBool("launchAtLogin").value_or(false);
    s.soundFeedback = r.optionalBool("soundFeedback").value_or(false);

    // A stored style is kept as it is, even against the switch; only an unknown or missing one is
    // derived from the switch.
    auto style = r.optionalString("soundFeedbackStyle");
    // With the switch off, a stored "classic" survives here, whereas the constructor would turn it
    // into "off".
    if (style && isKnownSoundStyle(*style)) {
        s.soundFeedbackStyle = *std::move(style);
    } else {
        // An unknown style such as "loud" becomes "soft" with the switch on and "off" without it;
        // "classic" is never derived.
        s.soundFeedbackStyle = std::string(s.soundFeedback ? kStyleSoft : kStyleOff);
    }

    // Missing sounds follow the switch and the style; stored ones are kept whatever they name.
    const bool on = s.soundFeedback;
    // Taken from the settled style, not the stored text, so an unknown style has already been
    // replaced when the sounds are chosen.
    const bool classic = s.soundFeedbackStyle == kStyleClassic;
    const auto sound = [&](std::string_view key, std::string_view classicSound, std::string_view otherSound) {
        if (auto stored = r.optionalString(key)) {
            return *std::move(stored);
        }
        // The switch outranks the style: for a missing start sound, off gives "none" even under
        // "classic"; on gives "pop" under "classic" and "glass" under any other style, a stored
        // "off" included.
        return std::string(!on ? kNoSound : classic ? classicSound : otherSound);
    };
    // Start and cancel trade "pop" and "glass" between the two sets, so they differ from each
    // other in both; stop and error use one sound throughout.
    s.recordingStartSound = sound("recordingStartSound", "pop", "glass");
    s.recordingStopSound = sound("recordingStopSound", "tink", "tink");
    s.recordingCancelSound = sound("recordingCancelSound", "glass", "pop");
    s.recordingErrorSound = sound("recordingErrorSound", "ping", "ping");

    // The device keys have no fallback: a missing one leaves the field empty, which matches encode
    // leaving it out.
    s.preferredInputDeviceUID = r.optionalString("preferredInputDeviceUID");
    s.preferredInputDeviceID = r.optionalString("preferredInputDeviceID");

    s.grammarLevel = enumOr(r, "grammarLevel", GrammarLevel::off);
    s.grammarModelID = r.optionalString("grammarModelID").value_or("light-cleanup");
    s.spellModeArmed = r.optionalBool("spellModeArmed").value_or(false);
    // A missing list keeps the empty one of the default record; a present list replaces it whole.
    if (auto list = r.optionalArray("personalVocabulary")) {
        s.personalVocabulary = list->strings();
    }
    if (auto list = r.optionalArray("wordReplacements")) {
        // Each element goes through the rule's own decode, so a single malformed rule makes the
        // whole settings load throw.
        s.wordReplacements = list->mapObjects(&VellWordReplacement::decode);
    }
    s.appearance = enumOr(r, "appearance", Appearance::system);
    s.onboardingComplete = r.optionalBool("onboardingComplete").value_or(false);
    s.dictationMode = enumOr(r, "dictationMode", DictationMode::live);
    s.showRecordingWidget = r.optionalBool("showRecordingWidget").value_or(true);
    s.recordingWidgetStyle = enumOr(r, "recordingWidgetStyle", RecordingWidgetStyle::waveform);
    s.recordingWidgetPosition = enumOr(r, "recordingWidgetPosition", RecordingOverlayPosition::bottom);
    s.liveTranscriptDisplay = enumOr(r, "liveTranscriptDisplay", LiveTranscriptDisplay::off);
    s.liveTranscriptPosition = enumOr(r, "liveTranscriptPosition", LiveTranscriptPosition::top);
    s.developerOptions = r.optionalBool("developerOptions").value_or(false);
    s.autoStopAfterSilence = r.optionalBool("autoStopAfterSilence").value_or(true);
    s.automaticallyCleanHistory = r.optionalBool("automaticallyCleanHistory").value_or(true);

    // The one key where null differs from missing: null is "no limit". No range check.
    if (r.containsKey("historyLimit")) {
        // A null reads as an empty optional and is stored as such; adding value_or here would turn
        // "no limit" into 500. A stored 0 or negative number is kept.
        s.historyLimit = r.optionalInt<std::int64_t>("historyLimit");
    } else {
        s.historyLimit = kDefaultHistoryLimit;
    }
    return s;
}

JsonObjectWriter VellSettings::encode() const {
    // Made an array explicitly because a default-constructed JSON value is null, and an empty list
    // would then be written as null instead of [].
    nlohmann::ordered_json vocabulary = nlohmann::ordered_json::array();
    for (const std::string& term : personalVocabulary) {
        vocabulary.push_back(term);
    }
    nlohmann::ordered_json replacements = nlohmann::ordered_json::array();
    for (const VellWordReplacement& rule : wordReplacements) {
        replacements.push_back(rule.encode().value());
    }

    JsonObjectWriter w;
    // Enumerations are written as their raw text, the form enumOr looks up again. The style is not
    // checked here: an unknown text assigned directly to the field is written out, then replaced
    // at the next decode.
    w.put("selectedQualityID", selectedQualityID)
        .put("shortcut", shortcut)
        .put("cancelShortcut", cancelShortcut)
        .put("autoPaste", autoPaste)
        .put("autoPastePromptDismissed", autoPastePromptDismissed)
        .put("keepClipboardCopy", keepClipboardCopy)
        .put("appendTrailingSpace", appendTrailingSpace)
        .put("formatOutput", formatOutput)
        .put("removeFillerWords", removeFillerWords)
        .put("launchAtLogin", launchAtLogin)
        .put("soundFeedback", soundFeedback)
        .put("soundFeedbackStyle", soundFeedbackStyle)
        .put("recordingStartSound", recordingStartSound)
        .put("recordingStopSound", recordingStopSound)
        .put("recordingCancelSound", recordingCancelSound)
        .put("recordingErrorSound", recordingErrorSound)
        .putOptional("preferredInputDeviceUID", preferredInputDeviceUID)
        .putOptional("preferredInputDeviceID", preferredInputDeviceID)
        .put("grammarLevel", rawValue(grammarLevel))
        .put("grammarModelID", grammarModelID)
        .put("spellModeArmed", spellModeArmed)
        .put("personalVocabulary", std::move(vocabulary))
        .put("wordReplacements", std::move(replacements))
        .put("appearance", rawValue(appearance))
        .put("onboardingComplete", onboardingComplete)
        .put("dictationMode", rawValue(dictationMode))
        .put("showRecordingWidget", showRecordingWidget)
        .put("recordingWidgetStyle", rawValue(recordingWidgetStyle))
        .put("recordingWidgetPosition", rawValue(recordingWidgetPosition))
        .put("liveTranscriptDisplay", rawValue(liveTranscriptDisplay))
        .put("liveTranscriptPosition", rawValue(liveTranscriptPosition))
        .put("developerOptions", developerOptions)
        .put("autoStopAfterSilence", autoStopAfterSilence)
        .put("automaticallyCleanHistory", automaticallyCleanHistory);
    if (historyLimit) {
        w.put("historyLimit", *historyLimit);
    } else {
        // The null has to be written out: decode takes an absent key as 500, so leaving it out
        // would bring the limit back after a save and a load.
        w.putNull("historyLimit");
    }
    return w;
}

} // namespace vell
