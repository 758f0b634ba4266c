/*
 * Gathers the controller's state, the desktop's facts and the process figures into one health
 * object, and derives the short words and percentages that object carries for the speech and
 * writing models. nativeHealth() joins the parts: it takes the live speech status, narrows its
 * word with modelHealthState(), and adds the writing model's state, the speech detector check and
 * the shortcut command. The diagnostic report reads that object and calls the same writing-model
 * and microphone methods, so both tell the same story. The methods run without suspending and
 * describe the settings and installers as they are at the call.
 */
#include "Controller/NativeParityController.hpp"
#include "Page/NativeParityPageEvents.hpp"

#include "Base/ApplicationFolder.hpp"
#include "DesktopSession/DesktopSession.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Support/NativeProcessFigures.hpp"
#include "VellPlatform/Portal/DesktopFacilities.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeName.hpp"

#include <unistd.h>

#include <cmath>

namespace vell {

using nlohmann::json;

namespace {

// A lookup function set on the controller answers alone, even when its answer is null. Otherwise
// the controller's own map is searched, which builds the installers on first use. Null means that
// no installer has the selected ID, and the callers below turn that into "unavailable" and 0.
std::shared_ptr<GrammarModelInstaller> selectedGrammarInstaller(NativeParityController& controller) {
    const std::string& modelID = controller.settings.grammarModelID;
    if (controller.grammarInstaller) return controller.grammarInstaller(modelID);
    const auto& installers = controller.grammarInstallers();
    const auto found = installers.find(modelID);
    return found == installers.end() ? nullptr : found->second;
}

} // namespace

// Tries the configured application folder, then the running executable. When the executable cannot
// be found it falls back to a relative path, so the health record still has a command to show.
std::filesystem::path NativeParityController::shortcutCommandPath() const {
    if (options_.applicationFolder) return *options_.applicationFolder / "bin" / "VellNative";
    try {
        return ApplicationFolder::executable();
    } catch (const std::exception&) {
        return "Quendle/bin/VellNative";
    }
}

// Answers whether the voice-activity model can be used, and where it is expected. When it cannot,
// the object also gets a "problem" sentence and an "action" that tells the user how to obtain the
// model.
json NativeParityController::speechDetectorHealth() const {
    std::filesystem::path share;
    if (options_.applicationFolder)
        share = *options_.applicationFolder / "share";
    else {
        try {
            share = ApplicationFolder::shareDirectory();
        } catch (const std::exception&) {
            share = "Quendle/share";
        }
    }
    const std::filesystem::path folder = share / "SpeechDetection";
    json health = {{"available", true}, {"folder", folder.string()}};
    // With an error code exists() reports a folder it cannot read as false instead of throwing.
    std::error_code ignored;
    // This decides the wording alone; verify() below decides whether the model is available. A
    // file that is there but fails verification is called damaged, and one that is not there is
    // called missing.
    const bool present =
        std::filesystem::exists(folder / std::string(PinnedSpeechDetector::modelName), ignored);
    try {
        // The worker checks the same sizes and digests before it loads the model.
        PinnedSpeechDetector::verify(folder);
        return health;
    } catch (const std::exception&) {
    }
    // Reached only when verify() threw, since success has already returned.
    health["available"] = false;
    health["problem"] =
        std::string(present ? "The voice-activity model in " : "The voice-activity model is missing from ") +
        folder.string() + (present ? " is damaged" : "") +
        ", so every dictation would fail: Quendle checks each recording for speech with it.";
    // It is fetched from the model hub, not built: scripts/run fetches it with the tool the build
    // puts beside the application folder.
    const std::filesystem::path fetcher = share.parent_path().parent_path() / "tools" / "FetchSpeechDetector";
    // The command is offered only if this process may execute the tool. Two parent steps leave the
    // share and application folders: /opt/q/Quendle/share leads to
    // /opt/q/tools/FetchSpeechDetector.
    if (::access(fetcher.c_str(), X_OK) == 0)
        health["action"] =
            "Fetch it from the model hub with this command, then try again: " + fetcher.string() + " " +
            folder.string();
    else
        health["action"] = "Start Quendle with scripts/run from its source folder, which fetches it from the "
                           "model hub, or build Quendle with -DVELL_SPEECH_DETECTOR_DIR naming a folder that "
                           "holds " +
                           std::string(PinnedSpeechDetector::modelName) + ".";
    return health;
}

// Not const, because asking for the live status or the writing model can create installers that do
// not exist yet.
json NativeParityController::nativeHealth() {
    const json live = liveDictationStatus();
    // A missing key comes back as JSON null, which fails the type tests below and so ends in a
    // default: not loaded, "idle" or 0.
    const auto member = [&live](const char* key) {
        const auto found = live.find(key);
        return found == live.end() ? json() : *found;
    };
    const json downloaded = member("downloaded");
    const json status = member("status");
    const json share = member("download_percent");
    // One reading for both keys, so they never disagree.
    const RuntimeMemoryPressure pressure = currentMemoryPressure();
    const bool micAvailable =
        application::NativeAudioDeviceCatalog::bestInputDevice(deviceCache_, settings.preferredInputDeviceID,
                                                               settings.preferredInputDeviceUID, {})
            .has_value();
    // True in the listening phase alone; other phases of a dictation do not count as recording.
    const bool recording = sessionCoordinator_.lifecycle().phase() == DictationPhase::listening;
    // The keys "status", "model" and "grammar_available" are constants here; the user's actual
    // choice is in selected_quality_id. Only critical memory pressure gives a reason against
    // starting speech; otherwise that key is present with null. Dividing by 1,048,576 drops the
    // remainder, so 157,810,688 resident bytes give 150.
    json health = {
        {"status", "ok"},
        {"version", applicationVersion_},
        {"engine", speechRuntimeName},
        {"model", "native-high"},
        {"selected_quality_id", settings.selectedQualityID},
        {"model_loaded", downloaded.is_boolean() && downloaded.get<bool>()},
        {"recording", recording},
        {"memory_pressure", std::string(pressure.rawValue())},
        {"speech_start_block_reason",
         pressure == RuntimeMemoryPressure::critical ? json("critical_memory") : json(nullptr)},
        {"audio_backend", std::string(recorder->backend().rawValue())},
        {"audio_catalog_fresh", deviceCache_.isFresh()},
        {"mic_available", micAvailable},
        // The last line describes the recording that reported it: once nothing records, there is
        // none to show ("Listening through ..." would be false).
        {"microphone_status", recording ? microphoneStatus : std::string()},
        {"grammar_available", true},
        {"model_state",
         modelHealthState(status.is_string() ? std::optional(status.get<std::string>()) : std::nullopt)},
        {"model_percent", share.is_number_integer() ? share : json(0)},
        {"grammar_state", grammarHealthState()},
        {"grammar_percent", grammarHealthPercent()},
        {"resident_mb", NativeProcessMemory::residentBytes() / 1'048'576},
        {"machine_memory_mb", physicalMemoryMB()},
        {"desktop_session", desktopSessionFacts()},
        {"speech_detector", speechDetectorHealth()},
        {"desktop_facilities",
         {{"shortcuts", std::string(DesktopFacilities::name(DesktopFacilities::shortcuts()))},
          {"paste_keystroke", std::string(DesktopFacilities::name(DesktopFacilities::paste()))}}},
    };
    // The key is left out when there is no reading, so a reader has to test for it.
    if (const std::optional<double> cpu = NativeProcessCPU::percent()) health["cpu_percent"] = *cpu;
    // The kind of session, and the command a desktop binds where no portal binds our shortcuts.
    health["desktop_facilities"]["session"] = DesktopSession::current().wayland ? "wayland" : "x11";
    health["desktop_facilities"]["command"] = shortcutCommandPath().string();
    // Why a portal that offers global shortcuts does not serve them.
    if (const std::string reason = DesktopFacilities::shortcutsReason(); !reason.empty())
        health["desktop_facilities"]["shortcuts_reason"] = reason;
    // Where the desktop bound the dictation shortcut with no key, what the page and the report say.
    if (const std::optional<std::string> unbound = unboundShortcutText())
        health["desktop_facilities"]["shortcuts_unbound"] = *unbound;
    // The keys shortcuts_reason and shortcuts_unbound exist only when there is something to say.
    // The report relies on this when it uses contains() to decide whether to print the reason.
    return health;
}

// Cleanup being off outranks the installer's state, so an installed model still reads "disabled".
std::string NativeParityController::grammarHealthState() {
    if (settings.grammarLevel == VellSettings::GrammarLevel::off) return "disabled";
    const std::shared_ptr<GrammarModelInstaller> installer = selectedGrammarInstaller(*this);
    if (!installer) return "unavailable";
    using Case = GrammarModelInstaller::State::Case;
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new state. The return after the switch covers a value outside the list.
    switch (installer->state().kind()) {
    case Case::failed:
        return "error";
    // A check still in progress reads like a model that is not installed.
    case Case::checking:
    case Case::notInstalled:
        return "unavailable";
    case Case::ready:
        return "ready";
    // Retrying and cancelling share the downloading word, but grammarHealthPercent() gives a share
    // for downloading alone, so those two show "downloading" with 0.
    case Case::downloading:
    case Case::retrying:
    case Case::cancelling:
        return "downloading";
    }
    return "unavailable";
}

// Does not look at the cleanup level: with cleanup off and the model installed, the state is
// "disabled" while the percentage is 100.
std::int64_t NativeParityController::grammarHealthPercent() {
    const std::shared_ptr<GrammarModelInstaller> installer = selectedGrammarInstaller(*this);
    if (!installer) return 0;
    const GrammarModelInstaller::State& state = installer->state();
    switch (state.kind()) {
    case GrammarModelInstaller::State::Case::downloading: {
        const double fraction = state.progress().value_or(0);
        // Truncation keeps 0.999 at 99 instead of rounding it up to 100. The finite test must come
        // first, because converting NaN or infinity to an integer is undefined.
        return std::isfinite(fraction) ? static_cast<std::int64_t>(std::trunc(fraction * 100)) : 0;
    }
    case GrammarModelInstaller::State::Case::ready:
        return 100;
    default:
        return 0;
    }
}

// Narrows the live status words to the five that health uses. Words without a match, such as
// "not_downloaded", "checking" and "not_ready", become "idle", as does a missing status.
std::string NativeParityController::modelHealthState(const std::optional<std::string>& status) {
    if (!status) return "idle";
    if (*status == "ready" || *status == "validating" || *status == "error") return *status;
    if (*status == "downloading" || *status == "retrying" || *status == "cancelling") return "downloading";
    return "idle";
}

json NativeParityController::inputDevicesPayload() const {
    // The cache copies under its lock; the mapping runs outside it.
    const std::vector<AudioInputDevice> devices = deviceCache_.snapshot();
    // Starts as an array so that a machine without microphones yields [] and not null.
    json list = json::array();
    for (const AudioInputDevice& device : devices) {
        // What route selection passes over (a sink's monitor, a source that records no one) is
        // never offered: Settings, Health and the report count the same microphones. The cache
        // still holds it for the route logic.
        if (device.isVirtual()) continue;
        // The index is the device's ID, not its place in this list, so the numbers may have gaps.
        // A device without a UID gets an empty string. Channels and sample rate are constants, not
        // read from the device.
        list.push_back({{"index", device.audioDeviceID},
                        {"name", device.name},
                        {"uid", device.uid.value_or("")},
                        {"default", device.isSystemDefault},
                        {"channels", 1},
                        {"sample_rate", 48000},
                        {"virtual", device.isVirtual()},
                        {"available", device.isAvailable()}});
    }
    return list;
}

void NativeParityController::refreshSystemPermissions() {
    emit(PageEvent::microphonePermission,
         NativePermissionCoordinator::microphoneWord(NativePermissionCoordinator::microphoneAuthorization()));
    // Read once and sent under both keys, so the two cannot differ within one event.
    const bool trusted = NativePermissionCoordinator::isAccessibilityTrusted();
    emit(PageEvent::autoPastePermission, json{{"accessibility", trusted}, {"canAutoPaste", trusted}});
}

} // namespace vell
