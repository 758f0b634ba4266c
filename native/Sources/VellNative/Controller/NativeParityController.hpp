#pragma once

#include "Base/Async/AsyncLock.hpp"
#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/Clock.hpp"
#include "Base/MemoryPressureSource.hpp"
#include "Base/Uuid.hpp"
#include "Capture/CaptureRetirement.hpp"
#include "Capture/OrderedAudioFeeder.hpp"
#include "Capture/SilenceAutoStopDetector.hpp"
#include "Legal/VellLegalStore.hpp"
#include "Models/GrammarModelInstaller.hpp"
#include "Models/ModelAssetAccess.hpp"
#include "Models/ParakeetModelInstaller.hpp"
#include "Models/SpeechPreparationCoordinator.hpp"
#include "Models/WhisperModelInstaller.hpp"
#include "Page/NativeParityBridgeHost.hpp"
#include "Page/NativeParityRequestInput.hpp"
#include "Page/NativeParitySettingsPatch.hpp"
#include "Protocols/NativeEnhancementResponse.hpp"
#include "Recording/AudioDeviceSnapshotCache.hpp"
#include "Recording/NativePermissionCoordinator.hpp"
#include "Session/DictationSessionCoordinator.hpp"
#include "Session/FinderRevealPolicy.hpp"
#include "Speech/PCM16Audio.hpp"
#include "Speech/RecognitionResult.hpp"
#include "Speech/RuntimeMemoryPressure.hpp"
#include "Store/DeliveredTranscriptPersistence.hpp"
#include "Store/TranscriptRecord.hpp"
#include "Store/VellSettings.hpp"
#include "Store/VellWordReplacement.hpp"
#include "Workspace/RunningApplication.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace vell {

class GrammarModelInstaller;
struct AutoPasteTiming;
class NativeActionHUD;
class NativeAudioDeviceObserver;
class NativeAudioEnvironmentObserver;
class NativeAutoPasteController;
class NativeCancelShortcutMonitor;
class NativeGrammarWorkerClient;
class NativeLaunchAtLoginController;
class NativeLaunchAtLoginService;
class NativeMicrophoneRecorder;
class NativeParityWebBridge;
class NativeRecognitionWorkerClient;
class NativeShortcutController;
class ParakeetLiveSpeechEngine;
class PasteboardWriter;
class SystemSound;
class UserDefaults;
class VellDataStore;
class VellLegalController;
class VellLiveTranscriptHUD;
class VellSupportLog;
class VellUpdateController;
class WhisperSpeechEngine;
class Workspace;

// The application's one dictation controller. It owns every collaborator (recorder, speech
// engine, cleanup client, overlays, update controller, data store, observers), holds the whole
// state of the dictation in progress, and is the only sender of the page's events.
//
// Main thread only: it lives on the main executor in shared ownership. Every callback it installs
// holds it weakly; callbacks that may come from another thread only spawn a main-thread task.
// Collaborators never call it directly. It holds no lock of its own.
//
// The operations of a dictation (recording commands, start, stop, background preparation, memory
// pressure and the audio-system events) live in files of their own beside this one.
class NativeParityController final : public NativeParityBridgeHost,
                                     public std::enable_shared_from_this<NativeParityController> {
  public:
    using SessionCoordinator = DictationSessionCoordinator<VellSettings>;
    using ObserverID = std::uint64_t;

    enum class RecordingFeedbackKind { start, stop, cancel, error };

    // What tests move; the application takes every default.
    struct Options {
        // Where the keyboard, workspace and pasteboard connections are read; nullptr: the default.
        GMainContext* context = nullptr;
        // The data folder of settings and history; none: the store's default folder.
        std::optional<std::filesystem::path> dataDirectory;
        // None: VellSupportLog::shared().
        std::shared_ptr<VellSupportLog> supportLog;
        // The legal records, served by a legal controller of the controller's own; none: the
        // shared legal controller's (see legalController below).
        std::optional<VellLegalStore> legalStore;
        // The folder of the feedback sounds; none: the application's own.
        std::optional<std::filesystem::path> soundsFolder;
        // The application's information file, read for "app_started"; none: the running copy's.
        std::optional<std::filesystem::path> applicationFolder;
        // The login-item service and the user defaults; none: the system's and the standard file.
        std::shared_ptr<NativeLaunchAtLoginService> launchAtLoginService;
        std::optional<std::filesystem::path> userDefaultsFile;
        std::optional<bool> installedApplicationOverride;
        // The message bus that reports sleep and wake; none: the system bus.
        std::optional<std::string> sleepBusAddress;
        // The pressure and meminfo files the memory level is read from; none: the system's.
        std::optional<std::pair<std::string, std::string>> memoryPressureFiles;
        // The audio worker that lists the input devices; empty: the one beside the executable.
        AudioDeviceSnapshotCache::WorkerLookup deviceWorker;
        // The audio worker that records; none: the one beside the executable.
        std::optional<std::filesystem::path> recorderWorker;
        // The message bus a file manager is asked on to show an exported file; none: the session bus.
        std::optional<std::string> fileManagerBusAddress;

        // --- Legal consent and updates.
        // The legal controller; none: one of its own over `legalStore` when that is given, else
        // VellLegalController::shared().
        std::shared_ptr<VellLegalController> legalController;
        // Makes the update controller; empty: VellUpdateController::create(executor).
        std::function<std::shared_ptr<VellUpdateController>(Executor&)> makeUpdates;
        // Where the accepted cleanup documents go; none: the model folders' grammar folder.
        std::optional<std::filesystem::path> grammarDirectory;

        // --- The model installers; empty: the real downloads into the user's model folders.
        std::function<std::shared_ptr<ParakeetModelInstaller>(Executor&)> makeBestQualityInstaller;
        std::function<std::shared_ptr<WhisperModelInstaller>(Executor&, WhisperRuntimeProfile)>
            makeWhisperInstaller;
        // Missing operations take the defaults; the gate defaults to the controller's legal store.
        std::function<GrammarModelInstaller::Operations(const NativeGrammarModel&)> grammarOperations;
        // The machine's physical memory in bytes; empty: the kernel's figure.
        std::function<std::uint64_t()> physicalMemoryBytes;
        // --- The final recognition and the cleanup step.
        // The recognition client of dictations and warm-ups; none: the shared one.
        std::shared_ptr<NativeRecognitionWorkerClient> recognitionClient;
        // Makes the cleanup client around the recognition client; none: the application's.
        std::function<std::unique_ptr<NativeGrammarWorkerClient>(
            std::shared_ptr<NativeRecognitionWorkerClient>)>
            grammarWorker;
        // --- Delivery.
        // The auto-paste waits; none: the defaults.
        std::shared_ptr<const AutoPasteTiming> autoPasteTiming;
    };

    // Builds every collaborator and wires its callbacks. The executor, timers and clock must
    // outlive the controller and every task it starts.
    static std::shared_ptr<NativeParityController> create(Executor& mainExecutor, TimerService& timers,
                                                          const Clock& clock);
    static std::shared_ptr<NativeParityController> create(Executor& mainExecutor, TimerService& timers,
                                                          const Clock& clock, Options options);
    ~NativeParityController() override;
    NativeParityController(const NativeParityController&) = delete;
    NativeParityController& operator=(const NativeParityController&) = delete;

    // --- Observed state: observers are told after each change.
    const SessionCoordinator& sessionCoordinator() const noexcept { return sessionCoordinator_; }
    // Every assignment re-examines an update held back by the dictation.
    void setSessionCoordinator(SessionCoordinator value);
    const std::optional<std::string>& availableUpdateVersion() const noexcept {
        return availableUpdateVersion_;
    }
    bool updateInstallDeferred() const noexcept { return updateInstallDeferred_; }
    ObserverID addObserver(std::function<void()> observer);
    void removeObserver(ObserverID id);

    // --- Shared operations.
    // A start, stop or cancel in progress, a running cancel clean-up, or a session that is not idle.
    bool isBusyForUpdate() const noexcept;
    // The menu's update item: a user's check; a refused check only refreshes the page's status.
    void reviewAvailableUpdate();
    // Loads the settings once; concurrent callers wait for the one load in flight.
    Task<void> loadSettingsIfNeeded();
    // Registers the dictation shortcut, falling back to free combinations when it is taken.
    Task<void> restoreShortcut();
    // The hot key was taken away by a keymap change (false) or came back (true).
    void shortcutAvailabilityChanged(bool available);
    // After `shortcut` was registered: active when its grab holds; otherwise (a keymap without its
    // key, or a desktop that gave it no key) kept as lost until the grab comes, so nothing claims it
    // meanwhile.
    void shortcutRegistered(const std::string& shortcut);
    // The desktop bound the dictation shortcut with no key: said in the support log, and the page
    // told to say it.
    void shortcutUnbound(const std::string& shortcut);
    void playRecordingFeedback(RecordingFeedbackKind kind, const std::optional<std::string>& overrideID = {});
    void emitRecordingError(const std::string& message);
    // Sends one event to the page; dropped without a bridge or a web view.
    void emit(const std::string& event, const nlohmann::json& payload);

    // --- The page's bridge.
    Task<nlohmann::json> invoke(std::string command, nlohmann::json arguments) override;
    void attach(const std::shared_ptr<NativeParityWebBridge>& bridge) override;
    void interfaceDidFinishLoading() override;

    // --- Operations of the dictation, in files of their own.
    // The one entry for start, stop and cancel, decided from the session's stage.
    void toggleRecording();
    // A press of the dictation shortcut: its keys, or its command handed over by a second start.
    // Before the terms are accepted it asks for them instead and starts nothing, or brings them
    // forward when they are shown already.
    void shortcutPressed();
    // The application was started by the dictation shortcut's command (no copy ran to take it):
    // that press is taken as soon as the settings are loaded, as a press would be later.
    void toggleRecordingAtLaunch();
    // Cancels whatever the session is doing, unless it is idle or its delivery is committed.
    void cancelRecording();
    // The start path's hand-over to the capture; true when capture started.
    Task<bool> startRecording();
    // Asks the session to stop; true when it accepted.
    bool requestRecordingStop();
    // Runs the finalization once; `alreadyClaimed`: the caller's stop request was accepted.
    Task<void> stopAndTranscribe(bool alreadyClaimed);
    // Returns a failed session to idle.
    void failSession(const Uuid& generation);
    // Idempotent: the one termination clean-up task.
    Task<void> beginTerminationCleanup();
    // The menu's Quit: clean up, then ask the application to terminate once, at the clean-up's
    // end or after quitGraceSeconds, whichever comes first.
    void quit();
    Task<bool> startLiveRecording();
    Task<void> stopLiveAndFinalize();
    void scheduleSpeechPreparationIfRequested();
    void observeMemoryPressure();
    void audioDevicesDidChange();
    void audioSystemWillSleep(double at);
    Task<void> audioSystemDidWake(double at);
    void scheduleGrammarPreparationIfReady();
    void configureRecordingOverlays();

    static constexpr double cancelCleanupSeconds = 3.0;
    static constexpr double quitGraceSeconds = 1.5;
    static const char* const updateInstallingText;
    static const char* const criticalMemoryText;
    static const char* const setupIncompleteText;
    static const char* const checkingAccessText;
    static const char* const startingDictationText;

    // Asks the application to terminate; supplied by the application's entry.
    std::function<void()> requestTermination;
    // Shows and raises the main window; supplied by the application's entry. A dictation that
    // cannot start for want of a speech model calls it, so the person sees why and where to fix it
    // even with the window closed; so does a press of the dictation shortcut while its page shows
    // the terms.
    std::function<void()> presentMainWindow;
    static const char* const speechModelMissingText;
    // speechModelMissingText while the selected quality is known not to be installed (checked and
    // absent, or its download failed); none otherwise, also while the check still runs.
    std::optional<std::string> speechModelMissing();
    // The legal onboarding before a first dictation: true once the documents are accepted. The
    // legal controller's request unless a test replaces it.
    std::function<Task<bool>()> requestOnboarding;

    // The texts of the start-up notice.
    static std::string shortcutRecoveryText(const std::string& failed, const std::string& replacement);
    // The notice of a shortcut that a keyboard layout change took away.
    static std::string shortcutLostText(const std::string& shortcut);
    // What to do where the desktop bound the dictation shortcut with no key.
    static std::string shortcutUnboundText(const std::string& shortcut);
    // The keys that start a dictation, as the user presses them: the desktop's where it binds them;
    // none while no keys do.
    std::optional<std::string> shortcutKeysText() const;
    // shortcutUnboundText while the desktop holds no key for the dictation shortcut; none otherwise.
    std::optional<std::string> unboundShortcutText() const;
    // The facility behind each platform layer, for the support log and health; the paste key press
    // as the facilities name it where a portal serves it.
    static std::map<std::string, std::string> desktopSessionFacts();
    // Why a settings file was kept aside: it could not be decoded, it is larger than any settings
    // file, or it is a symbolic link (never read through).
    enum class SettingsSetAsideReason { unreadable, tooLarge, link };
    static std::string
    settingsSetAsideText(const std::string& fileName,
                         SettingsSetAsideReason reason = SettingsSetAsideReason::unreadable);
    static const char* const settingsUnsavableText;
    // The data folder cannot be written (`error` is its errno): whether the stored settings could
    // be read, and that nothing will be saved.
    static std::string dataFolderUnwritableText(const std::filesystem::path& folder, int error,
                                                bool settingsRead);
    static const std::vector<std::string> shortcutFallbacks;

    // --- The capture of a dictation (NativeParityControllerCapture.cpp).
    // The user's sentence for a failed start or finalization.
    static std::string startFailureMessage(std::exception_ptr error);
    static std::string finalizationFailureMessage(std::exception_ptr error);
    // The "error_kind" of "recording_start_failed".
    static std::string startFailureKind(std::exception_ptr error);
    // The unqualified name of the error's type ("Timeout", "SpeechEngineError").
    static std::string errorTypeName(std::exception_ptr error);
    // Interrupted audio kept across captures is capped at 30 minutes of 16 kHz mono PCM16.
    static constexpr std::size_t recoveredCaptureLimitBytes = 57'600'000;
    // Stops the capture once per session, keeping interrupted audio up to the cap.
    Task<void> closeCapture(bool preserveInterrupted);
    // Appends the audio when all of it fits under the cap; otherwise appends nothing and sets
    // captureExceededLimit.
    void keepRecoveredAudio(const PCM16Audio& audio);
    // Opens a microphone for the session; returns after the first accepted chunk.
    Task<void> openAvailableInput();
    void reportMicrophone(const std::string& message);
    void monitorInput();
    // One meter level of the current capture, on the main thread.
    void registerLevel(double level);
    // The session's settings while a dictation is active, else the controller's.
    VellSettings sessionSettings() const;
    // Whole milliseconds since an uptime reading, as decimal text.
    std::string wholeMilliseconds(double since) const;
    // The input monitor's checks: the recording watchdogs below unless a test replaces them.
    std::function<Task<void>()> checkRecordingInput;
    std::function<Task<void>()> checkSilenceAutoStop;
    static constexpr double openBudgetSeconds = 10;
    static constexpr double openRetrySeconds = 0.3;
    static constexpr double bluetoothWindowSeconds = 5;
    static constexpr double heardSpeechLevel = 0.18;
    static constexpr double monitorIntervalSeconds = 0.5;
    static constexpr double captionBeginSeconds = 15;
    static constexpr const char* bestQualityID = "parakeet-tdt-0.6b-v2";
    static constexpr const char* balancedQualityID = "whisper-large-v3-turbo";
    static constexpr const char* fastQualityID = "whisper-small";
    static constexpr const char* connectingMicrophoneText = "Connecting your microphone\u2026";
    static constexpr const char* microphoneDeniedText =
        "Microphone access is turned off. Enable Quendle in your system settings, then try again.";
    static constexpr const char* microphoneRestrictedText =
        "Microphone access is restricted on this computer.";
    static constexpr const char* microphoneUndecidedText = "Waiting for the microphone permission decision.";
    static constexpr const char* captionPreparingText = "Listening \u2014 preparing live captions\u2026";
    static constexpr const char* captionFallbackListeningText =
        "Live captions are unavailable. Quendle will transcribe your recording when you stop.";
    static constexpr const char* captionFallbackStoppingText =
        "Live captions are unavailable. Quendle is transcribing your completed recording.";
    // The background tasks a listening session starts: live captions, or a recognition warm-up.
    static Task<void> captionTask(std::weak_ptr<NativeParityController> weak, Uuid generation,
                                  std::shared_ptr<ParakeetLiveSpeechEngine> engine, TimerService& limit);
    static Task<void> warmupTask(std::weak_ptr<NativeParityController> weak, Uuid generation,
                                 std::filesystem::path directory);
    static void systemLogError(const char* category, const std::string& message);

    // --- Settings payload and update (NativeParityControllerSettings.cpp).
    // The page's view of `settings`: 37 keys of JSON values.
    nlohmann::json settingsPayload() const;
    // Applies the page's patch to a copy of `settings`, saves it and brings the dependent state in
    // line; answers the saved settings' payload. Collaborators' failures pass through unchanged.
    Task<nlohmann::json> updateSettings(nlohmann::json patch);
    // The patch's lists as the settings keep them (NativeParitySettingsPatch).
    static std::vector<std::string> normalizedVocabulary(std::string_view text, std::size_t maximum) {
        return NativeParitySettingsPatch::normalizedVocabulary(text, maximum);
    }
    static std::vector<VellWordReplacement> normalizedWordReplacements(const nlohmann::json& items) {
        return NativeParitySettingsPatch::normalizedWordReplacements(items);
    }
    static constexpr std::size_t vocabularyLimit = NativeParitySettingsPatch::vocabularyLimit;
    // Every writer of the settings holds this for its whole read-modify-save and takes its copy of
    // `settings` only once it holds it: the update, the page's shortcut and onboarding saves, the
    // load's and the shortcut restore's own saves, and any later writer. Call
    // loadSettingsIfNeeded() before acquiring it: the load takes it too, and it is not re-entrant.
    AsyncLock settingsLock;
    // Whether the writing model of an id is installed and ready; none: its installer's state.
    std::function<bool(const std::string& modelID)> grammarModelReady;
    // The input devices as last listed (the payload and the update read it, never refresh it).
    AudioDeviceSnapshotCache& deviceCache() noexcept { return deviceCache_; }
    const AudioDeviceSnapshotCache& deviceCache() const noexcept { return deviceCache_; }

    // --- The page's history list and insights (NativeParityControllerHistory.cpp); the other
    // history payloads are NativeParityHistoryPayloads' static operations.
    Task<nlohmann::json>
    historyPayload(std::vector<std::pair<std::string, std::optional<std::string>>> queryItems);
    Task<nlohmann::json> historyInsightsPayload();
    // --- Stop, final recognition, live finish and the cleanup step (NativeParityControllerStop.cpp).
    // What the final recognition hands on to the text, delivery and history step.
    struct RecognizedDictation {
        Uuid generation;
        VellSettings settings;
        // The recorder's failure message read when the capture closed.
        std::optional<std::string> captureFailure;
        std::optional<PCM16Audio> audio;
        double captureStartedAt = 0;
        std::optional<double> liveSessionReadyAt;
        RecognitionResult result;
    };
    // Ends the live session of activeLiveEngine with its final result, or a one-shot pass over
    // the recording when the feeder failed.
    Task<RecognitionResult> finishLiveTranscription(std::optional<PCM16Audio> capturedAudio);
    // The writing cleanup of a dictated text; never fails (refusals carry the text unchanged).
    Task<NativeEnhancementResponse> grammarCorrection(std::string text, bool cleanupEligible);
    // Replaces the text, cleanup, delivery and history step after recognition (deliverDictation
    // when empty). Its errors take the finalization's failure path.
    std::function<Task<void>(RecognizedDictation)> deliverRecognizedText;
    // Override of the Whisper profiles' installed model folders; none: the controller's own
    // installers.
    std::function<std::optional<std::filesystem::path>(const std::string& profile)> whisperInstalledDirectory;
    // Override of the installer of a cleanup model by its identifier; none: grammarInstallers().
    std::function<std::shared_ptr<GrammarModelInstaller>(const std::string& modelID)> grammarInstaller;
    // Set by a watchdog that stops a recording over its limit and reports the limit itself.
    bool recordingLimitReportedByWatchdog = false;
    // The recognition client every dictation, warm-up and clean-up uses.
    std::shared_ptr<NativeRecognitionWorkerClient> recognitionClient;
    // The machine's physical memory in MiB, remainder dropped.
    std::int64_t physicalMemoryMB() const;
    static constexpr double stopTailSeconds = 0.18;
    static constexpr const char* noRecordingText = "No recording was available. Try again.";
    static constexpr const char* noClearPhraseText =
        "Quendle didn\u2019t hear a clear phrase. Try speaking a little closer to the microphone.";
    static constexpr const char* preparingSpeechModelText =
        "Preparing the speech model. First use can take a few minutes; you can cancel.";
    static constexpr const char* qualityStillPreparingText =
        "This speech quality is still being prepared for local dictation.";
    static constexpr const char* downloadQualityText = "Download this speech quality before dictating.";
    static constexpr const char* liveNoWordsText = "Local dictation returned no words.";
    static constexpr const char* captionFallbackFinalText =
        "Live preview paused. Quendle used your recorded audio to finish the dictation.";
    static constexpr const char* recordingLimitText =
        "Quendle reached the recording limit. Record a shorter dictation.";

    // The sound of a feedback identifier: "glass" plays "Glass", and so on; none for "none" and
    // anything unknown (capitalised identifiers included).
    static std::optional<std::string> systemSoundName(const std::string& identifier);

    // --- Memory pressure, device changes, sleep and wake, and the background preparations
    // (NativeParityControllerBackground.cpp).
    // Reacts to a level once it differs from lastMemoryPressureEvent.
    void handleMemoryPressure(RuntimeMemoryPressure level);
    // How long a background speech preparation may take to load `profile`.
    static double speechLoadingTimeout(const std::string& profile);
    // The model folder of `profile` when its installer is ready and its files are in place.
    std::optional<std::filesystem::path> installedSpeechDirectory(const std::string& profile);

    // --- Text, cleanup, delivery and history record (NativeParityControllerDelivery.cpp).
    // Turns the recognised text into the delivered one, delivers it, saves the history record and
    // returns the session to idle. Once the text is committed the run is no longer cancelled.
    Task<void> deliverDictation(RecognizedDictation dictation);
    // Saves `record` to history after the entries earlier saves could not write, oldest first,
    // stopping at the first that fails; whatever is not saved stays in unsavedHistory. The outcome
    // is `record`'s (recovered when any of these saves took the store's recovery notice); an
    // entry left unsaved behind an earlier one gets that one's reason.
    Task<DeliveredTranscriptPersistence::Outcome> saveHistoryEntry(TranscriptRecord record,
                                                                   std::optional<std::int64_t> limit);
    // Writes what the controller's unsavedHistory holds (at quit), holding the controller only
    // to read and update that list; true when nothing is left.
    static Task<bool> saveUnsavedHistory(std::weak_ptr<NativeParityController> weak);
    // Delivered entries that could not be saved yet.
    std::vector<TranscriptRecord> unsavedHistory;
    static constexpr const char* activeApplicationName = "the active app";
    static constexpr const char* captureInterruptedText =
        "Microphone capture was interrupted. Quendle delivered the audio it received; the transcript may "
        "be incomplete. Check your microphone before recording again.";

    // --- Recording watchdogs (NativeParityControllerWatchdogs.cpp).
    // The input watchdog: caption safety, recorder failure, permission, then a stalled, changed or
    // vanished route recovered by reopening; returns at once while another check runs.
    Task<void> watchRecordingInput();
    // The silence watchdog: with autoStopAfterSilence, 30 s without speech ends the recording.
    Task<void> watchSilence();
    // Ends a recording a watchdog stopped through the normal stop road, then tells the user why.
    Task<void> finishInterruptedRecording(std::string message, bool isSafetyLimit);
    static constexpr double captureStallSeconds = 2.0;
    static constexpr double routeSettleSeconds = 0.3;
    static constexpr double routeRefreshSeconds = 2.0;
    static constexpr std::int64_t maximumRouteRecoveries = 3;
    static constexpr double silenceStopSeconds = 30.0;
    static constexpr const char* reconnectingMicrophoneText = "Reconnecting your microphone\u2026";
    // What the user is told of audio a stalled capture lost before the new one began, in whole
    // seconds; none below a second.
    static std::optional<std::string> lostAudioText(double seconds);
    static constexpr const char* microphoneStoppedText =
        "Microphone audio stopped. Quendle kept the words it could transcribe. Check your microphone "
        "connection and try again.";
    static constexpr const char* silenceStopText =
        "Quendle finished because it hadn\u2019t detected speech for 30 seconds. Check the transcript; you "
        "can start another dictation anytime.";
    static constexpr const char* silenceDiscardText =
        "Quendle didn\u2019t detect speech for 30 seconds, so it stopped without creating a transcript. "
        "Check your microphone or speak a little closer, then try again.";

    // --- The page's health panel (NativeParityControllerHealth.cpp).
    // The health dictionary the page polls: 23 keys, plus "cpu_percent" from the second call on.
    // Reads the cached devices, the memory-pressure file and this process's figures only; starts
    // no worker and loads no model. Takes a new processor sample.
    nlohmann::json nativeHealth();
    // The command a desktop's own key binding runs for our shortcuts: the running executable, by
    // its absolute path.
    std::filesystem::path shortcutCommandPath() const;
    // The voice-activity model every final pass needs, as health reports it: "available", its
    // "folder", and where it is missing or damaged a "problem" and an "action" for the user.
    nlohmann::json speechDetectorHealth() const;
    // The short health word of an installation status word ("ready", "downloading", "idle", ...).
    static std::string modelHealthState(const std::optional<std::string>& status);
    // The selected writing model's health word ("disabled", "unavailable", "downloading", ...) and
    // its download percent (whatever the cleanup level).
    std::string grammarHealthState();
    std::int64_t grammarHealthPercent();

    // --- History export and the diagnostic report (NativeParityControllerExport.cpp). Each writes
    // one file (0600) into the user's download folder, registers it for the reveal command and
    // answers its path; failures pass through unchanged and register nothing.
    // `format`: "json", "csv", "md" or "txt"; anything else is invalidArguments, nothing written.
    Task<std::string> exportHistory(std::string format);
    // The report's folder must exist: only the export makes folders.
    Task<std::string> writeDiagnostics();
    // The report's 53 lines, each ended by a line feed. Takes a processor sample (one health call).
    std::string diagnosticReport();
    // The cached input devices as the page lists them, in the cache's order; starts no listing.
    nlohmann::json inputDevicesPayload() const;
    // Sends the microphone word and the auto-paste trust to an attached page, fresh readings, even
    // when nothing changed; asks the user nothing. Called whenever the main window becomes active.
    void refreshSystemPermissions();

    // --- The page's REST-like requests (NativeParityControllerRequests.cpp).
    // Matches the method (any letter case) and the path against the fixed routes and answers the
    // route's JSON value. Bad input to a route is refused before it acts; an unmatched request is
    // NativeParityError::unsupportedCommand; the operations' own failures pass through unchanged.
    Task<nlohmann::json> nativeRequest(std::string path, std::string method, nlohmann::json body);
    static constexpr std::int32_t maximumTranscriptCharacters =
        NativeParityRequestInput::maximumTranscriptCharacters;

  private:
    // First, so they outlive every collaborator that borrows them.
    Executor& executor_;
    TimerService& timers_;
    const Clock& clock_;
    Options options_;
    std::shared_ptr<VellSupportLog> supportLog_;
    std::shared_ptr<VellLegalController> legal_;
    AudioDeviceSnapshotCache deviceCache_;
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<PasteboardWriter> pasteboard_;
    std::optional<std::string> pasteboardUnavailable_;   // why it could not be opened
    std::unique_ptr<PasteboardWriter> primarySelection_; // none where it cannot be opened
    SessionCoordinator sessionCoordinator_;
    // The information file's version, read once: the one version every page and report shows.
    std::string applicationVersion_ = "unknown";
    std::optional<std::string> availableUpdateVersion_;
    bool updateInstallDeferred_ = false;
    std::optional<Task<void>> settingsLoad_;
    std::map<ObserverID, std::function<void()>> observers_;
    ObserverID nextObserverID_ = 1;

  public:
    // --- Stored state, in declaration order. Main thread only.
    Uuid spellModeRequest = Uuid::random();
    Uuid sessionSpellModeRequest = Uuid::random();
    std::shared_ptr<ModelAssetAccess::Lease> sessionModelLease;
    NativePermissionCoordinator permissions;
    std::shared_ptr<NativeMicrophoneRecorder> recorder;
    std::unique_ptr<NativeAutoPasteController> autoPaste;
    std::unique_ptr<NativeLaunchAtLoginController> launchAtLogin;
    std::unique_ptr<NativeShortcutController> shortcuts;
    std::unique_ptr<NativeCancelShortcutMonitor> cancelShortcutMonitor;
    std::shared_ptr<NativeActionHUD> actionHUD;
    std::shared_ptr<VellLiveTranscriptHUD> liveTranscriptHUD;
    std::shared_ptr<ParakeetLiveSpeechEngine> bestQualityEngine;
    std::shared_ptr<ParakeetLiveSpeechEngine> activeLiveEngine;
    std::shared_ptr<OrderedAudioFeeder> liveAudioFeeder;
    std::shared_ptr<VellDataStore> dataStore;
    std::optional<Task<void>> historyObservation;
    FinderRevealPolicy finderRevealPolicy;
    std::unique_ptr<NativeGrammarWorkerClient> grammarWorker;
    std::optional<Task<void>> grammarPreparationTask;
    std::optional<std::string> grammarPreparedModelID;
    std::shared_ptr<VellUpdateController> updates;
    std::unique_ptr<NativeAudioDeviceObserver> audioDeviceObserver;
    std::unique_ptr<NativeAudioEnvironmentObserver> audioEnvironmentObserver;
    double lastAudioEnvironmentEventAt = 0;
    std::weak_ptr<NativeParityWebBridge> bridge;
    std::optional<RunningApplication> targetApplication;
    std::optional<double> recordingStartedAt;
    std::string recordingDeviceName;
    std::optional<std::uint32_t> recordingDeviceID;
    std::optional<std::string> recordingDeviceUID;
    std::optional<double> localSessionReadyAt;
    std::optional<double> lastSpeechAt;
    bool heardSpeechInCurrentRecording = false;
    SilenceAutoStopDetector silenceDetector;
    Uuid captureGeneration = Uuid::random();
    std::vector<std::uint8_t> recoveredCapture;
    std::optional<Task<void>> inputMonitor;
    std::int64_t recoveryAttempts = 0;
    std::set<std::uint32_t> failedInputIDs;
    std::shared_ptr<SystemSound> recordingFeedbackSound;
    bool inputRouteCheckQueued = false;
    bool inputRecoveryInProgress = false;
    std::string microphoneStatus;
    bool toggling = false;
    bool cancelRequestedWhileStarting = false;
    std::optional<Task<void>> startingTask;
    std::optional<Uuid> preparedRecognitionID;
    std::optional<Task<void>> modelPreparationTask;
    std::shared_ptr<SpeechPreparationCoordinator> speechPreparation;
    bool pendingSpeechPreparation = false;
    std::optional<Task<void>> foregroundWarmup;
    std::optional<Task<void>> cancellationTask;
    CaptureRetirement captureRetirement;
    bool captureExceededLimit = false;
    std::optional<Task<void>> transcriptionTask;
    // The shortcut whose keys reach us now; none while its grab waits or was taken away.
    std::optional<std::string> activeShortcut;
    // The start-up notice the page shows once: a replaced shortcut, or settings set aside; or the
    // notice of a shortcut a keymap change took away.
    std::optional<std::string> shortcutRecoveryMessage;
    // The shortcut as registered while a keymap keeps it away.
    std::optional<std::string> lostShortcut;
    bool usingLiveDictation = false;
    bool emitLivePartials = false;
    VellSettings settings;
    bool settingsLoaded = false;
    bool terminationPrepared = false;
    bool terminationRequestSent = false;
    // The quit's grace timer, cancelled with the controller: the executor it posts to goes too.
    std::optional<TimerService::TimerId> quitGraceTimer;
    std::optional<Task<void>> terminationCleanupTask;
    // The source of Options::memoryPressureFiles; none: the system's. Before the subscription.
    std::unique_ptr<MemoryPressureSource> ownMemoryPressureSource;
    std::unique_ptr<MemoryPressureSource::Subscription> memoryPressureSource;
    RuntimeMemoryPressure lastMemoryPressureEvent;

    // --- Speech and writing models: installers, Whisper engines, the page's statuses and
    // downloads (NativeParityControllerModels.cpp).
    std::shared_ptr<ParakeetModelInstaller> bestQualityInstaller;
    // Each made at first use.
    const std::shared_ptr<WhisperModelInstaller>& balancedInstaller();
    const std::shared_ptr<WhisperModelInstaller>& fastInstaller();
    const std::shared_ptr<WhisperSpeechEngine>& balancedEngine();
    const std::shared_ptr<WhisperSpeechEngine>& fastEngine();
    // One installer per cleanup model of the catalog, by model identifier.
    const std::map<std::string, std::shared_ptr<GrammarModelInstaller>>& grammarInstallers();
    // The installer and engine of a Whisper profile id; none for any other id.
    std::shared_ptr<WhisperModelInstaller> whisperInstaller(const std::string& profileID);
    std::shared_ptr<WhisperSpeechEngine> whisperEngine(const std::string& profileID);

    nlohmann::json liveDictationInstallationStatus();
    nlohmann::json whisperDictationStatus(const WhisperModelInstaller& installer);
    nlohmann::json liveDictationStatus();
    nlohmann::json nativeModelStatus();
    nlohmann::json speechModelStatuses();
    nlohmann::json speechModelStatus(ParakeetRuntimeProfile profile, const ParakeetModelInstaller& installer);
    nlohmann::json whisperSpeechModelStatus(WhisperRuntimeProfile profile,
                                            const WhisperModelInstaller& installer);
    nlohmann::json cancelledWhisperSpeechModelStatus(WhisperRuntimeProfile profile);
    nlohmann::json grammarModelStatuses();
    // Also warms the cleanup worker for a ready model while cleanup is on.
    nlohmann::json grammarModelStatus(const GrammarModelInstaller& installer);
    // The preparation's word for the selected profile while it prepares it, else the client's.
    Task<std::string> speechRuntimeState(std::string profile);
    // True when a download was requested; false when a consent was declined or the selection
    // changed meanwhile.
    Task<bool> startSelectedSpeechDownload();
    void cancelSelectedSpeechDownload();
    std::shared_ptr<ParakeetModelInstaller> selectedParakeetInstaller();
    // The model routes' download request and cancel, by model id ("native-high": the selection).
    Task<nlohmann::json> requestModelDownload(std::string modelID);
    nlohmann::json cancelModelDownload(const std::string& modelID);
    // Removes the selected quality's model once no idle worker holds it; the live status after.
    Task<nlohmann::json> removeLiveDictation();

  private:
    std::shared_ptr<WhisperModelInstaller> balancedInstaller_;
    std::shared_ptr<WhisperModelInstaller> fastInstaller_;
    std::shared_ptr<WhisperSpeechEngine> balancedEngine_;
    std::shared_ptr<WhisperSpeechEngine> fastEngine_;
    std::optional<std::map<std::string, std::shared_ptr<GrammarModelInstaller>>> grammarInstallers_;
    std::shared_ptr<WhisperModelInstaller> makeWhisperInstaller(WhisperRuntimeProfile profile);
    nlohmann::json speechStartBlockReason() const;
    Task<bool> speechConsents(std::string modelID);
    void cancelSpeechInstallation(const std::string& profileID);

  public:
    // The fixed context the controller was made with.
    Executor& mainExecutor() const noexcept { return executor_; }
    TimerService& timers() const noexcept { return timers_; }
    const Clock& clock() const noexcept { return clock_; }
    const std::shared_ptr<VellSupportLog>& supportLog() const noexcept { return supportLog_; }
    // The legal controller whose store holds the user's acceptances.
    const std::shared_ptr<VellLegalController>& legalController() const noexcept { return legal_; }
    const VellLegalStore& legalStore() const noexcept;

  private:
    struct Passkey {};

  public:
    NativeParityController(Passkey, Executor& mainExecutor, TimerService& timers, const Clock& clock,
                           Options options);

  private:
    // A default-level line of the controller's timing channel.
    static void performanceNotice(const std::string& message);
    // Returns a failed session to idle and lets go of what it held: the model lease, the captions.
    void endFailedSession(const Uuid& generation);
    void wire();
    // Points the input monitor's checks at the watchdogs.
    void installWatchdogs();
    Task<void> recoverInput(Uuid generation, bool& recovering);
    void notifyInstallGate();
    // The memory level read now, the last handled level when the system reports none.
    RuntimeMemoryPressure currentMemoryPressure() const;
    void disarmCancelShortcut();
    void captureDestination(bool keepPrevious);
    void startPath();
    void stopPath();
    static Task<void> startTask(std::weak_ptr<NativeParityController> weak, Uuid generation,
                                double pressedAt);
    static Task<void> stopTask(std::weak_ptr<NativeParityController> weak, Uuid generation);
    static Task<void> cancelCleanup(std::weak_ptr<NativeParityController> weak, Uuid generation,
                                    std::optional<Task<void>> cancelledPreparation,
                                    std::optional<Task<void>> warmup, std::optional<Uuid> preparedSession,
                                    std::optional<Task<void>> modelPreparation,
                                    std::optional<Task<void>> finalization,
                                    std::shared_ptr<ParakeetLiveSpeechEngine> liveEngine);
    void notifyObservers();
    void updatesChanged();
    Task<void> loadSettingsOnce();
    // Saves `settings`; on success the stored record replaces it, a failure keeps the change.
    Task<void> saveSettingsKeepingChange();
    static Task<void> observeHistory(std::weak_ptr<NativeParityController> weak,
                                     std::shared_ptr<VellDataStore> store);
};

} // namespace vell
