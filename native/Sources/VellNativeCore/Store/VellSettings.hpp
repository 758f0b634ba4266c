#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Base/JsonRead.hpp"
#include "Store/VellWordReplacement.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The user's settings: every choice the user can make, stored as the one object of
// "settings.json". A plain value; the fields are public and writing one directly applies no
// normalisation. Three ways to get a record, each normalising in its own way:
//   VellSettings()               the default record;
//   VellSettings(Values{...})    canonical speech profile, sound style coupled to the sound switch;
//   VellSettings::decode(...)    fills absent keys, canonical speech profile, checked sound style,
//                                sound identifiers derived from the switch and the style.
struct VellSettings {
    enum class Appearance { system, light, dark };
    enum class GrammarLevel { off, gentle, thorough };
    enum class DictationMode { final, live };
    enum class LiveTranscriptDisplay { off, compact, expanded };
    enum class RecordingWidgetStyle { icon, waveform };
    enum class RecordingOverlayPosition { top, bottom };
    enum class LiveTranscriptPosition { top, bottom, widget };

    static constexpr std::int64_t kDefaultHistoryLimit = 500;

    // The arguments of the normalising constructor, defaulting to the default record. Unlike the
    // record, the device name comes before the device uid here.
    //   VellSettings settings({.soundFeedback = true, .soundFeedbackStyle = "classic"});
    struct Values {
        std::string selectedQualityID = "parakeet-tdt-0.6b-v2";
        std::string shortcut = "Option+Space";
        std::string cancelShortcut = "Option+X";
        bool autoPaste = false;
        bool autoPastePromptDismissed = false;
        bool keepClipboardCopy = true;
        bool appendTrailingSpace = false;
        bool formatOutput = false;
        bool removeFillerWords = true;
        bool launchAtLogin = false;
        bool soundFeedback = false;
        std::string soundFeedbackStyle = "off";
        std::string recordingStartSound = "none";
        std::string recordingStopSound = "none";
        std::string recordingCancelSound = "none";
        std::string recordingErrorSound = "none";
        std::optional<std::string> preferredInputDeviceID;
        std::optional<std::string> preferredInputDeviceUID;
        GrammarLevel grammarLevel = GrammarLevel::off;
        std::string grammarModelID = "light-cleanup";
        bool spellModeArmed = false;
        std::vector<std::string> personalVocabulary;
        std::vector<VellWordReplacement> wordReplacements;
        Appearance appearance = Appearance::system;
        bool onboardingComplete = false;
        DictationMode dictationMode = DictationMode::live;
        bool showRecordingWidget = true;
        RecordingWidgetStyle recordingWidgetStyle = RecordingWidgetStyle::waveform;
        RecordingOverlayPosition recordingWidgetPosition = RecordingOverlayPosition::bottom;
        LiveTranscriptDisplay liveTranscriptDisplay = LiveTranscriptDisplay::off;
        LiveTranscriptPosition liveTranscriptPosition = LiveTranscriptPosition::top;
        bool developerOptions = false;
        bool autoStopAfterSilence = true;
        bool automaticallyCleanHistory = true;
        std::optional<std::int64_t> historyLimit = kDefaultHistoryLimit;
    };

    // The default record.
    VellSettings() : VellSettings(Values{}) {}
    // The speech profile becomes canonical (unknown ones become the default profile). With the
    // sound switch off the style is "off"; with it on, "off" becomes "soft" and any other style is
    // kept unchecked. Everything else is stored as given.
    explicit VellSettings(Values values);

    std::string selectedQualityID;
    std::string shortcut;
    std::string cancelShortcut;
    bool autoPaste;
    bool autoPastePromptDismissed;
    bool keepClipboardCopy;
    bool appendTrailingSpace;
    bool formatOutput;
    bool removeFillerWords;
    bool launchAtLogin;
    bool soundFeedback;
    std::string soundFeedbackStyle;  // "off", "soft" or "classic"
    std::string recordingStartSound; // sound identifiers; "none" is silence
    std::string recordingStopSound;
    std::string recordingCancelSound;
    std::string recordingErrorSound;
    std::optional<std::string> preferredInputDeviceUID;
    // Holds the chosen device's name, not a numeric id; the key keeps its historical name.
    std::optional<std::string> preferredInputDeviceID;
    GrammarLevel grammarLevel;
    std::string grammarModelID;
    bool spellModeArmed;
    std::vector<std::string> personalVocabulary;
    std::vector<VellWordReplacement> wordReplacements;
    Appearance appearance;
    bool onboardingComplete;
    DictationMode dictationMode;
    bool showRecordingWidget;
    RecordingWidgetStyle recordingWidgetStyle;
    RecordingOverlayPosition recordingWidgetPosition;
    LiveTranscriptDisplay liveTranscriptDisplay;
    LiveTranscriptPosition liveTranscriptPosition;
    bool developerOptions;
    bool autoStopAfterSilence;
    bool automaticallyCleanHistory;
    std::optional<std::int64_t> historyLimit; // nothing means no limit

    // Every key is optional and a null reads as missing, except "historyLimit", where null means
    // no limit and a missing key 500. Throws JsonDecodingError for a value of the wrong type, an
    // unknown enumeration raw value or a malformed word replacement; an unknown speech profile
    // or sound style is replaced instead.
    static VellSettings decode(const JsonObjectReader& reader);
    // All keys; the device keys are left out when empty and "historyLimit" is written as null.
    JsonObjectWriter encode() const;

    // The speech profile an identifier stands for: older aliases map to the current profile, an
    // unknown identifier to the default profile.
    static std::string canonicalQualityID(std::string_view id);

    // The nested enumerations by their exact, case-sensitive raw text.
    template <typename E> static std::optional<E> fromRawValue(std::string_view raw) noexcept;
    template <typename E> static constexpr auto allCases() noexcept;

    friend bool operator==(const VellSettings&, const VellSettings&) = default;
};

// Raw values of the nested enumerations, in declaration order.
template <typename E> struct VellSettingsEnumeration;

template <> struct VellSettingsEnumeration<VellSettings::Appearance> {
    using E = VellSettings::Appearance;
    static constexpr JsonEnumCase<E> cases[] = {
        {"system", E::system}, {"light", E::light}, {"dark", E::dark}};
};
template <> struct VellSettingsEnumeration<VellSettings::GrammarLevel> {
    using E = VellSettings::GrammarLevel;
    static constexpr JsonEnumCase<E> cases[] = {
        {"off", E::off}, {"gentle", E::gentle}, {"thorough", E::thorough}};
};
template <> struct VellSettingsEnumeration<VellSettings::DictationMode> {
    using E = VellSettings::DictationMode;
    static constexpr JsonEnumCase<E> cases[] = {{"final", E::final}, {"live", E::live}};
};
template <> struct VellSettingsEnumeration<VellSettings::LiveTranscriptDisplay> {
    using E = VellSettings::LiveTranscriptDisplay;
    static constexpr JsonEnumCase<E> cases[] = {
        {"off", E::off}, {"compact", E::compact}, {"expanded", E::expanded}};
};
template <> struct VellSettingsEnumeration<VellSettings::RecordingWidgetStyle> {
    using E = VellSettings::RecordingWidgetStyle;
    static constexpr JsonEnumCase<E> cases[] = {{"icon", E::icon}, {"waveform", E::waveform}};
};
template <> struct VellSettingsEnumeration<VellSettings::RecordingOverlayPosition> {
    using E = VellSettings::RecordingOverlayPosition;
    static constexpr JsonEnumCase<E> cases[] = {{"top", E::top}, {"bottom", E::bottom}};
};
template <> struct VellSettingsEnumeration<VellSettings::LiveTranscriptPosition> {
    using E = VellSettings::LiveTranscriptPosition;
    static constexpr JsonEnumCase<E> cases[] = {
        {"top", E::top}, {"bottom", E::bottom}, {"widget", E::widget}};
};

template <typename E>
concept VellSettingsEnum = requires {
    VellSettingsEnumeration<E>::cases;
};

template <typename E> std::optional<E> VellSettings::fromRawValue(std::string_view raw) noexcept {
    return jsonEnumFromRaw(VellSettingsEnumeration<E>::cases, raw);
}

template <typename E> constexpr auto VellSettings::allCases() noexcept {
    constexpr auto& cases = VellSettingsEnumeration<E>::cases;
    std::array<E, std::size(cases)> all{};
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = cases[i].value;
    }
    return all;
}

template <VellSettingsEnum E> std::string_view rawValue(E value) noexcept {
    return jsonEnumRaw(VellSettingsEnumeration<E>::cases, value);
}

} // namespace vell
