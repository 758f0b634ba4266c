// The page's settings: the payload it reads and the update it sends.

#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "Controller/NativeParityController.hpp"
#include "Legal/VellLegalController.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Recording/NativeCancelShortcutMonitor.hpp"
#include "Recording/NativeShortcutController.hpp"
#include "Speech/SpeechQualityCatalog.hpp"
#include "Startup/NativeLaunchAtLoginController.hpp"
#include "Store/VellDataStore.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace vell {

namespace {

using json = nlohmann::json;
using Settings = VellSettings;

// Tells a missing key from a null one: a missing key gives nullptr, while a key set to null gives
// a pointer to a null value. The history limit and the input device depend on that difference. The
// pointer refers into the patch, so it must not be used after the patch changes or goes away.
const json* member(const json& patch, const char* key) {
    const auto found = patch.find(key);
    return found == patch.end() ? nullptr : &*found;
}

// There is no conversion: 1 or "true" counts as not given, and the setting keeps its value.
std::optional<bool> boolean(const json& patch, const char* key) {
    const json* value = member(patch, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::string> string(const json& patch, const char* key) {
    const json* value = member(patch, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A raw value of one of the record's enumerations; anything else is none.
template <typename E> std::optional<E> enumeration(const json& patch, const char* key) {
    const std::optional<std::string> raw = string(patch, key);
    if (!raw) return std::nullopt;
    return Settings::fromRawValue<E>(*raw);
}

// This is what makes a patch partial: a missing key, a value of the wrong type or an unknown name
// leaves the field as it was.
template <typename E> void assign(E& field, const json& patch, const char* key) {
    if (std::optional<E> value = enumeration<E>(patch, key)) field = *value;
}

// Overload resolution prefers this plain function for bool fields. Without it the template above
// would be picked and would look for a raw enumeration value.
void assign(bool& field, const json& patch, const char* key) {
    if (std::optional<bool> value = boolean(patch, key)) field = *value;
}

// Reads whole numbers only, so 500.0, a floating-point value in JSON, gives none. The library
// counts unsigned numbers as integers too, and its parser stores 500 as unsigned and -5 as signed,
// hence the two ways out.
std::optional<std::int64_t> integer(const json& patch, const char* key) {
    const json* value = member(patch, key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        // A value too large for the signed type is clamped instead of wrapping to a negative one:
        // 9223372036854775808 becomes 9223372036854775807.
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
        return static_cast<std::int64_t>(unsignedValue);
    }
    return value->get<std::int64_t>();
}

bool settingsEqualIgnoringCase(std::string_view a, std::string_view b) {
    // Passing both ends makes texts of different length unequal without reading past the shorter
    // one. The casts are needed because tolower is undefined for negative char values, which bytes
    // outside ASCII can be.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The length is checked first, since the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isSoundStyle(std::string_view style) {
    return style == "off" || style == "soft" || style == "classic";
}

bool isSoundName(std::string_view name) {
    for (const char* known : {"none", "glass", "tink", "pop", "ping", "submarine"})
        if (name == known) return true;
    return false;
}

json optionalText(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// The sound rules, in their order: the style, the switch, the four sounds, then the switch and
// style derived from the sounds when the patch did not set the switch.
void applySoundRules(Settings& working, const json& patch, std::optional<bool> soundFeedback) {
    // Pairs each patch key with the field it sets, so the loops below treat the four sounds alike.
    // A new sound belongs in this table.
    const std::pair<const char*, std::string Settings::*> sounds[] = {
        {"recordingStartSound", &Settings::recordingStartSound},
        {"recordingStopSound", &Settings::recordingStopSound},
        {"recordingCancelSound", &Settings::recordingCancelSound},
        {"recordingErrorSound", &Settings::recordingErrorSound},
    };
    // The presence of a key is enough here, whatever its value, because the test is on the member
    // and not on a valid name.
    const bool namesASound = std::any_of(std::begin(sounds), std::end(sounds),
                                         [&](const auto& sound) { return member(patch, sound.first) != nullptr; });
    std::optional<std::string> style = string(patch, "soundFeedbackStyle");
    // An unknown style is dropped and from here on counts as if the patch had named none.
    if (style && !isSoundStyle(*style)) style.reset();
    if (style) {
        working.soundFeedbackStyle = *style;
        working.soundFeedback = *style != "off";
        // A style is a set of sounds: choosing one without naming sounds must make something play.
        if (*style != "off" && !namesASound) {
            // For example, "classic" alone gives pop, tink, glass and ping for start, stop, cancel
            // and error, while "soft" alone gives glass, tink, pop and ping.
            const bool classic = *style == "classic";
            working.recordingStartSound = classic ? "pop" : "glass";
            working.recordingStopSound = "tink";
            working.recordingCancelSound = classic ? "glass" : "pop";
            working.recordingErrorSound = "ping";
        }
    }
    // Comes after the style so that an explicit switch wins: "soft" together with soundFeedback
    // false ends with the switch off and the style "off".
    if (soundFeedback) {
        working.soundFeedback = *soundFeedback;
        if (!*soundFeedback) working.soundFeedbackStyle = "off";
    }
    // Sounds named in the patch are written last and so replace those a style may have set. An
    // unknown name is ignored and the earlier sound stays.
    for (const auto& [key, field] : sounds)
        if (std::optional<std::string> name = string(patch, key); name && isSoundName(*name))
            working.*field = *name;
    // The style the user chose stands; the sounds decide only when no style was chosen.
    if (soundFeedback || style) return;
    const bool anySound = std::any_of(std::begin(sounds), std::end(sounds),
                                      [&](const auto& sound) { return working.*(sound.second) != "none"; });
    if (anySound) {
        working.soundFeedback = true;
        working.soundFeedbackStyle = "soft";
        return;
    }
    // Reached only when all four sounds are "none". The switch goes off only if the patch carried
    // a key ending in "Sound": silencing the last audible sound turns feedback off, while a patch
    // about something else leaves switch and style alone.
    for (const auto& [key, value] : patch.items()) {
        if (endsWith(key, "Sound")) {
            working.soundFeedback = false;
            working.soundFeedbackStyle = "off";
            return;
        }
    }
}

} // namespace

// Builds the record the page sees, largely under the same keys that updateSettings reads, so names
// on both sides must change together. Some differ from the fields: "theme" is the appearance, and
// "grammar" is true for every level but off. "model" and "language" are fixed values that
// updateSettings does not read.
nlohmann::json NativeParityController::settingsPayload() const {
    // Made as an array from the start, so that a user without rules gets [] and not null.
    json replacements = json::array();
    for (const VellWordReplacement& rule : settings.wordReplacements)
        replacements.push_back(
            {{"id", rule.id.string()}, {"source", rule.source}, {"replacement", rule.replacement}});

    // Joins the terms into one text, so "alpha" and "beta" become "alpha, beta". updateSettings
    // takes the vocabulary back as a single text too.
    std::string vocabulary;
    for (const std::string& term : settings.personalVocabulary) {
        if (!vocabulary.empty()) vocabulary += ", ";
        vocabulary += term;
    }

    // The numeric id is looked up in the device cache on each call. It is null when no device is
    // preferred and also when the preferred one is not found; in the second case the name and UID
    // below still report the preference.
    json inputDevice = nullptr;
    if (settings.preferredInputDeviceID) {
        if (std::optional<AudioInputDevice> device = application::NativeAudioDeviceCatalog::bestInputDevice(
                deviceCache_, settings.preferredInputDeviceID, settings.preferredInputDeviceUID, {}))
            inputDevice = device->audioDeviceID;
    }

    return {
        {"shortcut", settings.shortcut},
        {"cancelShortcut", settings.cancelShortcut},
        {"model", "native-high"},
        {"selectedQualityID", settings.selectedQualityID},
        {"dictationMode", rawValue(settings.dictationMode)},
        {"autoPaste", settings.autoPaste},
        {"autoPastePromptDismissed", settings.autoPastePromptDismissed},
        {"keepClipboardCopy", settings.keepClipboardCopy},
        {"appendTrailingSpace", settings.appendTrailingSpace},
        {"formatOutput", settings.formatOutput},
        {"removeFillerWords", settings.removeFillerWords},
        {"launchAtLogin", settings.launchAtLogin},
        {"soundFeedback", settings.soundFeedback},
        {"soundFeedbackStyle", settings.soundFeedbackStyle},
        {"recordingStartSound", settings.recordingStartSound},
        {"recordingStopSound", settings.recordingStopSound},
        {"recordingCancelSound", settings.recordingCancelSound},
        {"recordingErrorSound", settings.recordingErrorSound},
        {"autoStopAfterSilence", settings.autoStopAfterSilence},
        {"automaticallyCleanHistory", settings.automaticallyCleanHistory},
        {"historyLimit", settings.historyLimit ? json(*settings.historyLimit) : json(nullptr)},
        {"showRecordingWidget", settings.showRecordingWidget},
        {"recordingWidgetStyle", rawValue(settings.recordingWidgetStyle)},
        {"recordingWidgetPosition", rawValue(settings.recordingWidgetPosition)},
        {"liveTranscriptDisplay", rawValue(settings.liveTranscriptDisplay)},
        {"liveTranscriptPosition", rawValue(settings.liveTranscriptPosition)},
        {"developerOptions", settings.developerOptions},
        {"grammar", settings.grammarLevel != Settings::GrammarLevel::off},
        {"grammarModel", settings.grammarModelID},
        {"spellModeArmed", settings.spellModeArmed},
        {"vocabulary", vocabulary},
        {"wordReplacements", std::move(replacements)},
        {"language", "en"},
        {"theme", rawValue(settings.appearance)},
        {"inputDevice", std::move(inputDevice)},
        {"inputDeviceName", optionalText(settings.preferredInputDeviceID)},
        {"inputDeviceUID", optionalText(settings.preferredInputDeviceUID)},
    };
}

// Applies the patch to a working copy in a fixed order, saves that copy once and only then
// replaces the live settings. Later steps may overrule earlier ones, so the order matters. Some
// effects do not wait for the save: the shortcut, the login item, the cleanup consent and the
// spell mode token. The lock is held to the end, so a second update starts from the finished
// result of the first.
Task<nlohmann::json> NativeParityController::updateSettings(nlohmann::json patch) {
    // The update waits on the consent and the store; the controller must outlive it.
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    // A patch that is not an object becomes an empty one. The record is still saved and the
    // closing steps still run.
    if (!patch.is_object()) patch = json::object();
    co_await loadSettingsIfNeeded();
    // The copy is taken only once no other writer can save in between.
    AsyncLock::Guard writing = co_await settingsLock.acquire();
    // This copy is never changed; after the save it shows whether the speech profile is a
    // different one.
    const Settings before = settings;
    Settings working = settings;

    // 1, 2. A new shortcut takes effect at once, even if a later step fails.
    const std::optional<bool> soundFeedback = boolean(patch, "soundFeedback");
    // The comparison ignores case, so a patch that only changes "Ctrl+K" to "ctrl+k" registers
    // nothing and keeps the stored spelling.
    if (std::optional<std::string> shortcut = string(patch, "shortcut");
        shortcut && !settingsEqualIgnoringCase(*shortcut, working.shortcut)) {
        // If registration throws, the update ends here, before the new shortcut is put into the
        // working copy, and nothing is saved.
        shortcuts->registerShortcut(*shortcut);
        shortcutRegistered(*shortcut);
        working.shortcut = *shortcut;
    }
    // 3, 4.
    if (std::optional<std::string> cancel = string(patch, "cancelShortcut");
        cancel && NativeShortcutController::isSupportedCancelShortcut(*cancel))
        working.cancelShortcut = *cancel;
    if (std::optional<std::string> quality = string(patch, "selectedQualityID")) {
        // An id the catalog does not know leaves the profile as it was. What is stored is the
        // canonical id, not the text the page sent.
        if (std::optional<std::string> canonical = SpeechQualityCatalog::canonicalProfileID(*quality)) {
            working.selectedQualityID = *canonical;
            if (*canonical == SpeechQualityCatalog::balancedProfileID ||
                *canonical == SpeechQualityCatalog::fastProfileID) {
                working.dictationMode = Settings::DictationMode::final;
                working.liveTranscriptDisplay = Settings::LiveTranscriptDisplay::off;
            }
        }
    }
    // 5, 6.
    assign(working.autoPaste, patch, "autoPaste");
    assign(working.autoPastePromptDismissed, patch, "autoPastePromptDismissed");
    // Auto-paste being on settles the prompt, even against the patch: autoPaste true with
    // autoPastePromptDismissed false ends as dismissed. Turning auto-paste off later does not
    // bring the prompt back by itself.
    if (working.autoPaste) working.autoPastePromptDismissed = true;
    assign(working.keepClipboardCopy, patch, "keepClipboardCopy");
    assign(working.appendTrailingSpace, patch, "appendTrailingSpace");
    assign(working.formatOutput, patch, "formatOutput");
    assign(working.removeFillerWords, patch, "removeFillerWords");
    // 7. The login item is switched before the setting records it.
    if (std::optional<bool> launch = boolean(patch, "launchAtLogin");
        launch && *launch != working.launchAtLogin) {
        // Called only when the value really changes. If it throws, the update stops and the stored
        // setting keeps matching the old state.
        launchAtLogin->setEnabled(*launch);
        working.launchAtLogin = *launch;
    }
    // 8, 9.
    applySoundRules(working, patch, soundFeedback);
    assign(working.autoStopAfterSilence, patch, "autoStopAfterSilence");
    assign(working.automaticallyCleanHistory, patch, "automaticallyCleanHistory");
    // Null clears the limit, and a missing key or a text such as "500" leaves it alone. Of the
    // numbers only 100, 500 and 1000 are kept; 250 becomes the default limit.
    if (const json* limit = member(patch, "historyLimit"); limit && limit->is_null()) {
        working.historyLimit.reset();
    } else if (std::optional<std::int64_t> value = integer(patch, "historyLimit")) {
        working.historyLimit =
            *value == 100 || *value == 500 || *value == 1000 ? *value : Settings::kDefaultHistoryLimit;
    }
    assign(working.showRecordingWidget, patch, "showRecordingWidget");
    assign(working.recordingWidgetStyle, patch, "recordingWidgetStyle");
    assign(working.recordingWidgetPosition, patch, "recordingWidgetPosition");
    assign(working.liveTranscriptDisplay, patch, "liveTranscriptDisplay");
    assign(working.liveTranscriptPosition, patch, "liveTranscriptPosition");
    assign(working.developerOptions, patch, "developerOptions");

    // 10. The consent judges the model selected before this patch; the consent and the documents
    // it writes stay even if a later step fails.
    if (std::optional<bool> grammar = boolean(patch, "grammar")) {
        if (!*grammar) {
            working.grammarLevel = Settings::GrammarLevel::off;
        } else {
            // Finds out whether the current grammar model is installed, which the consent needs to
            // know. The grammarModelReady callback decides when it is set; otherwise the
            // installer's state does, and a model without an installer counts as not installed.
            bool installed = false;
            if (grammarModelReady) {
                installed = grammarModelReady(working.grammarModelID);
            } else {
                const auto& installers = grammarInstallers();
                const auto found = installers.find(working.grammarModelID);
                installed = found != installers.end() &&
                            found->second->state().kind() == GrammarModelInstaller::State::Case::ready;
            }
            const std::shared_ptr<VellLegalController> legal = legalController();
            // The settings lock stays held during this wait, so another update cannot begin until
            // the request is answered.
            const bool accepted = co_await legal->requestCleanup(installed);
            if (!accepted) {
                // A refusal switches grammar off even if it was on before this patch.
                working.grammarLevel = Settings::GrammarLevel::off;
            } else {
                // Only a level of off is raised to gentle. A level chosen earlier survives when
                // the page sends grammar true again.
                if (working.grammarLevel == Settings::GrammarLevel::off)
                    working.grammarLevel = Settings::GrammarLevel::gentle;
                legal->store().deliverCleanupDocuments(options_.grammarDirectory
                                                           ? *options_.grammarDirectory
                                                           : NativeModelLocation::grammarDirectory());
            }
        }
    }
    // 11, 12. A dictation that started before holds the old token and so leaves spell mode alone.
    if (std::optional<std::string> model = string(patch, "grammarModel");
        model && NativeGrammarCatalog::model(*model))
        working.grammarModelID = *model;
    if (std::optional<bool> spell = boolean(patch, "spellModeArmed")) {
        // The token is renewed even if the flag keeps its value, and on the controller itself, so
        // it changes before the record is saved.
        spellModeRequest = Uuid::random();
        working.spellModeArmed = *spell;
    }
    // 13, 14.
    if (std::optional<std::string> vocabulary = string(patch, "vocabulary"))
        working.personalVocabulary = normalizedVocabulary(*vocabulary, vocabularyLimit);
    if (const json* rules = member(patch, "wordReplacements"); rules && rules->is_array())
        working.wordReplacements = normalizedWordReplacements(*rules);
    assign(working.dictationMode, patch, "dictationMode");
    assign(working.appearance, patch, "theme");
    // 15, 16.
    if (const json* device = member(patch, "inputDevice"); device && device->is_null()) {
        // Null drops the preference, but a device name in the same patch sets it again just below.
        // This lets the page send back a payload whose device was not found: inputDevice is null
        // there, yet the name and UID restore the preference.
        working.preferredInputDeviceID.reset();
        working.preferredInputDeviceUID.reset();
    }
    if (std::optional<std::string> name = string(patch, "inputDeviceName")) {
        // Despite its name, preferredInputDeviceID holds the device name, the same text
        // settingsPayload returns as "inputDeviceName". An empty name clears it.
        working.preferredInputDeviceID = name->empty() ? std::nullopt : std::optional<std::string>(*name);
        std::optional<std::string> uid;
        // A UID sent by the page is taken as it is. Without one, the UID is looked up among the
        // cached devices with exactly this name.
        if (std::optional<std::string> given = string(patch, "inputDeviceUID"); given && !given->empty()) {
            uid = *given;
        } else {
            std::vector<AudioInputDevice> named;
            for (AudioInputDevice& device : deviceCache_.snapshot())
                if (device.name == *name) named.push_back(std::move(device));
            // The numeric id separates devices that share a name. With two called "USB Mic" under
            // ids 41 and 57, an inputDevice of 57 picks the second. Without a matching id the UID
            // stays empty, since choosing between them would be a guess; a single device of that
            // name needs no id.
            const std::optional<std::int64_t> wantedID = integer(patch, "inputDevice");
            const auto match = std::find_if(named.begin(), named.end(), [&](const AudioInputDevice& device) {
                return wantedID && *wantedID == static_cast<std::int64_t>(device.audioDeviceID);
            });
            if (match != named.end() && match->uid)
                uid = match->uid;
            else if (named.size() == 1)
                uid = named.front().uid;
        }
        // Assigned even when nothing was found, or the new name would stay paired with the UID of
        // the previous device.
        working.preferredInputDeviceUID = std::move(uid);
    }
    // 17. Only the best-quality profile captions live.
    if (working.selectedQualityID != SpeechQualityCatalog::bestQualityProfileID) {
        // Repeated after all assignments because the patch may have set dictationMode or
        // liveTranscriptDisplay since the profile was handled. A patch that picks the fast profile
        // and asks for a live display has the display assigned above and switched off again here.
        working.dictationMode = Settings::DictationMode::final;
        working.liveTranscriptDisplay = Settings::LiveTranscriptDisplay::off;
    }

    // 18.
    Settings saved = co_await dataStore->saveSettings(std::move(working));
    // Reached only when the save succeeded; if it throws, the controller keeps the old settings.
    // The steps below must read settings, because working has been moved from.
    settings = std::move(saved);

    // 19-23: bring what depends on the settings in line with the saved record.
    if (settings.selectedQualityID != before.selectedQualityID) {
        // The same two steps as the "/models/prepare" request, taken here only when the saved
        // profile differs from the earlier one.
        pendingSpeechPreparation = true;
        scheduleSpeechPreparationIfRequested();
        notifyObservers();
    }
    cancelShortcutMonitor->setShortcut(settings.cancelShortcut);
    // Uses the limit just saved, so lowering it trims the history within the same update. The
    // answer waits for the trimming.
    if (settings.automaticallyCleanHistory) co_await dataStore->trimHistory(settings.historyLimit);
    if (settings.grammarLevel != Settings::GrammarLevel::off) {
        scheduleGrammarPreparationIfReady();
    } else {
        // The prepared model is forgotten and a running preparation cancelled before the worker is
        // told to stop, so no preparation is still recorded when the shutdown is spawned.
        grammarPreparedModelID.reset();
        if (grammarPreparationTask) grammarPreparationTask->cancel();
        grammarPreparationTask.reset();
        // Not awaited: the update answers while the worker stops.
        spawn(executor_, [](std::shared_ptr<NativeParityController> owner) -> Task<void> {
            // The owner comes in as a parameter, not a capture: parameters are copied into the
            // coroutine's frame, while captures live in the lambda object and would be gone once
            // that temporary is destroyed. The pointer also keeps the controller alive until the
            // worker has stopped.
            co_await owner->grammarWorker->shutdown();
        }(self));
    }
    configureRecordingOverlays();
    // The answer is built from the saved record, not from the patch, so the page sees what the
    // rules above made of its values.
    co_return settingsPayload();
}

} // namespace vell
