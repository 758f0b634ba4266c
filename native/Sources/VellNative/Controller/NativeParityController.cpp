/*
 * Builds the native side of a dictation application and joins its parts: recorder, clipboard,
 * paste, shortcuts, speech models, updater and the web page that shows the interface. create()
 * constructs the controller, then wire() connects the parts through callbacks that hold weak
 * references and start the asynchronous work. Settings are loaded once under settingsLock, and
 * restoreShortcut() waits for that load before it registers a key. A shortcut moves between
 * activeShortcut and lostShortcut as the desktop grants or withdraws its keys, and start-up or
 * shortcut trouble is left for the user in shortcutRecoveryMessage. News for the page goes through
 * emit(), which drops it while no page is attached.
 */
#include "Controller/NativeParityController.hpp"
#include "Controller/NativeParityPageEventPayloads.hpp"

#include "ApplicationInfo/ApplicationInfo.hpp"
#include "Base/CancellationError.hpp"
#include "Base/FileError.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Base/VellError.hpp"
#include "Capture/AudioCaptureBackend.hpp"
#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "Delivery/NativeAutoPasteController.hpp"
#include "DesktopSession/DesktopSession.hpp"
#include "Engines/ParakeetLiveSpeechEngine.hpp"
#include "Legal/VellLegalController.hpp"
#include "Legal/VellLegalFlowPresenter.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Overlays/VellLiveTranscriptHUD.hpp"
#include "Page/NativeParityWebBridge.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Recording/NativeAudioDeviceObserver.hpp"
#include "Recording/NativeAudioEnvironmentObserver.hpp"
#include "Recording/NativeCancelShortcutMonitor.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Recording/NativeShortcutController.hpp"
#include "Sound/SystemSound.hpp"
#include "Startup/NativeLaunchAtLoginController.hpp"
#include "Startup/SystemLaunchAtLoginService.hpp"
#include "Store/VellDataStore.hpp"
#include "Support/VellSupportLog.hpp"
#include "Updates/VellUpdateController.hpp"
#include "UserDefaults/UserDefaults.hpp"
#include "VellPlatform/Portal/DesktopFacilities.hpp"
#include "Workspace/Workspace.hpp"
#include "Clipboard/PasteboardWriter.hpp"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace vell {

namespace {

// X11 names of two separate selections: CLIPBOARD holds what was explicitly copied, PRIMARY holds
// what was last selected with the mouse.
constexpr const char* kGeneralPasteboard = "CLIPBOARD";
constexpr const char* kPrimarySelection = "PRIMARY";

// One line of the controller's own channel of the system log (journald, or stderr without it).
void systemLog(const char* category, bool isError, const std::string& message) {
    // A length of -1 tells GLib that the value is a NUL-terminated string. PRIORITY uses the
    // syslog scale, where 3 is an error and 5 a notice, so it is set here independently of the
    // GLib level passed below. The fields only point into the arguments, which is enough because
    // they are read during the call.
    const GLogField fields[] = {
        {"MESSAGE", message.c_str(), -1},
        {"PRIORITY", isError ? "3" : "5", -1},
        {"GLIB_DOMAIN", "com.vell.native", -1},
        {"CATEGORY", category, -1},
    };
    g_log_structured_array(isError ? G_LOG_LEVEL_WARNING : G_LOG_LEVEL_MESSAGE, fields, G_N_ELEMENTS(fields));
}

// The icon of the application's desktop entry, found by its WM_CLASS instance name (as given, then
// in lower case); a new reference, or nullptr.
GdkPixbuf* applicationIcon(const RunningApplication& application) {
    const std::optional<std::string>& identifier = application.bundleIdentifier();
    // Without a default screen there is no icon theme to ask, so this has to be checked before
    // gtk_icon_theme_get_default().
    if (!identifier || identifier->empty() || gdk_screen_get_default() == nullptr) return nullptr;
    std::string lower = *identifier;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    GDesktopAppInfo* info = nullptr;
    // For the identifier "Firefox" this tries Firefox.desktop and then firefox.desktop, stopping
    // at the first entry that exists. A name containing a slash is skipped, so that only plain
    // desktop file names are looked up. The entry found stays owned by info until the unref at the
    // end.
    for (const std::string& name : {*identifier, lower})
        if (name.find('/') == std::string::npos &&
            (info = g_desktop_app_info_new((name + ".desktop").c_str())))
            break;
    if (info == nullptr) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    // The icon is borrowed from info and must not be released here, whereas the GtkIconInfo from
    // the lookup is ours to release. If the icon cannot be loaded, pixbuf stays null and the
    // caller gets no icon.
    if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(info))) {
        if (GtkIconInfo* found = gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon, 32,
                                                                GTK_ICON_LOOKUP_FORCE_SIZE)) {
            pixbuf = gtk_icon_info_load_icon(found, nullptr);
            g_object_unref(found);
        }
    }
    g_object_unref(info);
    return pixbuf;
}

// The four-iterator form of std::equal also compares the lengths, so a prefix does not match.
// Letters are folded byte by byte; the cast to unsigned char is needed because std::tolower is
// undefined for negative char values.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The support log's short name of a failure.
std::string errorKind(const std::exception& error) {
    // Casting a pointer gives null on a mismatch instead of throwing, so the types can be tried in
    // turn. Only this short word goes into the support log, not the error's own text.
    if (dynamic_cast<const JsonDecodingError*>(&error)) return "decoding";
    if (dynamic_cast<const FileError*>(&error)) return "file";
    return "other";
}

// What the notice of a settings file kept aside says about why it was not used.
NativeParityController::SettingsSetAsideReason setAsideReason(const std::exception& error) {
    using Reason = NativeParityController::SettingsSetAsideReason;
    // Two errno values have a wording of their own: EFBIG for a file that is too large, and ELOOP,
    // which open() reports for a symbolic link it was told not to follow. Any other file error,
    // and any error of another type, counts as unreadable.
    if (const auto* file = dynamic_cast<const FileError*>(&error)) {
        if (file->errorNumber() == EFBIG) return Reason::tooLarge;
        if (file->errorNumber() == ELOOP) return Reason::link;
    }
    return Reason::unreadable;
}

} // namespace

// Chosen by loadSettingsOnce() when setting the damaged file aside fails too, so there is no kept
// file name to tell the user.
const char* const NativeParityController::settingsUnsavableText =
    "Quendle could not read your settings file and started with the default settings. Changes "
    "will not be saved until the file can be read; check the permissions of Quendle's data "
    "folder, then restart Quendle.";

const char* const NativeParityController::speechModelMissingText =
    "No speech model yet: download one in Quendle";

// restoreShortcut() tries these in order and keeps the first that registers, so the order is the
// order of preference.
const std::vector<std::string> NativeParityController::shortcutFallbacks = {
    "Control+Option+Space", "Option+Shift+Space", "Command+Shift+Space"};

std::string NativeParityController::shortcutRecoveryText(const std::string& failed,
                                                         const std::string& replacement) {
    return NativeShortcutController::displayName(failed) +
           " is already used by another app, so Quendle switched to " +
           NativeShortcutController::displayName(replacement) +
           ". You can change it in Settings at any time.";
}

// This text also serves as a key: shortcutAvailabilityChanged() builds it again and compares it
// with the stored message to know whether the notice is its own to clear. It must therefore depend
// on nothing but the shortcut.
std::string NativeParityController::shortcutLostText(const std::string& shortcut) {
    return NativeShortcutController::displayName(shortcut) +
           " stopped working when the keyboard layout changed: another app is using it now. "
           "Quendle will try it again when the layout changes, or you can choose a different "
           "shortcut in Settings.";
}

// The remark about KRunner is added only when the display name is exactly "Alt+Space"; for other
// keys the sentence names no likely holder.
std::string NativeParityController::shortcutUnboundText(const std::string& shortcut) {
    const std::string keys = NativeShortcutController::displayName(shortcut);
    return "The desktop bound Quendle’s dictation shortcut without a key, so no key starts a dictation: " +
           keys + " is most likely another shortcut’s" +
           (keys == "Alt+Space" ? " (on KDE Plasma, KRunner’s)" : "") +
           ". Give it a key in the desktop’s shortcut settings: on KDE Plasma, System Settings, Shortcuts, "
           "Quendle, Start or stop dictation.";
}

// Keys reported by the desktop take precedence over the configured ones, because a user can assign
// different keys in the desktop's own settings. Without an active shortcut there is no text at
// all, so the caller does not advertise keys that do nothing.
std::optional<std::string> NativeParityController::shortcutKeysText() const {
    if (!activeShortcut) return std::nullopt;
    const std::string keys = shortcuts->desktopKeys();
    return keys.empty() ? NativeShortcutController::displayName(*activeShortcut) : keys;
}

std::optional<std::string> NativeParityController::unboundShortcutText() const {
    // A lost shortcut has this meaning only under the global shortcuts portal. With other
    // facilities lostShortcut stands for a grab that was lost or is waiting for a key, which
    // shortcutUnboundText() would describe wrongly.
    if (activeShortcut || !lostShortcut || DesktopFacilities::shortcuts() != ShortcutFacility::globalShortcutsPortal)
        return std::nullopt;
    return shortcutUnboundText(*lostShortcut);
}

std::map<std::string, std::string> NativeParityController::desktopSessionFacts() {
    std::map<std::string, std::string> facts = DesktopSession::current().description();
    // The session knows only the compositor's keyboard; the paste key press is told as the
    // desktop_facilities line tells it, a portal's where one serves.
    facts["paste_keystroke"] = std::string(DesktopFacilities::name(DesktopFacilities::paste()));
    return facts;
}

std::string NativeParityController::settingsSetAsideText(const std::string& fileName,
                                                         SettingsSetAsideReason reason) {
    const std::string rest = " in Quendle's data folder. You can choose your settings again in Settings.";
    // The unreadable case leaves the switch and shares the return below it, so the function has a
    // result on every path. With no default label, a compiler can warn when a new reason is added
    // without a text.
    switch (reason) {
    case SettingsSetAsideReason::tooLarge:
        return "Quendle did not read your settings file because it is too large to be a settings file "
               "(over 32 MB), and started with the default settings. The file was kept as " +
               fileName + rest;
    case SettingsSetAsideReason::link:
        return "Quendle did not read your settings file because it is a link to another file, and started "
               "with the default settings. The link was kept as " +
               fileName + rest + " The file it points to was not read or changed.";
    case SettingsSetAsideReason::unreadable:
        break;
    }
    return "Quendle could not read your settings file and started with the default settings. The "
           "unreadable file was kept as " +
           fileName + rest;
}

// Expects error to be an errno value, which strerror() turns into words. settingsRead tells
// whether the settings in use came from the file or are the defaults; the warning about losing
// changes is the same in both cases.
std::string NativeParityController::dataFolderUnwritableText(const std::filesystem::path& folder, int error,
                                                             bool settingsRead) {
    return "Quendle cannot save changes to your settings or history: its data folder " + folder.string() +
           " cannot be written to (" + std::strerror(error) + "). " +
           (settingsRead ? "Quendle is using the settings it could read"
                         : "Quendle started with the default settings") +
           ", and changes you make now will be lost when it quits.";
}

std::optional<std::string> NativeParityController::systemSoundName(const std::string& identifier) {
    static const std::map<std::string, std::string, std::less<>> sounds = {
        {"glass", "Glass"}, {"tink", "Tink"}, {"pop", "Pop"}, {"ping", "Ping"}, {"submarine", "Submarine"}};
    // The match is exact and case-sensitive: "glass" gives "Glass", while "Glass" gives nothing.
    // playRecordingFeedback() takes an empty result as a reason to stay silent.
    const auto found = sounds.find(identifier);
    if (found == sounds.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<NativeParityController>
NativeParityController::create(Executor& mainExecutor, TimerService& timers, const Clock& clock) {
    return create(mainExecutor, timers, clock, Options());
}

std::shared_ptr<NativeParityController> NativeParityController::create(Executor& mainExecutor,
                                                                       TimerService& timers,
                                                                       const Clock& clock, Options options) {
    // Construction and wiring are two steps because weak_from_this() yields an empty pointer until
    // a shared_ptr owns the object. Called from the constructor, wire() would hand out callbacks
    // that do nothing.
    auto controller =
        std::make_shared<NativeParityController>(Passkey{}, mainExecutor, timers, clock, std::move(options));
    controller->wire();
    controller->installWatchdogs();
    return controller;
}

// The options are moved into options_, so the other initialisers read options_ and depend on it
// being initialised before them. The legal controller is the one given, else one created on the
// given store, else the shared one. The device cache's lambda captures clock by reference, so the
// clock must outlive this controller.
NativeParityController::NativeParityController(Passkey, Executor& mainExecutor, TimerService& timers,
                                               const Clock& clock, Options options)
    : executor_(mainExecutor), timers_(timers), clock_(clock), options_(std::move(options)),
      supportLog_(options_.supportLog ? options_.supportLog : VellSupportLog::shared()),
      legal_(options_.legalController ? options_.legalController
             : options_.legalStore    ? VellLegalController::create(*options_.legalStore, mainExecutor)
                                      : VellLegalController::shared()),
      deviceCache_([&clock] { return clock.uptime(); }, options_.deviceWorker), silenceDetector(clock),
      lastMemoryPressureEvent(RuntimeMemoryPressure::normal) {
    // The collaborators, in the order the controller's state declares them.
    NativeMicrophoneRecorder::Options recorderOptions;
    recorderOptions.supportLog = supportLog_;
    recorderOptions.startupTimeout = 5;
    recorderOptions.stopTimeout = 2;
    recorderOptions.idleRetention = 8;
    recorderOptions.backend = AudioCaptureBackend::configured(AudioCaptureBackend::processEnvironment());
    recorderOptions.timers = &timers_;
    recorderOptions.workerURL = options_.recorderWorker;
    recorder = NativeMicrophoneRecorder::create(std::move(recorderOptions));

    // Created before autoPaste, which receives the workspace and the pasteboard by reference.
    workspace_ = std::make_unique<Workspace>(options_.context);
    try {
        // Whether or not the clipboard opens, pasteboard_ ends up holding an object, so the code
        // below can dereference it without a check. The reason for a failure is kept until wire()
        // can write it to the support log.
        pasteboard_ = PasteboardWriter::open(kGeneralPasteboard);
    } catch (const PasteboardWriter::Unavailable& error) {
        // A Wayland desktop without XWayland or data-control: every transcript fails to copy and
        // stays in history, as a clipboard that refuses a write does.
        pasteboardUnavailable_ = error.what();
        pasteboard_ = PasteboardWriter::unavailable();
    }
    pasteboard_->attach(options_.context);
    autoPaste = std::make_unique<NativeAutoPasteController>(
        *pasteboard_, kGeneralPasteboard, *workspace_, timers_,
        options_.autoPasteTiming ? *options_.autoPasteTiming : AutoPasteTiming{});
    // The primary selection is an extra and is tried only when the clipboard itself opened. Its
    // failure is swallowed, and autoPaste is then not given one.
    if (!pasteboardUnavailable_) {
        try {
            primarySelection_ = PasteboardWriter::open(kPrimarySelection);
            primarySelection_->attach(options_.context);
            autoPaste->setPrimarySelection(*primarySelection_, kPrimarySelection);
        } catch (const PasteboardWriter::Unavailable&) {
            // Pastes that would read it are not sent; the clipboard serves the rest.
        }
    }

    launchAtLogin = std::make_unique<NativeLaunchAtLoginController>(
        options_.launchAtLoginService ? options_.launchAtLoginService
                                      : std::make_shared<SystemLaunchAtLoginService>(),
        options_.userDefaultsFile ? UserDefaults(*options_.userDefaultsFile) : UserDefaults::standard(),
        options_.installedApplicationOverride);

    shortcuts = std::make_unique<NativeShortcutController>(executor_, options_.context);
    cancelShortcutMonitor = std::make_unique<NativeCancelShortcutMonitor>(executor_, options_.context);
    actionHUD = NativeActionHUD::create(executor_, timers_, clock_);
    liveTranscriptHUD = VellLiveTranscriptHUD::create(executor_, timers_, clock_);

    bestQualityInstaller =
        options_.makeBestQualityInstaller
            ? options_.makeBestQualityInstaller(executor_)
            : ParakeetModelInstaller::create(executor_, ParakeetRuntimeProfile::bestQuality);
    // One recognition client serves both the speech engine and the grammar worker. A client passed
    // in the options replaces the shared one for both of them.
    recognitionClient = options_.recognitionClient ? options_.recognitionClient
                                                   : NativeRecognitionWorkerClient::shared(executor_);
    const std::shared_ptr<NativeRecognitionWorkerClient>& recognition = recognitionClient;
    bestQualityEngine = ParakeetLiveSpeechEngine::make(recognition, executor_, supportLog_);
    liveAudioFeeder = OrderedAudioFeeder::create(executor_, timers_);
    dataStore = VellDataStore::create(options_.dataDirectory);
    // Whichever request met the damaged file, and whether or not the page tells the user.
    dataStore->setRecoveryObserver([log = supportLog_](const HistoryRecoveryNotice& notice) {
        // The first value stands for every kind that is not one of the two tested below.
        const char* reason = "restored_from_backup";
        if (notice.kind == HistoryRecoveryNotice::Kind::startedEmpty) reason = "started_empty";
        if (notice.kind == HistoryRecoveryNotice::Kind::pruningDropped) reason = "pruning_dropped";
        log->record("history_recovered", "error", {{"reason", reason}});
    });

    if (options_.grammarWorker) {
        grammarWorker = options_.grammarWorker(recognition);
    } else {
        NativeGrammarWorkerClient::Environment grammarEnvironment;
        // Gives the grammar worker a way to have the idle speech worker released, built on the
        // same client the speech engine uses.
        grammarEnvironment.releaseSpeechIdle = NativeGrammarWorkerClient::releasingIdleWorker(recognition);
        grammarWorker = std::make_unique<NativeGrammarWorkerClient>(
            NativeGrammarWorkerClient::Configuration{}, std::move(grammarEnvironment));
    }

    updates =
        options_.makeUpdates ? options_.makeUpdates(executor_) : VellUpdateController::create(executor_);
    speechPreparation = SpeechPreparationCoordinator::create(1, 300, executor_, clock_);
    // Replaces the normal level set in the initialiser list with a real reading, so that the
    // stored level is current before wire() starts observing memory pressure.
    lastMemoryPressureEvent =
        options_.memoryPressureFiles
            ? RuntimeMemoryPressure::read(RuntimeMemoryPressure::normal, options_.memoryPressureFiles->first,
                                          options_.memoryPressureFiles->second)
            : RuntimeMemoryPressure::current(RuntimeMemoryPressure::normal);
}

// These two would otherwise linger outside the object: the history loop waits on its stream, and
// the timer is held by a service that the controller does not own. The callbacks set in wire()
// need no such step, since they check a weak pointer first.
NativeParityController::~NativeParityController() {
    if (historyObservation) historyObservation->cancel();
    if (quitGraceTimer) timers_.cancel(*quitGraceTimer);
}

const VellLegalStore& NativeParityController::legalStore() const noexcept {
    return legal_->store();
}

void NativeParityController::wire() {
    // The controller owns most of the objects that store these callbacks. A strong pointer in one
    // of them would form a cycle, and the controller would not be destroyed.
    const std::weak_ptr<NativeParityController> weak = weak_from_this();
    // The legal controller's own request, which keeps that controller alive until it answers.
    requestOnboarding = [legal = legal_] { return legal->requestOnboarding(); };
    // The lambdas capture this by reference and run long after wire() has returned. That works
    // because it refers to the executor itself and not to a local copy, so the executor must
    // outlive the callbacks.
    Executor& executor = executor_;
    // A hop onto the main thread that does nothing once the controller is gone.
    auto onMain = [weak, &executor](void (NativeParityController::*operation)()) {
        executor.post([weak, operation] {
            if (auto self = weak.lock()) ((*self).*operation)();
        });
    };

    // The menu-bar item says when the selected speech model is missing, and stops saying it.
    bestQualityInstaller->onChange = [weak] {
        if (auto self = weak.lock()) self->notifyObservers();
    };

    // 1. History changes reach the page.
    historyObservation = observeHistory(weak, dataStore);
    spawn(executor_, *historyObservation);

    // 2, 3. The update controller's view of the dictation, and its changes mirrored here.
    updates->isBusy = [weak] {
        const auto self = weak.lock();
        // A controller that is gone, or has already prepared to terminate, counts as busy. The
        // updater is thus not told that the application is free while it is shutting down.
        return !self || self->isBusyForUpdate() || self->terminationPrepared;
    };
    updates->onChange = [weak] {
        if (auto self = weak.lock()) self->updatesChanged();
    };

    // 4.
    std::optional<ApplicationInfo> info;
    if (options_.applicationFolder)
        info = ApplicationInfo::read(*options_.applicationFolder);
    else
        info = ApplicationInfo::main();
    // applicationVersion_ is set only from a real version. The word "development" goes into the
    // log alone, when the application information or its field is absent.
    if (info && info->version) applicationVersion_ = *info->version;
    supportLog_->record("app_started", "notice",
                        {{"version", info && info->version ? *info->version : "development"},
                         {"build", info && info->build ? *info->build : "development"}});
    // Which desktop facility serves the clipboard, the paste keystroke and the frontmost application.
    supportLog_->record("desktop_session", "notice", desktopSessionFacts());
    if (pasteboardUnavailable_)
        supportLog_->record("clipboard_unavailable", "error", {{"reason", *pasteboardUnavailable_}});
    // And the shortcuts', and the paste keystroke's where a portal serves it.
    std::map<std::string, std::string> facilities{
        {"shortcuts", std::string(DesktopFacilities::name(DesktopFacilities::shortcuts()))},
        {"paste_keystroke", std::string(DesktopFacilities::name(DesktopFacilities::paste()))}};
    // Why a portal that offers global shortcuts does not serve them.
    if (const std::string reason = DesktopFacilities::shortcutsReason(); !reason.empty())
        facilities["reason"] = reason;
    supportLog_->record("desktop_facilities", "notice", facilities);

    // 5, 6.
    shortcuts->onPressed = [weak, onMain] {
        if (auto self = weak.lock()) self->supportLog_->record("shortcut_received", "notice");
        onMain(&NativeParityController::shortcutPressed);
    };
    shortcuts->onAvailabilityChanged = [weak](bool available) {
        if (auto self = weak.lock()) self->shortcutAvailabilityChanged(available);
    };
    actionHUD->onCancel = [onMain] { onMain(&NativeParityController::cancelRecording); };

    // 7, 8. The widget names the application that will receive the text.
    auto showDestination = [weak](const std::optional<RunningApplication>& application) {
        const auto self = weak.lock();
        if (!self) return;
        NativeActionHUDPresentation& presentation = self->actionHUD->presentation();
        presentation.setDestinationName(application ? application->localizedName() : std::nullopt);
        GdkPixbuf* icon = application ? applicationIcon(*application) : nullptr;
        presentation.setDestinationIcon(icon);
        // applicationIcon() handed over a reference, which is released here. The presentation has
        // to hold one of its own for as long as it shows the icon.
        if (icon) g_object_unref(icon);
    };
    autoPaste->setOnDestinationApplicationChanged(showDestination);
    // Without a snapshot the transcript stays on the clipboard (or the primary selection) in place
    // of the user's own; the support log says why (never what it held). The main window's warning
    // speaks of the clipboard alone.
    autoPaste->setOnSnapshotUnavailable([weak](NativeAutoPasteController::Saved saved) {
        if (const auto self = weak.lock()) {
            self->supportLog_->record(saved == NativeAutoPasteController::Saved::clipboard
                                          ? "clipboard_snapshot_failed"
                                          : "primary_snapshot_failed",
                                      "notice", {{"result", "not_restored"}});
        }
    });
    // The callback above reports changes, so the application that is already in front is shown
    // once by hand.
    if (std::optional<RunningApplication> current = autoPaste->currentExternalApp(std::nullopt))
        showDestination(current);

    // 9, 10.
    cancelShortcutMonitor->onMatch = [onMain] { onMain(&NativeParityController::cancelRecording); };
    // The weak pointer is a parameter and not a capture. Parameters are copied into the
    // coroutine's frame, while captures would live in the temporary lambda, which is destroyed at
    // the end of this statement while the coroutine may still be suspended. Inside, self keeps the
    // controller alive until restoreShortcut() has finished.
    spawn(executor_, [](std::weak_ptr<NativeParityController> weak) -> Task<void> {
        if (auto self = weak.lock()) co_await self->restoreShortcut();
    }(weak));

    // 11.
    observeMemoryPressure();

    // 12, 13. Both may report from other threads.
    audioDeviceObserver = std::make_unique<NativeAudioDeviceObserver>(
        deviceCache_, [onMain] { onMain(&NativeParityController::audioDevicesDidChange); }, supportLog_,
        options_.deviceWorker);
    // Sleep is handled by a plain posted call, while waking runs a coroutine that may suspend.
    // Both carry the time of the event along, so a delay on the executor does not alter it.
    audioEnvironmentObserver = std::make_unique<NativeAudioEnvironmentObserver>(
        [weak, &executor](double at) {
            executor.post([weak, at] {
                if (auto self = weak.lock()) self->audioSystemWillSleep(at);
            });
        },
        [weak, &executor](double at) {
            spawn(executor, [](std::weak_ptr<NativeParityController> weak, double at) -> Task<void> {
                if (auto self = weak.lock()) co_await self->audioSystemDidWake(at);
            }(weak, at));
        },
        options_.sleepBusAddress);
}

Task<void> NativeParityController::observeHistory(std::weak_ptr<NativeParityController> weak,
                                                  std::shared_ptr<VellDataStore> store) {
    // After subscribing, the coroutine gives up its own reference to the store, so that this
    // endless loop is not what keeps the store alive.
    HistoryChangeStream stream = store->historyChanges();
    store.reset();
    while (true) {
        std::optional<std::uint64_t> revision;
        try {
            revision = co_await stream.next();
        } catch (const CancellationError&) {
            co_return;
        }
        // An empty revision means that the stream has ended. The stop token is checked as well,
        // because a change may arrive just as the observation is cancelled and should then not be
        // reported.
        if (!revision) co_return;
        if ((co_await currentStopToken()).stop_requested()) co_return;
        // The controller is locked for one round only. The strong pointer is gone before the next
        // wait, so a quiet history does not prolong the controller's life.
        const auto self = weak.lock();
        if (!self) co_return;
        self->emit(PageEvent::historyChanged, {{"revision", *revision}});
    }
}

// The new value has to be in place before activityChanged(), because the updater's isBusy callback
// reads the stage from it. Assigning the member directly would leave the updater and the observers
// unaware of the new stage.
void NativeParityController::setSessionCoordinator(SessionCoordinator value) {
    sessionCoordinator_ = std::move(value);
    updates->activityChanged();
    notifyObservers();
}

NativeParityController::ObserverID NativeParityController::addObserver(std::function<void()> observer) {
    // Identifiers only count up and are not reused after a removal, so an old identifier cannot
    // remove a newer observer. Removing one that is unknown does nothing.
    const ObserverID id = nextObserverID_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void NativeParityController::removeObserver(ObserverID id) {
    observers_.erase(id);
}

void NativeParityController::notifyObservers() {
    // A copy: an observer may add or remove observers.
    const auto observers = observers_;
    // Because the round works on the copy, an observer removed by an earlier one in the same round
    // is still called once more. What it captures must survive that.
    for (const auto& [id, observer] : observers)
        if (observer) observer();
}

void NativeParityController::updatesChanged() {
    // The mirrored values are updated before notifyObservers(), so observers that read them see
    // the new state. Without an install gate nothing counts as deferred.
    availableUpdateVersion_ = updates->availableVersion;
    updateInstallDeferred_ = updates->installGate && updates->installGate->deferred();
    notifyObservers();
    emit(PageEvent::updateStatus, updates->payload());
}

// A running cancellation and a toggle in progress count as well as the stage, since in both cases
// the stage alone may say idle while work is still under way.
bool NativeParityController::isBusyForUpdate() const noexcept {
    return cancellationTask.has_value() || sessionCoordinator_.stage() != SessionCoordinator::Stage::idle ||
           toggling;
}

void NativeParityController::reviewAvailableUpdate() {
    try {
        // A check that throws is not passed on to the caller; the page gets the updater's current
        // status instead.
        updates->checkForUpdates();
    } catch (const std::exception&) {
        emit(PageEvent::updateStatus, updates->payload());
    }
}

void NativeParityController::emit(const std::string& event, const nlohmann::json& payload) {
    // The page's bridge is held weakly, so once it is gone the event is dropped rather than queued
    // for a later page.
    auto attached = bridge.lock();
    if (!attached) return;
    // A payload the page does not expect is a fault of ours: sent all the same, but logged.
    if (const auto problem = PageEvent::payloadProblem(event, payload))
        systemLogError("PageEvents", "event " + event + " does not fit its catalogue entry: " + *problem);
    attached->emit(event, payload);
}

void NativeParityController::attach(const std::shared_ptr<NativeParityWebBridge>& newBridge) {
    bridge = newBridge;
    // A flow is shown in the page only while this controller and the page are there; otherwise the
    // legal controller is told no page took it and opens its own window instead of waiting unseen.
    legal_->presentInApp = [weak = weak_from_this(), present = makeLegalFlowPresenter(newBridge)](
                               const std::optional<nlohmann::json>& payload) {
        return !weak.expired() && present(payload);
    };
}

void NativeParityController::interfaceDidFinishLoading() {
    supportLog_->record("interface_ready", "notice");
    try {
        // A failure to start the updater is logged and goes no further, so the rest of the
        // interface stays usable.
        updates->startIfConfigured();
    } catch (const std::exception& error) {
        systemLog("Updates", true, std::string("Could not start the updater: ") + error.what());
    }
}

Task<void> NativeParityController::loadSettingsIfNeeded() {
    if (settingsLoaded) co_return;
    // One load at a time: a second load finishing late would undo changes made after the first.
    if (!settingsLoad_) {
        settingsLoad_ = [](std::weak_ptr<NativeParityController> weak) -> Task<void> {
            if (auto self = weak.lock()) co_await self->loadSettingsOnce();
        }(weak_from_this());
        spawn(executor_, *settingsLoad_);
    }
    const Task<void> load = *settingsLoad_;
    co_await load;
}

Task<void> NativeParityController::loadSettingsOnce() {
    // The load is the first writer: it fills `settings` and may save corrections.
    AsyncLock::Guard writing = co_await settingsLock.acquire();
    std::optional<VellSettings> loaded;
    std::string failureKind;
    SettingsSetAsideReason reason = SettingsSetAsideReason::unreadable;
    try {
        VellSettings stored = co_await dataStore->loadSettings();
        // loaded is filled only after the load has succeeded. Whether it holds a value is what
        // later separates the stored settings from the defaults, also in the wording about the
        // data folder.
        loaded = std::move(stored);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failureKind = errorKind(error);
        reason = setAsideReason(error);
    }
    if (loaded) {
        settings = std::move(*loaded);
    } else {
        settings = VellSettings();
        supportLog_->record("settings_load_failed", "error", {{"error_kind", failureKind}});
        // The damaged file is kept before any save replaces it, and the user hears of it once.
        try {
            std::optional<std::filesystem::path> kept = co_await dataStore->setAsideDamagedSettings();
            // No kept path means that there was nothing to set aside, and the user is told
            // nothing.
            if (kept) shortcutRecoveryMessage = settingsSetAsideText(kept->filename().string(), reason);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            shortcutRecoveryMessage = settingsUnsavableText;
        }
    }
    // A read-only volume or a folder without write permission: whatever could be read is used,
    // and the user hears plainly that nothing will be kept, instead of each save failing unseen.
    std::optional<int> unwritable;
    try {
        unwritable = co_await dataStore->dataFolderWriteError();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    // This replaces any message set above. With an unwritable folder, the fact that changes will
    // be lost matters more than what became of the old file. If the check itself throws,
    // unwritable stays empty and the earlier message stands.
    if (unwritable) {
        shortcutRecoveryMessage =
            dataFolderUnwritableText(dataStore->directory(), *unwritable, loaded.has_value());
    }

    // Cleanup may not stay switched on without the user's acceptance in the legal store. The
    // corrected level is saved at once, so the file agrees with what is in use.
    if (settings.grammarLevel != VellSettings::GrammarLevel::off && !legalStore().cleanupAccepted()) {
        settings.grammarLevel = VellSettings::GrammarLevel::off;
        co_await saveSettingsKeepingChange();
    }
    // The launch controller has the last word on whether the application starts at login. For
    // example, if the file says true and it answers false, false is adopted and saved; when the
    // two agree, nothing is written.
    const bool launches = launchAtLogin->reconcilePersistedSetting(settings.launchAtLogin);
    if (launches != settings.launchAtLogin) {
        settings.launchAtLogin = launches;
        co_await saveSettingsKeepingChange();
    }

    // Set only after the corrections, because loadSettingsIfNeeded() returns at once when it is
    // true and its callers then read settings directly. The two calls below come last so that they
    // work from the final values.
    settingsLoaded = true;
    configureRecordingOverlays();
    scheduleGrammarPreparationIfReady();
}

// Saves without taking settingsLock, so the caller must already hold it. On success the settings
// become what the store returned; on failure the change stays in memory for this run and no error
// is raised. Cancellation is still passed on.
Task<void> NativeParityController::saveSettingsKeepingChange() {
    try {
        VellSettings stored = co_await dataStore->saveSettings(settings);
        settings = std::move(stored);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
}

Task<void> NativeParityController::restoreShortcut() {
    // The load has to finish before the lock is taken, because loadSettingsOnce() acquires the
    // same lock. Waiting for it while holding the guard would block both.
    co_await loadSettingsIfNeeded();
    AsyncLock::Guard writing = co_await settingsLock.acquire();
    // A copy, because settings.shortcut is overwritten with the fallback before the recovery text
    // names the shortcut that failed.
    const std::string wanted = settings.shortcut;
    // Where the desktop binds the shortcuts, the cancel shortcut is asked for with this one, once:
    // asked for at a dictation's start, the desktop's window would take the dictation's focus.
    cancelShortcutMonitor->setShortcut(settings.cancelShortcut);
    cancelShortcutMonitor->bindAhead();
    try {
        // A refused shortcut is reported by an exception, which leads on to the fallbacks. A
        // shortcut that is accepted but has no key yet does not throw; shortcutRegistered() sorts
        // that out.
        shortcuts->registerShortcut(wanted);
        shortcutRegistered(wanted);
        co_return;
    } catch (const std::exception&) {
    }
    for (const std::string& candidate : shortcutFallbacks) {
        // The shortcut that was just refused is not tried again, whatever its letter case. If
        // "option+shift+space" was wanted, the loop tries Control+Option+Space and then
        // Command+Shift+Space.
        if (equalIgnoringCase(candidate, wanted)) continue;
        try {
            shortcuts->registerShortcut(candidate);
        } catch (const std::exception&) {
            continue;
        }
        shortcutRegistered(candidate);
        settings.shortcut = candidate;
        // The fallback is already registered, so a failed save does not undo it: it works for this
        // run, and the user is still told of the switch below.
        try {
            VellSettings ignored = co_await dataStore->saveSettings(settings);
            (void)ignored;
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
        }
        const std::string text = shortcutRecoveryText(wanted, candidate);
        // A notice of settings set aside at start-up stays in front of it.
        shortcutRecoveryMessage = shortcutRecoveryMessage ? *shortcutRecoveryMessage + " " + text : text;
        co_return;
    }
    // Neither the wanted shortcut nor a fallback could be registered, so shortcutKeysText() will
    // have no keys to show.
    activeShortcut.reset();
}

void NativeParityController::playRecordingFeedback(RecordingFeedbackKind kind,
                                                   const std::optional<std::string>& overrideID) {
    std::string identifier;
    // A sound named by the caller is played even when sound feedback is switched off. The setting
    // is consulted only when the sound is chosen by kind.
    if (overrideID) {
        identifier = *overrideID;
    } else {
        if (!settings.soundFeedback) return;
        switch (kind) {
        case RecordingFeedbackKind::start:
            identifier = settings.recordingStartSound;
            break;
        case RecordingFeedbackKind::stop:
            identifier = settings.recordingStopSound;
            break;
        case RecordingFeedbackKind::cancel:
            identifier = settings.recordingCancelSound;
            break;
        case RecordingFeedbackKind::error:
            identifier = settings.recordingErrorSound;
            break;
        }
    }
    const std::optional<std::string> name = systemSoundName(identifier);
    if (!name) return;
    // The previous sound is cut off so that two do not overlap, for instance when a recording is
    // stopped right after it began. An unknown identifier has already returned above and leaves a
    // playing sound alone.
    if (recordingFeedbackSound) recordingFeedbackSound->stop();
    std::shared_ptr<SystemSound> sound =
        options_.soundsFolder ? SystemSound::named(*name, *options_.soundsFolder) : SystemSound::named(*name);
    if (!sound) return;
    sound->setVolume(0.35);
    // The member keeps the sound alive beyond this function, and gives the next call something to
    // stop.
    recordingFeedbackSound = sound;
    sound->play();
}

void NativeParityController::shortcutAvailabilityChanged(bool available) {
    const std::optional<std::string>& registered = shortcuts->registeredShortcut();
    // Without a registered shortcut there is nothing whose state could change, and the code below
    // needs its name.
    if (!registered) return;
    // The desktop's binding: it got a key (or other keys) or lost its key.
    if (DesktopFacilities::shortcuts() == ShortcutFacility::globalShortcutsPortal) {
        if (!available) {
            // The name is taken from the active shortcut, else from the one already lost, else
            // from the registration. Repeated reports of a missing key thus arrive at the same
            // name, and shortcutUnbound() logs it once.
            shortcutUnbound(activeShortcut.value_or(lostShortcut.value_or(*registered)));
        } else {
            // A shortcut that was waiting for keys becomes active again and lostShortcut is
            // emptied in the same step. If neither is set, the registered one is taken; if one is
            // active already, only its keys changed and the name stays.
            if (lostShortcut) activeShortcut = std::exchange(lostShortcut, std::nullopt);
            else if (!activeShortcut) activeShortcut = *registered;
            supportLog_->record("shortcut_bound", "notice");
        }
        // Sent on gain and on loss alike, so the page can ask again which keys to show.
        emit(PageEvent::shortcutChanged, nullptr);
        return;
    }
    // Where the desktop's own binding runs our command, the keys work whatever becomes of an X11
    // grab through XWayland: nothing the user needs to hear, but the page no longer claims them.
    if (!available && DesktopFacilities::shortcuts() == ShortcutFacility::secondStart) {
        // The shortcut is parked rather than forgotten: when the grab returns, the code at the end
        // of this function makes it active again. If none is active, an earlier lostShortcut is
        // left as it is.
        if (activeShortcut) lostShortcut = std::exchange(activeShortcut, std::nullopt);
        return;
    }
    if (!available) {
        // Remembered before activeShortcut is cleared, because the notice and the later recovery
        // both need the name.
        lostShortcut = activeShortcut.value_or(*registered);
        activeShortcut.reset();
        const std::string text = shortcutLostText(*lostShortcut);
        shortcutRecoveryMessage = text;
        supportLog_->record("shortcut_lost", "notice");
        // Told at once unless a dictation runs: its widget and page state are not ours to end.
        if (sessionCoordinator_.stage() == SessionCoordinator::Stage::idle) emitRecordingError(text);
        return;
    }
    // A report of availability without an earlier loss changes nothing and is not logged.
    if (!lostShortcut) return;
    // Only this shortcut's own notice is withdrawn; a message about something else, such as the
    // settings file, stays. The comparison must come before the next line, which empties
    // lostShortcut.
    if (shortcutRecoveryMessage == shortcutLostText(*lostShortcut)) shortcutRecoveryMessage.reset();
    activeShortcut = std::exchange(lostShortcut, std::nullopt);
    supportLog_->record("shortcut_restored", "notice");
}

// Registration can succeed without the keys working yet. A usable shortcut becomes active; under
// the portal it is treated as unbound; elsewhere it is parked in lostShortcut, from where
// shortcutAvailabilityChanged() brings it back when its key appears.
void NativeParityController::shortcutRegistered(const std::string& shortcut) {
    if (shortcuts->isHotKeyAvailable()) {
        activeShortcut = shortcut;
        lostShortcut.reset();
        return;
    }
    if (DesktopFacilities::shortcuts() == ShortcutFacility::globalShortcutsPortal) {
        shortcutUnbound(shortcut);
        return;
    }
    // XWayland loads the keymap of the keyboard that typed last: a typing program's may lack the
    // key. The grab is taken when a keymap with it comes (shortcut_restored).
    activeShortcut.reset();
    lostShortcut = shortcut;
    supportLog_->record("shortcut_waiting_for_key", "notice");
}

void NativeParityController::shortcutUnbound(const std::string& shortcut) {
    activeShortcut.reset();
    // A shortcut already known to be without a key is not logged a second time. activeShortcut is
    // cleared before this check, so it is empty on either path.
    if (lostShortcut == shortcut) return;
    lostShortcut = shortcut;
    // Plasma binds a shortcut whose keys another one holds (KRunner's Alt+Space) with none; the
    // user gives it one in System Settings, and the desktop tells us (shortcut_bound).
    supportLog_->record("shortcut_unbound", "notice", {{"reason", "the desktop gave the shortcut no key"}});
}

void NativeParityController::emitRecordingError(const std::string& message) {
    // The widget shows the error only if it is enabled, and the sound follows the user's sound
    // settings. The page is sent the message in either case, as a bare string and not as an
    // object.
    if (actionHUD->isEnabled()) actionHUD->enqueue(VellSignalState::error);
    playRecordingFeedback(RecordingFeedbackKind::error);
    emit(PageEvent::recordingError, message);
}

} // namespace vell
