/*
 * Pins the rules by which settings are built, read and written. The three ways in differ: decoding
 * fills in missing keys and normalises some values, the constructor normalises fewer, and plain
 * field writes normalise nothing. decodeSettings and encodeSettings carry the tests between JSON
 * text and the settings value, and many tests end with a round trip. Exact texts of two records
 * fix the key names, the defaults and the order of keys. Errors are checked by the path they name.
 */
#include "RecordsTestSupport.hpp"
#include "Store/VellSettings.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vell {
namespace {

using records_test::readFixture;
using records_test::storeJson;

// Goes through the same parse and reader steps for literals and fixtures, so short cases can be
// written inline.
VellSettings decodeSettings(std::string_view text) {
    const nlohmann::json value = parseJson(text);
    return VellSettings::decode(JsonObjectReader(value));
}

std::string encodeSettings(const VellSettings& settings) {
    return storeJson(settings.encode().value());
}

// Both literals are dereferenced unchecked and must stay well formed. The first also appears as
// text in the expected JSON of a test below.
const Uuid kRuleA = *Uuid::parse("0E7D1C2B-3A49-4F58-9E6D-7C8B9A0F1E2D");
const Uuid kRuleB = *Uuid::parse("1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9");

TEST(VellSettings, EmptyObjectAndAllNullsDecodeAsTheDefaultRecord) {
    const VellSettings defaults;
    EXPECT_EQ(decodeSettings(readFixture("settings-empty.json")), defaults);
    // A null counts as a missing key here. The history limit is left out of this fixture because
    // null has a meaning of its own there.
    EXPECT_EQ(decodeSettings(readFixture("settings-nulls-except-history-limit.json")), defaults);
    // Building from an empty set of values must agree with the default constructor, so the two
    // sets of defaults cannot drift apart.
    EXPECT_EQ(VellSettings(VellSettings::Values{}), defaults);
}

TEST(VellSettings, HistoryLimitTellsMissingFromNull) {
    // A missing key gives the default of 500, while a stored null gives no limit at all. Zero,
    // negative numbers and INT64_MAX are kept as they are, without clamping.
    EXPECT_EQ(decodeSettings("{}").historyLimit, std::optional<std::int64_t>(500));
    EXPECT_EQ(decodeSettings(readFixture("settings-null-history-limit.json")).historyLimit, std::nullopt);
    EXPECT_EQ(decodeSettings(R"({"historyLimit":0})").historyLimit, std::optional<std::int64_t>(0));
    EXPECT_EQ(decodeSettings(R"({"historyLimit":-25})").historyLimit, std::optional<std::int64_t>(-25));
    EXPECT_EQ(decodeSettings(R"({"historyLimit":9223372036854775807})").historyLimit,
              std::optional<std::int64_t>(INT64_MAX));

    // No limit survives the file: written as null, read back as null.
    VellSettings unlimited;
    unlimited.historyLimit.reset();
    const std::string text = encodeSettings(unlimited);
    // Looks at the text itself: if the key were left out instead of written as null, reading it
    // back would bring the limit of 500 again.
    EXPECT_NE(text.find(R"("historyLimit":null)"), std::string::npos) << text;
    EXPECT_EQ(decodeSettings(text), unlimited);
}

TEST(VellSettings, EveryKeyIsReadAsStoredInAnyOrder) {
    // Fields are set one by one because such writes are not normalised, so the expected record
    // holds just what is written here. Apart from the cancel sound, each value differs from its
    // default, so a key that decoding skipped would show up as a difference.
    VellSettings expected;
    expected.selectedQualityID = "whisper-large-v3-turbo";
    expected.shortcut = "Control+Option+D";
    expected.cancelShortcut = "Control+Escape";
    expected.autoPaste = true;
    expected.autoPastePromptDismissed = true;
    expected.keepClipboardCopy = false;
    expected.appendTrailingSpace = true;
    expected.formatOutput = true;
    expected.removeFillerWords = false;
    expected.launchAtLogin = true;
    expected.soundFeedback = true;
    expected.soundFeedbackStyle = "classic";
    expected.recordingStartSound = "pop";
    expected.recordingStopSound = "tink";
    // With the switch on and the classic style, a missing cancel sound would become "glass".
    // Getting "none" back shows that the stored value was used.
    expected.recordingCancelSound = "none";
    expected.recordingErrorSound = "basso";
    expected.preferredInputDeviceUID = "alsa_input.usb-1234";
    expected.preferredInputDeviceID = "USB Microphone";
    expected.grammarLevel = VellSettings::GrammarLevel::thorough;
    expected.grammarModelID = "light-cleanup-2";
    expected.spellModeArmed = true;
    // Repeated entries and surrounding spaces are kept, and so is the order.
    expected.personalVocabulary = {"Kubernetes", "caf\u00e9", "caf\u00e9", " spaced "};
    // A source with a comma in it stays one string when decoded; it is not split into two.
    expected.wordReplacements = {{kRuleA, "kwendle, quendel", "Quendle"}, {kRuleB, "a/b", "A/B"}};
    expected.appearance = VellSettings::Appearance::dark;
    expected.onboardingComplete = true;
    expected.dictationMode = VellSettings::DictationMode::final;
    expected.showRecordingWidget = false;
    expected.recordingWidgetStyle = VellSettings::RecordingWidgetStyle::icon;
    expected.recordingWidgetPosition = VellSettings::RecordingOverlayPosition::top;
    expected.liveTranscriptDisplay = VellSettings::LiveTranscriptDisplay::expanded;
    expected.liveTranscriptPosition = VellSettings::LiveTranscriptPosition::widget;
    expected.developerOptions = true;
    expected.autoStopAfterSilence = false;
    expected.automaticallyCleanHistory = false;
    expected.historyLimit = 0;

    const VellSettings decoded = decodeSettings(readFixture("settings-every-key.json"));
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(decodeSettings(encodeSettings(decoded)), decoded);
}

TEST(VellSettings, DecodedSoundsFollowTheSwitchAndTheStyle) {
    // One row holds the JSON to decode, then the style and the four sounds expected from it.
    struct Case {
        const char* json;
        const char* style;
        const char* start;
        const char* stop;
        const char* cancel;
        const char* error;
    };
    // Decoding settles the style first and then fills in the missing sounds. With the switch off
    // they become "none". With it on, the classic style gives pop, tink, glass and ping, and other
    // styles give glass, tink, pop and ping. For example, switch on with "loud" first turns the
    // style into "soft", and the start sound then becomes "glass". A stored "off" is a known style
    // and stays, yet the sounds still follow the switch.
    const Case cases[] = {
        {R"({})", "off", "none", "none", "none", "none"},
        {R"({"soundFeedback":true})", "soft", "glass", "tink", "pop", "ping"},
        {R"({"soundFeedback":true,"soundFeedbackStyle":"soft"})", "soft", "glass", "tink", "pop", "ping"},
        {R"({"soundFeedback":true,"soundFeedbackStyle":"classic"})", "classic", "pop", "tink", "glass",
         "ping"},
        // A stored style is not coupled to the switch.
        {R"({"soundFeedback":false,"soundFeedbackStyle":"classic"})", "classic", "none", "none", "none",
         "none"},
        {R"({"soundFeedback":true,"soundFeedbackStyle":"off"})", "off", "glass", "tink", "pop", "ping"},
        // An unknown style is derived from the switch; matching is case-sensitive.
        {R"({"soundFeedback":true,"soundFeedbackStyle":"loud"})", "soft", "glass", "tink", "pop", "ping"},
        {R"({"soundFeedbackStyle":"loud"})", "off", "none", "none", "none", "none"},
        {R"({"soundFeedback":true,"soundFeedbackStyle":"Classic"})", "soft", "glass", "tink", "pop", "ping"},
        {R"({"soundFeedback":true,"soundFeedbackStyle":null})", "soft", "glass", "tink", "pop", "ping"},
        // A stored sound is kept, whatever it names; the others still take their defaults.
        {R"({"soundFeedback":true,"recordingStartSound":"none"})", "soft", "none", "tink", "pop", "ping"},
        {R"({"soundFeedback":true,"soundFeedbackStyle":"classic","recordingCancelSound":"sosumi"})",
         "classic", "pop", "tink", "sosumi", "ping"},
        {R"({"recordingStopSound":"tink","recordingErrorSound":""})", "off", "none", "tink", "none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const VellSettings s = decodeSettings(c.json);
        EXPECT_EQ(s.soundFeedbackStyle, c.style);
        EXPECT_EQ(s.recordingStartSound, c.start);
        EXPECT_EQ(s.recordingStopSound, c.stop);
        EXPECT_EQ(s.recordingCancelSound, c.cancel);
        EXPECT_EQ(s.recordingErrorSound, c.error);
    }
}

TEST(VellSettings, SpeechProfileIsCanonicalisedWhenDecodedAndConstructed) {
    // Three profiles keep their own name. Everything else in the table, whether an older name, a
    // different capital, a leading space or an unknown model, ends as "parakeet-tdt-0.6b-v2". An
    // unknown profile is therefore not an error, unlike one that is not a string.
    const std::pair<const char*, const char*> cases[] = {
        {"live", "parakeet-tdt-0.6b-v2"},
        {"native-high", "parakeet-tdt-0.6b-v2"},
        {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v2"},
        {"parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2"},
        {"whisper-small", "whisper-small"},
        {"whisper-large-v3-turbo", "whisper-large-v3-turbo"},
        {"Whisper-Small", "parakeet-tdt-0.6b-v2"},
        {" whisper-small", "parakeet-tdt-0.6b-v2"},
        {"", "parakeet-tdt-0.6b-v2"},
        {"some-future-model", "parakeet-tdt-0.6b-v2"},
    };
    for (const auto& [stored, canonical] : cases) {
        SCOPED_TRACE(stored);
        // The nested braces make an object with one key, since nlohmann takes a list of pairs that
        // start with a string as an object.
        EXPECT_EQ(decodeSettings(writeJson(nlohmann::json{{"selectedQualityID", stored}})).selectedQualityID,
                  canonical);
        // The constructor must apply the same mapping as decoding. A plain write to the field does
        // not.
        EXPECT_EQ(VellSettings({.selectedQualityID = stored}).selectedQualityID, canonical);
    }
}

TEST(VellSettings, ConstructorCouplesTheStyleToTheSwitchOnly) {
    // Here "stored" is the style expected in the finished settings, after the constructor has had
    // its say.
    struct Case {
        bool soundFeedback;
        const char* style;
        const char* stored;
    };
    // Switched off, the style is forced to "off", even from "classic", which decoding would have
    // kept. Switched on, exactly "off" becomes "soft" and other texts pass through. So "loud"
    // stays here, while decoding would turn it into "soft".
    const Case cases[] = {
        {false, "classic", "off"}, {false, "soft", "off"}, {false, "loud", "off"},
        {true, "off", "soft"},     {true, "soft", "soft"}, {true, "classic", "classic"},
        {true, "loud", "loud"}, // not checked against the known styles
        {true, "Off", "Off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.style) + (c.soundFeedback ? " on" : " off"));
        const VellSettings s({.soundFeedback = c.soundFeedback, .soundFeedbackStyle = c.style});
        EXPECT_EQ(s.soundFeedbackStyle, c.stored);
        // The coupling runs one way: the style follows the switch and never changes it.
        EXPECT_EQ(s.soundFeedback, c.soundFeedback);
    }

    // Sounds are neither derived nor checked by the constructor; every other value is kept as given.
    const VellSettings s({.selectedQualityID = "whisper-small",
                          .shortcut = "  Option+Space ",
                          .soundFeedback = true,
                          .soundFeedbackStyle = "classic",
                          .recordingStartSound = "none",
                          .recordingStopSound = "",
                          .preferredInputDeviceID = "Desk Mic",
                          .preferredInputDeviceUID = "alsa_input.desk",
                          .personalVocabulary = {"b", "a", "b"},
                          .historyLimit = -1});
    EXPECT_EQ(s.recordingStartSound, "none");
    // An empty sound name is kept and not replaced by a default.
    EXPECT_EQ(s.recordingStopSound, "");
    // This sound was not given, so it keeps the plain default. Decoding the same switch and style
    // without the key would have given "glass".
    EXPECT_EQ(s.recordingCancelSound, "none");
    EXPECT_EQ(s.shortcut, "  Option+Space ");
    EXPECT_EQ(s.preferredInputDeviceID, "Desk Mic");
    EXPECT_EQ(s.preferredInputDeviceUID, "alsa_input.desk");
    // The list is neither sorted nor freed of repeats.
    EXPECT_EQ(s.personalVocabulary, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(s.historyLimit, std::optional<std::int64_t>(-1));
}

TEST(VellSettings, FieldWritesAreNotNormalisedButDecodingNormalisesWhatWasWritten) {
    // Starts from the default record and changes fields directly, which bypasses the constructor's
    // rules. The values chosen are ones that decoding would alter, apart from the start sound.
    VellSettings s;
    s.selectedQualityID = "live";
    s.soundFeedback = true;
    s.soundFeedbackStyle = "loud";
    s.recordingStartSound = "whoosh";
    EXPECT_EQ(s.selectedQualityID, "live");
    EXPECT_EQ(s.soundFeedbackStyle, "loud");

    const VellSettings reread = decodeSettings(encodeSettings(s));
    // A round trip therefore does not always give an equal record: it does so when the profile and
    // the style are already in the form that decoding produces.
    EXPECT_NE(reread, s);
    EXPECT_EQ(reread.selectedQualityID, "parakeet-tdt-0.6b-v2");
    EXPECT_EQ(reread.soundFeedbackStyle, "soft");
    EXPECT_EQ(reread.recordingStartSound, "whoosh"); // present, so kept
    // Changing just these two fields in a copy shows that nothing else moved. The three sounds
    // left at "none" stay so although the switch is on, because encoding writes them out and a
    // present sound is not derived again.
    VellSettings expected = s;
    expected.selectedQualityID = "parakeet-tdt-0.6b-v2";
    expected.soundFeedbackStyle = "soft";
    EXPECT_EQ(reread, expected);
}

TEST(VellSettings, MalformedFilesFailNamingTheKey) {
    // Paths into lists carry a zero-based index, so personalVocabulary[1] is the second entry. A
    // null inside that list is an error, although a null for a whole key is accepted. The
    // enumerations are strict as well: an unknown grammar level fails, where an unknown sound
    // style or profile, if it is a string, is replaced.
    const std::pair<const char*, const char*> cases[] = {
        {"settings-bad-appearance-capitalised.json", "appearance"},
        {"settings-bad-auto-paste-number.json", "autoPaste"},
        {"settings-bad-replacement-without-id.json", "wordReplacements[0].id"},
        {"settings-bad-replacement-id-not-uuid.json", "wordReplacements[0].id"},
        {"settings-bad-replacement-source-number.json", "wordReplacements[0].source"},
        {"settings-bad-replacements-object.json", "wordReplacements"},
        {"settings-bad-history-limit-text.json", "historyLimit"},
        {"settings-bad-history-limit-past-int64.json", "historyLimit"},
        {"settings-bad-history-limit-fraction.json", "historyLimit"},
        {"settings-bad-vocabulary-entry-number.json", "personalVocabulary[1]"},
        {"settings-bad-vocabulary-entry-null.json", "personalVocabulary[1]"},
        {"settings-bad-grammar-level-unknown.json", "grammarLevel"},
        {"settings-bad-dictation-mode-capitalised.json", "dictationMode"},
        {"settings-bad-sound-style-number.json", "soundFeedbackStyle"},
        {"settings-bad-sound-feedback-text.json", "soundFeedback"},
        {"settings-bad-start-sound-number.json", "recordingStartSound"},
        {"settings-bad-quality-number.json", "selectedQualityID"},
        {"settings-bad-device-name-bool.json", "preferredInputDeviceID"},
        {"settings-bad-top-level-array.json", ""},
        {"settings-bad-top-level-string.json", ""},
    };
    for (const auto& [file, path] : cases) {
        SCOPED_TRACE(file);
        try {
            (void)decodeSettings(readFixture(file));
            // Reached only if a malformed file was accepted.
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.path(), path) << error.what();
        }
    }
}

TEST(VellSettings, DefaultRecordEncodesByteForByte) {
    // Fixes both the key names and the default values, so changing a default in the settings also
    // means changing this text. The two device keys are missing because no device is chosen,
    // whereas empty lists are written as [].
    EXPECT_EQ(
        encodeSettings(VellSettings()),
        R"({"appearance":"system","appendTrailingSpace":false,"autoPaste":false,)"
        R"("autoPastePromptDismissed":false,"autoStopAfterSilence":true,"automaticallyCleanHistory":true,)"
        R"("cancelShortcut":"Option+X","developerOptions":false,"dictationMode":"live",)"
        R"("formatOutput":false,"grammarLevel":"off","grammarModelID":"light-cleanup",)"
        R"("historyLimit":500,"keepClipboardCopy":true,"launchAtLogin":false,)"
        R"("liveTranscriptDisplay":"off","liveTranscriptPosition":"top","onboardingComplete":false,)"
        R"("personalVocabulary":[],"recordingCancelSound":"none","recordingErrorSound":"none",)"
        R"("recordingStartSound":"none","recordingStopSound":"none","recordingWidgetPosition":"bottom",)"
        R"("recordingWidgetStyle":"waveform","removeFillerWords":true,)"
        R"("selectedQualityID":"parakeet-tdt-0.6b-v2","shortcut":"Option+Space",)"
        R"("showRecordingWidget":true,"soundFeedback":false,"soundFeedbackStyle":"off",)"
        R"("spellModeArmed":false,"wordReplacements":[]})");
}

TEST(VellSettings, ChosenRecordEncodesByteForByte) {
    // The four sounds are given explicitly because the constructor does not derive them from the
    // style. Fields not named here keep their defaults, which the expected text below shows too.
    VellSettings s({.selectedQualityID = "whisper-small",
                    .soundFeedback = true,
                    .soundFeedbackStyle = "classic",
                    .recordingStartSound = "pop",
                    .recordingStopSound = "tink",
                    .recordingCancelSound = "glass",
                    .recordingErrorSound = "ping",
                    .preferredInputDeviceID = "Desk Mic 2/3",
                    .preferredInputDeviceUID = "alsa_input.usb-Desk",
                    .grammarLevel = VellSettings::GrammarLevel::gentle,
                    .personalVocabulary = {"caf\u00e9", "I/O"},
                    .wordReplacements = {{kRuleA, "kwendle", "Quendle"}},
                    .appearance = VellSettings::Appearance::light,
                    .dictationMode = VellSettings::DictationMode::final,
                    .liveTranscriptDisplay = VellSettings::LiveTranscriptDisplay::compact,
                    .liveTranscriptPosition = VellSettings::LiveTranscriptPosition::bottom,
                    .historyLimit = std::nullopt});
    const std::string text = encodeSettings(s);
    EXPECT_EQ(
        text,
        "{\"appearance\":\"light\",\"appendTrailingSpace\":false,\"autoPaste\":false,"
        "\"autoPastePromptDismissed\":false,\"autoStopAfterSilence\":true,"
        "\"automaticallyCleanHistory\":true,\"cancelShortcut\":\"Option+X\","
        "\"developerOptions\":false,\"dictationMode\":\"final\",\"formatOutput\":false,"
        "\"grammarLevel\":\"gentle\",\"grammarModelID\":\"light-cleanup\",\"historyLimit\":null,"
        "\"keepClipboardCopy\":true,\"launchAtLogin\":false,\"liveTranscriptDisplay\":\"compact\","
        "\"liveTranscriptPosition\":\"bottom\",\"onboardingComplete\":false,"
        "\"personalVocabulary\":[\"caf\xc3\xa9\",\"I\\/O\"],\"preferredInputDeviceID\":\"Desk Mic 2\\/3\","
        "\"preferredInputDeviceUID\":\"alsa_input.usb-Desk\",\"recordingCancelSound\":\"glass\","
        "\"recordingErrorSound\":\"ping\",\"recordingStartSound\":\"pop\","
        "\"recordingStopSound\":\"tink\",\"recordingWidgetPosition\":\"bottom\","
        "\"recordingWidgetStyle\":\"waveform\",\"removeFillerWords\":true,"
        "\"selectedQualityID\":\"whisper-small\",\"shortcut\":\"Option+Space\","
        "\"showRecordingWidget\":true,\"soundFeedback\":true,\"soundFeedbackStyle\":\"classic\","
        "\"spellModeArmed\":false,\"wordReplacements\":[{\"id\":\"0E7D1C2B-3A49-4F58-9E6D-7C8B9A0F1E2D\","
        "\"replacement\":\"Quendle\",\"source\":\"kwendle\"}]}");
    // Holds because the profile and the style already have their normalised form and each sound is
    // present, so decoding has nothing to change.
    EXPECT_EQ(decodeSettings(text), s);
}

TEST(VellSettings, RecordWithoutDeviceLeavesBothDeviceKeysOut) {
    VellSettings s;
    // The two device keys are written independently of each other: a UID alone does not bring an
    // ID with it, not even as null.
    s.preferredInputDeviceUID = "alsa_input.only-uid";
    const nlohmann::json onlyUid = parseJson(encodeSettings(s));
    EXPECT_TRUE(onlyUid.contains("preferredInputDeviceUID"));
    EXPECT_FALSE(onlyUid.contains("preferredInputDeviceID"));
    // The default record has 33 keys, and the UID makes 34. With both device keys there would be
    // 35.
    EXPECT_EQ(onlyUid.size(), 34u);

    const nlohmann::json none = parseJson(encodeSettings(VellSettings()));
    EXPECT_FALSE(none.contains("preferredInputDeviceUID"));
    EXPECT_FALSE(none.contains("preferredInputDeviceID"));
    // The history limit is among these 33, as it is written even when it has no value.
    EXPECT_EQ(none.size(), 33u);
}

TEST(VellSettings, EnumerationsByExactRawText) {
    using S = VellSettings;
    // The raw text has to match exactly. A capital or a trailing space gives an empty optional
    // instead of the nearest case, and the caller decides whether that is an error.
    EXPECT_EQ(S::fromRawValue<S::Appearance>("dark"), S::Appearance::dark);
    EXPECT_EQ(S::fromRawValue<S::Appearance>("Dark"), std::nullopt);
    EXPECT_EQ(S::fromRawValue<S::LiveTranscriptPosition>("widget"), S::LiveTranscriptPosition::widget);
    EXPECT_EQ(S::fromRawValue<S::DictationMode>("final "), std::nullopt);

    // Turns the listed cases into their raw texts, so one comparison checks the names, their
    // number and their order.
    const auto names = [](auto all) {
        std::vector<std::string> out;
        for (auto value : all)
            out.emplace_back(rawValue(value));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(S::allCases<S::Appearance>()), (V{"system", "light", "dark"}));
    EXPECT_EQ(names(S::allCases<S::GrammarLevel>()), (V{"off", "gentle", "thorough"}));
    // The list keeps its own order and does not start with the default, which is "live".
    EXPECT_EQ(names(S::allCases<S::DictationMode>()), (V{"final", "live"}));
    EXPECT_EQ(names(S::allCases<S::LiveTranscriptDisplay>()), (V{"off", "compact", "expanded"}));
    EXPECT_EQ(names(S::allCases<S::RecordingWidgetStyle>()), (V{"icon", "waveform"}));
    EXPECT_EQ(names(S::allCases<S::RecordingOverlayPosition>()), (V{"top", "bottom"}));
    EXPECT_EQ(names(S::allCases<S::LiveTranscriptPosition>()), (V{"top", "bottom", "widget"}));

    std::unordered_set<S::GrammarLevel> levels;
    for (auto level : S::allCases<S::GrammarLevel>()) {
        // Each case must come back from its own raw text, so no two levels can share one.
        EXPECT_EQ(S::fromRawValue<S::GrammarLevel>(rawValue(level)), level);
        levels.insert(level);
    }
    // Counting the distinct values in a set shows that the list repeats no level. It also shows
    // that the enumeration can be hashed.
    EXPECT_EQ(levels.size(), 3u);
}

} // namespace
} // namespace vell
