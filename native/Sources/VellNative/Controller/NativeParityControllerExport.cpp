// The history export and the diagnostic report: each writes one file into the user's download
// folder, registers it for the page's reveal command and answers its path.

#include "Controller/NativeParityController.hpp"

#include "Base/AtomicFile.hpp"
#include "Page/NativeExportFiles.hpp"
#include "Page/NativeParityError.hpp"
#include "Recording/NativeShortcutController.hpp"
#include "Session/StandardPath.hpp"
#include "Store/VellDataStore.hpp"
#include "Support/NativeProcessFigures.hpp"
#include "Updates/VellUpdateController.hpp"
#include "VellPlatform/ApplicationInfo/ApplicationInfo.hpp"

#include <cstdint>

namespace vell {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string enabled(bool value) {
    return value ? "enabled" : "disabled";
}

std::string granted(bool value) {
    return value ? "granted" : "not granted";
}

std::string available(bool value) {
    return value ? "available" : "not available";
}

// A payload's Boolean; anything else is false.
bool flag(const json& payload, const char* key) {
    // The payload's end() stands in when it is no object, and the second is_object() test stops
    // the expression before the iterator is read. So a null payload, a missing key and a value
    // such as 1 or "true" give false instead of a type error from get<bool>().
    const auto found = payload.is_object() ? payload.find(key) : payload.end();
    return payload.is_object() && found != payload.end() && found->is_boolean() && found->get<bool>();
}

} // namespace

// The format is taken by value because a coroutine's frame keeps its own copy of such a parameter,
// and the name is used again after the wait to build the file name. An unknown format throws
// before the store is asked or a file is made.
Task<std::string> NativeParityController::exportHistory(std::string format) {
    const std::optional<HistoryExportFormat> exportFormat = NativeExportFiles::historyFormat(format);
    if (!exportFormat) throw NativeParityError::invalidArguments();
    // Holds the controller alive while the coroutine is suspended: the frame itself has no more
    // than a raw this pointer.
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    Task<std::string> building = dataStore->exportHistory(*exportFormat);
    // The export is complete in memory before a name is claimed in the download folder, so an
    // export that fails here leaves no file behind.
    const std::string bytes = co_await building;
    const fs::path folder = NativeExportFiles::downloadsFolder();
    // Exports in the same second share a time stamp: each gets its own file all the same.
    const fs::path file = NativeExportFiles::createUniqueFile(
        folder, NativeExportFiles::historyFileName(clock_.wall(), format));
    try {
        // Mode 0600 lets the owning user alone read and write the exported history.
        AtomicFile::write(file, bytes, 0600);
    } catch (...) {
        // With an error code fs::remove does not throw, so the bare throw below passes on the
        // write's own error and not one from the clean-up.
        std::error_code ignored;
        fs::remove(file, ignored); // the empty file that held the name
        throw;
    }
    // Comes after the write, so a path whose file was removed again is never registered.
    finderRevealPolicy.registerExport(StandardPath::fileURL(file.string()));
    co_return file.string();
}

// Collects the facts without suspending and returns them as plain text. It reads the settings as
// they stand, so the caller has to load them first. The text ends with a promise of what it leaves
// out, which a newly added line must keep: microphones, for instance, appear as a count and not by
// name.
std::string NativeParityController::diagnosticReport() {
    const double now = clock_.wall();
    // Collected in this order: the health call takes the processor sample the next health
    // request measures from.
    const std::optional<ApplicationInfo> info = options_.applicationFolder
                                                    ? ApplicationInfo::read(*options_.applicationFolder)
                                                    : std::optional<ApplicationInfo>(ApplicationInfo::main());
    // Both the application info and the field inside it can be absent, and either gap prints
    // "unknown".
    const std::string version = info && info->version ? *info->version : "unknown";
    const std::string build = info && info->build ? *info->build : "unknown";
    const std::string system = NativeExportFiles::operatingSystem();
    // The microphones the page offers, not every source the cache holds (no virtual one).
    const std::size_t deviceCount = inputDevicesPayload().size();
    // This text stays when the selected ID is neither Best Quality nor one whisperInstaller()
    // knows, since that lookup then returns null.
    std::string speechModel = "No selected speech model";
    const std::string& selected = settings.selectedQualityID;
    if (selected == bestQualityID)
        speechModel = bestQualityInstaller->diagnosticSummary();
    else if (const std::shared_ptr<WhisperModelInstaller> installer = whisperInstaller(selected))
        speechModel = WhisperModelInstaller::description(installer->state());
    const json health = nativeHealth();
    const json update = updates->payload();

    // A missing group becomes an empty object, so the lookups below need no test of their own and
    // print "unknown".
    const json desktop = health.value("desktop_session", json::object());
    const json facilities = health.value("desktop_facilities", json::object());
    const auto desktopWord = [](const json& object, const char* key) {
        const auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get<std::string>()
                                                           : std::string("unknown");
    };
    // nativeHealth() leaves this key out when it has no processor reading, and the report then
    // prints "Unavailable". The iterators point into health, which has to stay unchanged until the
    // lines are built.
    const auto cpu = health.find("cpu_percent");
    const auto pressure = health.find("memory_pressure");
    // An entry is one line of the report, and an empty entry is a blank line. Shifting the
    // resident bytes right by 20 divides them by 1,048,576, so 314,572,800 bytes print as 300 MB.
    // "Paste Keystroke" appears twice with different sources: the permission check in the audio
    // section, and the word from the health record's desktop_session in the session section.
    const std::vector<std::string> lines = {
        "=== Quendle Diagnostic Report ===",
        "Generated: " + NativeExportFiles::isoTimestamp(now),
        "",
        "=== APP INFORMATION ===",
        "App Version: " + version,
        "Build Version: " + build,
        "Native Shell: GTK 3 window with a WebKitGTK 4.1 web view",
        "",
        "=== OPERATING SYSTEM ===",
        "OS Version: " + system,
        "Architecture: " + NativeExportFiles::architecture(),
        "",
        "=== HARDWARE CAPACITY ===",
        "Physical Memory: " + std::to_string(physicalMemoryMB()) + " MB",
        "Quendle Memory: " + std::to_string(NativeProcessMemory::residentBytes() >> 20) + " MB",
        "Quendle CPU: " + (cpu != health.end() && cpu->is_number()
                               ? NativeExportFiles::percentText(cpu->get<double>())
                               : std::string("Unavailable")),
        "Memory Pressure: " +
            (pressure != health.end() && pressure->is_string() ? pressure->get<std::string>() : "unknown"),
        "",
        "=== AUDIO AND PERMISSIONS ===",
        "Input Devices Available: " + std::to_string(deviceCount),
        "Microphone: " + granted(NativePermissionCoordinator::microphoneAuthorization() ==
                                 NativePermissionCoordinator::MicrophoneAccess::granted),
        // No permission on this desktop: whether the session can post the paste key press at all.
        "Paste Keystroke: " + available(NativePermissionCoordinator::isAccessibilityTrusted()),
        "",
        "=== SHORTCUTS ===",
        std::string("Primary Shortcut Registered: ") +
            (activeShortcut ? "yes" : unboundShortcutText() ? "no. " + *unboundShortcutText() : "no"),
        "Cancel Shortcut: " + NativeShortcutController::displayName(settings.cancelShortcut),
        "",
        "=== MODE CONFIGURATION ===",
        "Dictation Model: " + settings.selectedQualityID,
        "Dictation Mode: " + std::string(rawValue(settings.dictationMode)),
        "Live Captions: " + std::string(rawValue(settings.liveTranscriptDisplay)),
        "Writing Cleanup: " + enabled(settings.grammarLevel != VellSettings::GrammarLevel::off),
        "Writing Model: " + settings.grammarModelID,
        "",
        "=== MODEL STATUS ===",
        "Speech Model: " + speechModel,
        "Writing Model State: " + grammarHealthState(),
        "Writing Model Progress: " + std::to_string(grammarHealthPercent()) + "%",
        "",
        "=== DELIVERY AND OVERLAY ===",
        "Paste into Active App: " + enabled(settings.autoPaste),
        "Keep Clipboard Copy: " + enabled(settings.keepClipboardCopy),
        "Recording Overlay: " + enabled(settings.showRecordingWidget),
        "Overlay Style: " + std::string(rawValue(settings.recordingWidgetStyle)),
        "Overlay Position: " + std::string(rawValue(settings.recordingWidgetPosition)),
        "",
        "=== DESKTOP SESSION ===",
        "Session: " + desktopWord(facilities, "session"),
        "Clipboard: " + desktopWord(desktop, "clipboard"),
        "Paste Keystroke: " + desktopWord(desktop, "paste_keystroke"),
        "Frontmost App: " + desktopWord(desktop, "frontmost_app"),
        "Shortcuts: " + desktopWord(facilities, "shortcuts") +
            (facilities.contains("shortcuts_reason")
                 ? " (" + desktopWord(facilities, "shortcuts_reason") + ")"
                 : std::string()),
        "",
        "=== UPDATES ===",
        "Automatic Update Checks: " + enabled(flag(update, "automatic_checks")),
        std::string("Update Service: ") + (flag(update, "configured") ? "configured" : "not configured"),
        "",
        "=== PRIVACY ===",
        "This report contains technical status only.",
        "It holds no audio, dictation text, cleanup input or output, clipboard contents, device names or "
        "user identity.",
    };
    // A newline follows every entry, so the text also ends with one.
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Follows the same steps as exportHistory(): text first, then the unique file, the write, and the
// registration once the write has succeeded.
Task<std::string> NativeParityController::writeDiagnostics() {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    // diagnosticReport() cannot wait, so the settings it prints must be loaded by now; otherwise
    // it would describe whatever the controller held before loading.
    co_await loadSettingsIfNeeded();
    // Built before the file is created, so an exception while collecting the facts leaves no empty
    // report in the folder.
    const std::string text = diagnosticReport();
    // Reports in the same second share a time stamp: each gets its own file all the same.
    const fs::path file = NativeExportFiles::createUniqueFile(
        NativeExportFiles::downloadsFolder(), NativeExportFiles::reportFileName(clock_.wall()));
    try {
        AtomicFile::write(file, text, 0600);
    } catch (...) {
        // Keeps a failed removal from replacing the write error that is rethrown below.
        std::error_code ignored;
        fs::remove(file, ignored); // the empty file that held the name
        throw;
    }
    finderRevealPolicy.registerExport(StandardPath::fileURL(file.string()));
    co_return file.string();
}

} // namespace vell
