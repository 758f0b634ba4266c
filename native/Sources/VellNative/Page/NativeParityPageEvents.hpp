#pragma once

#include <array>
#include <optional>
#include <string>

namespace vell {

// The names of the events the application pushes to the main window's page. Every sender uses
// these, so a name the page listens for cannot drift from the one that is sent.
namespace PageEvent {
// A dictation's start.
inline constexpr const char* recordingPreparing = "recording-preparing";
inline constexpr const char* microphonePermission = "microphone-permission";
inline constexpr const char* recordingStarted = "recording-started";
inline constexpr const char* recordingInputStatus = "recording-input-status";
inline constexpr const char* recordingCaptionPreparing = "recording-caption-preparing";
inline constexpr const char* recordingCaptionReady = "recording-caption-ready";
// Input during a dictation.
inline constexpr const char* micLevel = "mic-level";
inline constexpr const char* liveTranscript = "live-transcript";
inline constexpr const char* recordingCaptionFallback = "recording-caption-fallback";
// A dictation's end.
inline constexpr const char* recordingStopping = "recording-stopping";
inline constexpr const char* recordingSilenceTimeout = "recording-silence-timeout";
inline constexpr const char* recordingTranscribing = "recording-transcribing";
inline constexpr const char* recordingSafetyStop = "recording-safety-stop";
inline constexpr const char* transcript = "transcript";
inline constexpr const char* recordingError = "recording-error";
// Cancelling.
inline constexpr const char* recordingCancelling = "recording-cancelling";
inline constexpr const char* recordingCancelled = "recording-cancelled";
// State outside a dictation.
inline constexpr const char* autoPastePermission = "auto-paste-permission";
inline constexpr const char* inputDevicesChanged = "input-devices-changed";
inline constexpr const char* historyChanged = "history-changed";
inline constexpr const char* updateStatus = "update-status";
inline constexpr const char* legalFlow = "legal-flow";
// The desktop gave the dictation shortcut keys, other keys, or none: the page asks again.
inline constexpr const char* shortcutChanged = "shortcut-changed";

inline constexpr std::array<const char*, 23> all = {
    recordingPreparing,
    microphonePermission,
    recordingStarted,
    recordingInputStatus,
    recordingCaptionPreparing,
    recordingCaptionReady,
    micLevel,
    liveTranscript,
    recordingCaptionFallback,
    recordingStopping,
    recordingSilenceTimeout,
    recordingTranscribing,
    recordingSafetyStop,
    transcript,
    recordingError,
    recordingCancelling,
    recordingCancelled,
    autoPastePermission,
    inputDevicesChanged,
    historyChanged,
    updateStatus,
    legalFlow,
    shortcutChanged,
};

// The fixed sentences the catalogue allows, for checks and for senders that have no home for them.
inline constexpr const char* historyRecoveredWarning =
    "Your words were delivered and saved. History was recovered from a backup; some earlier entries "
    "may be missing.";
inline constexpr const char* historyUnsavedWarning =
    "Your words were delivered. Quendle could not save this entry to History.";
inline constexpr const char* historyRetryText =
    "Quendle will try again with your next dictation and when it quits.";
// The unsaved warning with why the entry could not be saved (the error's sentence, when known).
inline std::string historyUnsavedWarningBecause(const std::optional<std::string>& reason) {
    std::string text = historyUnsavedWarning;
    if (reason && !reason->empty()) text += " " + *reason;
    return text + " " + historyRetryText;
}
inline constexpr const char* clipboardNotRestoredWarning =
    "Pasted, but Quendle could not put back what your clipboard held before.";
inline constexpr const char* sleepingInputText =
    "Microphone paused while this computer sleeps. Quendle kept the audio received so far.";
} // namespace PageEvent

} // namespace vell
