// The page's commands: every request of the script bridge becomes one operation here.

#include "Base/CancellationError.hpp"
#include "Controller/NativeParityController.hpp"
#include "Legal/VellLegalBridgeCommands.hpp"
#include "Page/NativeParityError.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"
#include "Recording/NativeCancelShortcutMonitor.hpp"
#include "Recording/NativeShortcutController.hpp"
#include "Session/ExternalURLPolicy.hpp"
#include "Store/VellDataStore.hpp"
#include "Support/VellSupportLog.hpp"
#include "Updates/VellUpdateController.hpp"
#include "Workspace/DefaultApplication.hpp"
#include "Workspace/FileManager.hpp"

#include <gio/gio.h>

#include <memory>

namespace vell {

namespace {

using json = nlohmann::json;
using Stage = NativeParityController::SessionCoordinator::Stage;

// Present only with its key and a string value: a number is not a string.
std::optional<std::string> stringArgument(const json& arguments, const char* key) {
    // Arguments that are not an object, null for instance, are treated like a missing key, so
    // callers need no check of their own.
    if (!arguments.is_object()) return std::nullopt;
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A missing key, null and a value of another type are rejected alike. An empty string is a string
// and passes.
std::string requiredString(const json& arguments, const char* key) {
    std::optional<std::string> value = stringArgument(arguments, key);
    if (!value) throw NativeParityError::invalidArguments();
    return std::move(*value);
}

// Saves the controller's settings; a failure keeps the change in memory (the next successful save
// writes it) and rejects the page's request with the store's sentence, so the page never reports a
// change as saved that the next start would not find.
Task<void> saveSettingsOrReject(NativeParityController& controller) {
    // Callers hold settingsLock from before their change until this returns. The result of the
    // save replaces the settings as a whole, so a change another command made during the wait
    // would otherwise be lost.
    std::optional<std::string> failure;
    try {
        // The assignment is reached only after a successful save; on a failure the changed
        // settings stay as they are in memory.
        VellSettings stored = co_await controller.dataStore->saveSettings(controller.settings);
        controller.settings = std::move(stored);
    } catch (const CancellationError&) {
        // Passed on unchanged, ahead of the general handler, so that a cancelled request is not
        // reported as a failed save.
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) throw NativeParityError::requestFailed(*failure);
}

// Without an intent this is a plain toggle, and an intent that is not a string counts as absent.
// With one, the request acts only in a stage it fits, so a late or repeated "start" cannot stop a
// dictation. An unknown intent does nothing, and the page still gets its normal answer.
void toggleListening(NativeParityController& controller, const json& arguments) {
    const std::optional<std::string> intent = stringArgument(arguments, "intent");
    if (!intent) {
        controller.toggleRecording();
        return;
    }
    const Stage stage = controller.sessionCoordinator().stage();
    if (*intent == "start") {
        // `toggling` is checked as well because the stage can still read idle while an earlier
        // toggle is under way; a second one would then act against the first.
        if (stage == Stage::idle && !controller.toggling) controller.toggleRecording();
    } else if (*intent == "stop") {
        // Recovering counts as running here, so the user can stop during it. In the other stages
        // "stop" is ignored, since a toggle from idle would start a recording.
        if (stage == Stage::listening || stage == Stage::recovering) controller.toggleRecording();
    }
}

// Reads the access as it stands and returns it. Where it is granted in the middle of a dictation,
// the monitor is armed at once, so the cancel shortcut works for the dictation already running;
// when idle, nothing is armed here.
bool requestCancelShortcutPermission(NativeParityController& controller) {
    const bool granted = NativePermissionCoordinator::hasListenEventAccess();
    if (granted && controller.sessionCoordinator().lifecycle().phase() != DictationPhase::idle) {
        // The shortcut is set before the monitor becomes active, so that it does not start out
        // listening for an earlier one.
        controller.cancelShortcutMonitor->setShortcut(controller.settings.cancelShortcut);
        controller.cancelShortcutMonitor->setActive(true);
    }
    return granted;
}

// The page's path passes through the reveal policy, which answers with a URL, and that URL is
// turned back into a file path for the file manager. A missing path, a refusal by the policy and a
// failed conversion give the same sentence; only a file manager that cannot show the file gives
// the path itself.
void revealExport(NativeParityController& controller, const json& arguments,
                  const std::optional<std::string>& busAddress) {
    const NativeParityError unavailable = NativeParityError::requestFailed(
        "This file is unavailable. Export it again to show it in your file manager.");
    const std::optional<std::string> path = stringArgument(arguments, "path");
    if (!path) throw unavailable;
    const std::optional<std::string> url = controller.finderRevealPolicy.authorizedURL(*path);
    if (!url) throw unavailable;
    // GLib allocates the result, so it has to be released with g_free. It is null when the URL
    // does not name a local file.
    std::unique_ptr<gchar, decltype(&g_free)> file(g_filename_from_uri(url->c_str(), nullptr, nullptr),
                                                   &g_free);
    if (!file) throw unavailable;
    // A desktop may have neither a file manager nor a program for folders: the path, to copy.
    if (!FileManager::showItem(file.get(), busAddress))
        throw NativeParityError::requestFailed("Nothing on this computer could show the file. It is at:\n" +
                                               std::string(file.get()));
}

void openSupportLogs(NativeParityController& controller) {
    // The folder is created before it is opened; before the first log is written there may be
    // none.
    controller.supportLog()->ensureDirectory();
    const std::string folder = controller.supportLog()->directory().string();
    std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr),
                                                  &g_free);
    if (!uri || !DefaultApplication::open(uri.get()))
        throw NativeParityError::requestFailed(
            "Nothing on this computer could open the folder. The support logs are in:\n" + folder);
}

// A missing address and one the policy refuses are both invalid arguments. What is opened, and
// shown when the launch fails, is the form the policy returned, not the page's text.
void openURL(const json& arguments) {
    const std::optional<std::string> text = stringArgument(arguments, "url");
    const std::optional<std::string> url = text ? ExternalURLPolicy::authorizedURL(*text) : std::nullopt;
    if (!url) throw NativeParityError::invalidArguments();
    if (!DefaultApplication::open(*url))
        throw NativeParityError::requestFailed(
            "Nothing on this computer could open the link. Copy its address into a web browser:\n" + *url);
}

} // namespace

// Compares the command with one name after another; the branch that matches answers and ends the
// coroutine. Failures leave as exceptions, and commands with nothing to report answer null. Both
// parameters are taken by value because a branch may suspend, when a reference to the caller's
// strings could dangle. The controller must be owned by a shared_ptr, or shared_from_this throws.
Task<nlohmann::json> NativeParityController::invoke(std::string command, nlohmann::json arguments) {
    // Commands that wait must not outlive the controller under them.
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    NativeParityController& controller = *self;

    // --- Legal consent: the page's in-app flow and the legal requests.
    if (command == "legal_flow_status")
        co_return VellLegalBridgeCommands::flowStatus(*controller.legalController());
    if (command == "legal_review")
        co_return VellLegalBridgeCommands::review(*controller.legalController(), arguments);
    if (command == "legal_complete")
        co_return VellLegalBridgeCommands::complete(*controller.legalController(), arguments);
    if (command == "legal_cancel")
        co_return VellLegalBridgeCommands::cancel(*controller.legalController(), arguments);
    // The arguments are moved into the save, so nothing in this branch may read them afterwards.
    if (command == "legal_save") {
        json saved =
            co_await VellLegalBridgeCommands::save(controller.legalController(), std::move(arguments));
        co_return saved;
    }
    if (command == "legal_status") co_return VellLegalBridgeCommands::status(*controller.legalController());
    if (command == "legal_onboarding") {
        json accepted = co_await VellLegalBridgeCommands::onboarding(controller.legalController());
        co_return accepted;
    }
    if (command == "legal_library") {
        json closed = co_await VellLegalBridgeCommands::library(controller.legalController());
        co_return closed;
    }

    if (command == "native_onboarding_complete") {
        // Loaded before the answer, which would otherwise be the value the settings had before
        // they were read from the store.
        co_await controller.loadSettingsIfNeeded();
        co_return controller.settings.onboardingComplete;
    }
    if (command == "complete_native_onboarding") {
        // The save writes the settings as a whole, so they are loaded before one field is changed;
        // otherwise values never read from the store could replace the stored ones.
        co_await controller.loadSettingsIfNeeded();
        // The guard lives until the branch ends, so the lock covers both the change and the save
        // and is released when the save throws too.
        AsyncLock::Guard writing = co_await controller.settingsLock.acquire();
        controller.settings.onboardingComplete = true;
        co_await saveSettingsOrReject(controller);
        co_return nullptr;
    }
    if (command == "cancel_recording") {
        controller.cancelRecording();
        co_return nullptr;
    }
    if (command == "toggle_listening") {
        toggleListening(controller, arguments);
        co_return nullptr;
    }
    if (command == "preview_recording_sound") {
        // The sound comes from the request and not from the settings, so the page can play one the
        // user has not chosen yet.
        const std::string soundID = requiredString(arguments, "soundID");
        controller.playRecordingFeedback(RecordingFeedbackKind::start, soundID);
        co_return nullptr;
    }
    // Rows 15-18: the selected speech quality's download.
    if (command == "live_dictation_status") {
        co_return controller.liveDictationStatus();
    }
    if (command == "download_live_dictation") {
        Task<bool> starting = controller.startSelectedSpeechDownload();
        const bool started = co_await starting;
        // Read after the wait, so it describes the state the start left behind. "cancelled" is
        // then the reverse of the returned bool: false from the start gives true here. An
        // exception from the start reaches the page instead of a status.
        json status = controller.liveDictationStatus();
        status["cancelled"] = !started;
        co_return status;
    }
    if (command == "cancel_live_dictation_download") {
        controller.cancelSelectedSpeechDownload();
        co_return controller.liveDictationStatus();
    }
    if (command == "remove_live_dictation") {
        Task<json> removing = controller.removeLiveDictation();
        co_return co_await removing;
    }
    if (command == "active_shortcut") {
        co_return controller.activeShortcut ? json(*controller.activeShortcut) : json(nullptr);
    }
    // Where the desktop binds the dictation shortcut: the keys it holds for it, or what to do where it
    // gave none.
    if (command == "desktop_shortcut") {
        const std::optional<std::string> keys = controller.shortcutKeysText();
        const std::optional<std::string> unbound = controller.unboundShortcutText();
        // Both keys are always in the answer, with null standing for a text that does not exist.
        co_return json{{"keys", keys ? json(*keys) : json(nullptr)},
                       {"unbound", unbound ? json(*unbound) : json(nullptr)}};
    }
    if (command == "shortcut_recovery_message") {
        // Handed out once: the exchange empties the field, so a second request gets null until a
        // new message is set.
        std::optional<std::string> message = std::exchange(controller.shortcutRecoveryMessage, std::nullopt);
        co_return message ? json(*message) : json(nullptr);
    }
    if (command == "set_shortcut") {
        const std::string shortcut = requiredString(arguments, "shortcut");
        // Registration comes first: if it throws, the settings, the recovery message and the
        // stored shortcut are left untouched.
        controller.shortcuts->registerShortcut(shortcut);
        controller.shortcutRegistered(shortcut);
        controller.shortcutRecoveryMessage.reset();
        co_await controller.loadSettingsIfNeeded();
        AsyncLock::Guard writing = co_await controller.settingsLock.acquire();
        // Assigned after the load, which could otherwise put the stored shortcut back over the new
        // one. If the save then fails, the request is rejected, but the new shortcut stays
        // registered and in memory.
        controller.settings.shortcut = shortcut;
        co_await saveSettingsOrReject(controller);
        co_return nullptr;
    }
    if (command == "user_display_name") {
        const std::optional<std::string> name = NativeParityHistoryPayloads::userDisplayName();
        co_return name ? json(*name) : json(nullptr);
    }
    if (command == "accessibility_ok") {
        co_return NativePermissionCoordinator::isAccessibilityTrusted();
    }
    if (command == "auto_paste_permission_status") {
        // Read once and used for both keys, so the two cannot differ within one answer. The check
        // of the auto-paste permission event demands the same agreement.
        const bool trusted = NativePermissionCoordinator::isAccessibilityTrusted();
        co_return json{{"accessibility", trusted}, {"canAutoPaste", trusted}};
    }
    if (command == "open_accessibility_settings") {
        controller.permissions.openAccessibilitySettings();
        co_return nullptr;
    }
    if (command == "cancel_shortcut_permission_status") {
        co_return NativePermissionCoordinator::hasListenEventAccess();
    }
    if (command == "request_cancel_shortcut_permission") {
        co_return requestCancelShortcutPermission(controller);
    }
    if (command == "open_input_monitoring_settings") {
        controller.permissions.openInputMonitoringSettings();
        co_return nullptr;
    }
    if (command == "request_auto_paste_permission") {
        co_return controller.permissions.requestAccessibilityGuidance();
    }
    if (command == "microphone_ok") {
        // True for granted alone; the other states become false. A page that needs to tell them
        // apart uses microphone_permission_status, which returns the word.
        co_return NativePermissionCoordinator::microphoneAuthorization() ==
            NativePermissionCoordinator::MicrophoneAccess::granted;
    }
    if (command == "microphone_permission_status") {
        co_return NativePermissionCoordinator::microphoneWord(
            NativePermissionCoordinator::microphoneAuthorization());
    }
    if (command == "open_microphone_settings") {
        controller.permissions.openMicrophoneSettings();
        co_return nullptr;
    }
    // The page offers the sound settings only when a program for them is installed.
    if (command == "microphone_settings_available") {
        co_return NativePermissionCoordinator::soundSettingsCommand().has_value();
    }
    if (command == "reveal_in_finder") {
        revealExport(controller, arguments, options_.fileManagerBusAddress);
        co_return nullptr;
    }
    // Rows 33 and 35: the history export and the diagnostic report.
    if (command == "export_history") {
        // requiredString runs before the export is created, so a request without "fmt" is rejected
        // with no export begun.
        Task<std::string> exporting = controller.exportHistory(requiredString(arguments, "fmt"));
        co_return co_await exporting;
    }
    if (command == "write_diagnostics") {
        Task<std::string> writing = controller.writeDiagnostics();
        co_return co_await writing;
    }
    if (command == "open_support_logs") {
        openSupportLogs(controller);
        co_return nullptr;
    }
    if (command == "clear_support_logs") {
        controller.supportLog()->clear();
        co_return nullptr;
    }
    // --- Software updates.
    if (command == "update_status") co_return controller.updates->payload();
    if (command == "set_automatic_update_checks") {
        // Looks the key up only in an object. For anything else the iterator is a mere
        // placeholder, and the is_object test comes first in the condition below so that it is not
        // used. The value must be a real boolean: 1 or "true" is rejected.
        const auto enabled = arguments.is_object() ? arguments.find("enabled") : arguments.end();
        if (!arguments.is_object() || enabled == arguments.end() || !enabled->is_boolean())
            throw NativeParityError::invalidArguments();
        co_return controller.updates->setAutomaticChecks(enabled->get<bool>());
    }
    if (command == "check_for_updates") {
        // The answer carries no result of the check; update_status is the command that returns the
        // updater's payload.
        controller.updates->checkForUpdates();
        co_return nullptr;
    }

    // Row 11: the page's REST-like requests.
    if (command == "native_request") {
        std::string path = requiredString(arguments, "path");
        // A method that is missing or not a string becomes GET, so a request holding only a path
        // is a GET with an empty object as its body.
        std::string method = stringArgument(arguments, "method").value_or("GET");
        // `arguments` is known to be an object by now, because requiredString has thrown for
        // anything else.
        const auto body = arguments.find("body");
        // A body that is an array, a string or null is replaced by an empty object, so
        // nativeRequest always receives an object.
        json given = body != arguments.end() && body->is_object() ? *body : json::object();
        Task<json> answering = controller.nativeRequest(std::move(path), std::move(method), std::move(given));
        co_return co_await answering;
    }
    if (command == "open_url") {
        openURL(arguments);
        co_return nullptr;
    }
    // Reached only when no name matched. A misspelt command is therefore rejected instead of being
    // answered with null, which would look like success.
    throw NativeParityError::unsupportedCommand(command);
}

} // namespace vell
