#pragma once

#include "Base/Async/SystemTimerService.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/VellError.hpp"
#include "Delivery/NativeClipboardSnapshotClient.hpp"
#include "Protocols/ClipboardSnapshot.hpp"
#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"
#include "Workspace/Workspace.hpp"
#include "Clipboard/PasteboardWriter.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vell {

// The waits of a delivery. A paste is served by the destination when it handles the keystroke,
// so the restore waits for the destination's text request after the keystroke (at least
// `restoreDelay`; other programs' reads do not count). A destination that has not read the text
// by `restoreBound` has not pasted it: the transcript stays on the clipboard.
struct AutoPasteTiming {
    double focusSettle = 0.12;
    double focusPollInterval = 0.08;
    int focusPolls = 4;
    // Toolkits ask the new owner for its types when the clipboard changes, and some (GTK's
    // selection code) drop a paste asked for while that question is out: the keys wait for the
    // destination's first question, and go at this bound for one that never asks. Where the
    // pasteboard does not say who asks (data-control), always at this bound.
    double readyBound = 0.15;
    // Where readers are not told apart: how long the keys may wait for the text's readers from
    // before them to be done with it (a keeper that serves each copy again does so once its store
    // ends), looked at every `readersPollInterval`.
    double readersBound = 1.0;
    double readersPollInterval = 0.02;
    double restoreDelay = 0.18;
    double restoreBound = 1.0;
    // How long the compositor may take to make our X11 selection the Wayland clipboard, where
    // XWayland serves the clipboard and the paste goes to a Wayland window (mutter takes a few
    // milliseconds; the bound is for a loaded machine).
    double handoverBound = 6.0;
    // How long gvim may take to say its mode (it answers once it waits for a key, within
    // milliseconds; the bound is for a loaded machine), looked at every `vimModePollInterval`.
    double vimModeBound = 0.5;
    double vimModePollInterval = 0.01;
};

// Puts a finished transcript where the user wants it. The text always ends up on the pasteboard
// as plain text; with auto-paste on, key injection allowed and a usable destination application,
// the destination is brought to the front and sent the paste keystroke, and the user's previous
// clipboard (saved through the clipboard worker first, unless the user keeps the transcript on
// the clipboard) is put back once the paste has been served and nothing else changed the
// pasteboard meanwhile. A paste counts only once read: where the destination (or, where the
// pasteboard cannot name readers, anyone) has not read the text within the bound, the outcome is
// pasteNotRead, and the transcript stays on the clipboard (and the primary selection where it was
// written) with nothing put back over it.
//
// The keystroke is the destination's own (TerminalPasteKeys): Control+V in ordinary applications,
// Control+Shift+V in most terminals, Shift+Insert in the xterm family, which pastes PRIMARY: then
// the primary selection holds the transcript too, and the user's is saved and put back as the
// clipboard is. GUI Emacs and gvim, where Control+V edits, get Shift+Insert with the transcript in
// both selections too (Emacs yanks the clipboard, gvim puts PRIMARY); gvim only where its Vim
// server says the key pastes in its present mode (VimServerMode), else nothing is sent. A
// terminal whose paste keys are not known, or a gvim that would not paste, is sent nothing: the
// transcript stays on the clipboard for the user to paste (noDestination).
//
// In a Wayland session served through XWayland (GNOME, KDE Plasma), the focused Wayland
// application cannot be named: when the workspace says another application than this one has
// the unseen focus, the paste goes there without any window to bring to the front, and the
// compositor, which hands our clipboard on to it, stands for the destination's read. That
// application may be a terminal, which takes Control+V as a control character: the keystroke is
// Shift+Insert with the transcript on both the clipboard and the primary selection, as GTK, Qt and
// browser fields paste the clipboard with it, and terminals PRIMARY.
//
// Between dictations it remembers the destination: the last application other than this process
// that became active and can take a paste. The owner shows it through the change callback and
// hands it back to deliver() as the fallback.
//
// Main thread only: every call, every workspace notice and every callback run on the thread that
// iterates the main context; deliver() is a task on the main executor and suspends only for the
// snapshot, the focus wait and the wait before the restore. It never writes the pasteboard for a
// dictation that is no longer current.
class NativeAutoPasteController {
  public:
    enum class Outcome {
        disabled = 0,                 // auto-paste off; the text was copied
        accessibilityUnavailable = 1, // key injection not allowed; the text was copied
        noDestination = 2,            // no usable destination; the text was copied
        focusChanged = 3,             // the destination did not come and stay in front; copied
        pasteCommandSent = 4,         // the paste keystroke was sent and the destination read the text
        pasteNotRead = 5,             // the keystroke was sent but the text not read; it was copied
    };

    enum class PasteErrorCase { clipboardUnavailable, eventUnavailable };
    class PasteError : public CaseError<PasteError, PasteErrorCase> {
      public:
        explicit PasteError(PasteErrorCase c) : CaseError(c, description(c)) {}
        static std::string description(PasteErrorCase c);
    };

    using Timing = AutoPasteTiming;

    using DestinationHandler = std::function<void(const std::optional<RunningApplication>&)>;

    // `pasteboard` is the one written and restored, `pasteboardName` its name for the clipboard
    // worker. Records the current frontmost application and starts following the workspace's
    // notices. Every reference must outlive the controller.
    NativeAutoPasteController(PasteboardWriter& pasteboard, std::string pasteboardName, Workspace& workspace,
                              TimerService& timers = SystemTimerService::uptime(), Timing timing = {},
                              NativeClipboardSnapshotClient snapshotClient = NativeClipboardSnapshotClient());
    ~NativeAutoPasteController();
    NativeAutoPasteController(const NativeAutoPasteController&) = delete;
    NativeAutoPasteController& operator=(const NativeAutoPasteController&) = delete;

    // Copies `text` (already final) and pastes it when it can. `to` is the fallback destination.
    // `onCommit` runs exactly once on every path that returns, right after the text is on the
    // pasteboard (after the keystroke where one was sent), never on a path that throws. Throws
    // PasteError, or CancellationError when the task is cancelled or `isCurrentSession` answers
    // false before the text is written; once written, the call completes. After a paste that was
    // to give the user's clipboard back and could not (no snapshot, or the clipboard changed
    // after the write, as when a clipboard manager takes it over with our text),
    // `onClipboardNotRestored` runs before the call returns.
    Task<Outcome> deliver(std::string text, std::optional<RunningApplication> to, bool autoPaste,
                          bool keepClipboardCopy, std::function<bool()> isCurrentSession,
                          std::function<void()> onCommit, std::function<void()> onClipboardNotRestored = {});

    // The application a paste would go to now, or none: the frontmost one (remembered as well),
    // else the remembered one, else the fallback; each only while running and usable. None while
    // the workspace says the focus is on a window it cannot see.
    std::optional<RunningApplication>
    currentExternalApp(const std::optional<RunningApplication>& fallingBackTo);
    // Remembers an application as the destination unless it is this process, ended or unusable.
    void observeExternalApplication(const std::optional<RunningApplication>& application);

    const std::optional<RunningApplication>& latestExternalApplication() const noexcept { return latest_; }
    // Called when the remembered destination changes, with none when it ended and none replaced it.
    void setOnDestinationApplicationChanged(DestinationHandler handler) {
        onDestinationChanged_ = std::move(handler);
    }

    // The selection a snapshot was taken of.
    enum class Saved { clipboard, primarySelection };
    // Called when the clipboard, or the primary selection where the paste keys read it, was to be
    // saved before a paste and no snapshot came (the worker failed, ended or timed out): what the
    // user had there will not be put back this time.
    void setOnSnapshotUnavailable(std::function<void(Saved)> handler) {
        onSnapshotUnavailable_ = std::move(handler);
    }

    // Anything but the system's accessibility-authorisation prompt.
    static bool isUsableDestination(const RunningApplication& application);

    // The primary selection, written and restored where the paste keys read it, and its name for
    // the clipboard worker. Without it, Shift+Insert is never sent: an xterm gets the transcript
    // on the clipboard only, an unseen destination Control+V. Must outlive the controller.
    void setPrimarySelection(PasteboardWriter& primary, std::string name) {
        primary_ = &primary;
        primaryName_ = std::move(name);
    }

    // How a paste reaches a destination.
    struct PasteRoute {
        PasteKeystroke::Keys keys = PasteKeystroke::Keys::controlV;
        bool primary = false;  // the primary selection holds the transcript too
        bool copyOnly = false; // no keys are known to paste there: the transcript is only copied
        bool clipboardRead = true; // the keys may paste the clipboard (else only the primary selection)
        bool vimMode = false;  // the keys paste only where gvim's mode takes them as a paste
    };
    PasteRoute routeFor(const RunningApplication& destination) const;
    PasteRoute routeForUnseenFocus() const;

  private:
    struct RestoreWait;
    // What the primary selection held before the transcript, to be given back, and its change
    // count after the transcript was written there.
    struct PrimaryRestore {
        std::optional<ClipboardSnapshot> snapshot;
        std::uint64_t countAfterWrite = 0;
        bool clipboardReadToo = false; // the destination may paste either selection
    };
    Task<bool> focus(RunningApplication destination);
    // Whether gvim's Vim server says Shift+Insert pastes there now; false without an answer.
    Task<bool> vimPastes(RunningApplication destination);
    Task<Outcome> pasteIntoUnseenFocus(std::string text, std::optional<ClipboardSnapshot> held,
                                       std::optional<ClipboardSnapshot> primaryHeld, bool keepClipboardCopy,
                                       std::function<bool()> isCurrentSession, std::function<void()> onCommit,
                                       std::function<void()> onClipboardNotRestored);
    // Sets `wait` served at `reader`'s next read of our text from `pasteboard`.
    void noticeReadBy(const std::shared_ptr<RestoreWait>& wait, PasteboardWriter::Reader reader,
                      PasteboardWriter& pasteboard);
    // Sets `wait` served at `reader`'s next question about what `pasteboard` holds.
    void noticeAskedBy(const std::shared_ptr<RestoreWait>& wait, PasteboardWriter::Reader reader,
                       PasteboardWriter& pasteboard);
    void stopNoticingQuestions();
    // The keystroke, the commit, then `reader`'s read from the pasteboards the keys paste, awaited
    // up to the bound: pasteNotRead without it, else the restore (where a snapshot is to be given
    // back) once served and the minimum passed. `primary` is set where the primary selection
    // holds the transcript.
    Task<Outcome> postAndRestore(PasteKeystroke& keystroke, std::string text,
                                 std::optional<ClipboardSnapshot> snapshot, PasteboardWriter::Reader reader,
                                 std::uint64_t countAfterWrite, std::optional<PrimaryRestore> primary,
                                 bool keepClipboardCopy, std::function<void()> onCommit,
                                 std::function<void()> onClipboardNotRestored);
    // Writes the transcript to the primary selection too; false when it could not be taken.
    bool writePrimary(const std::string& text);
    void stopNoticingReads();
    // Until the reader set on the pasteboard was served and `minimum` seconds passed, or `bound`
    // seconds passed (only the bound where the wait says a read may not end it); not cancellable
    // (a cancellation drops only the minimum). True when served.
    Task<bool> awaitServed(std::shared_ptr<RestoreWait> wait, double minimum, double bound);
    bool isFrontmost(const RunningApplication& application);
    // What `pasteboard` (called `name` for the clipboard worker) holds, read while it did not
    // change, with the count it had then; none when every read failed or was changed under.
    Task<std::pair<std::optional<ClipboardSnapshot>, std::uint64_t>> settledSnapshot(PasteboardWriter& pasteboard,
                                                                                     std::string name);
    // Whether `pasteboard` (called `name` for the clipboard worker) changed since the count
    // `since` only to owners that offer exactly `text`: keepers that serve each copy again, so that
    // it outlives its program. Not cancellable.
    Task<bool> changedOnlyToCopiesOf(PasteboardWriter& pasteboard, std::string name, std::uint64_t since,
                                     std::string text);
    // Puts `snapshot` back on `pasteboard` unless another program's copy came after `text` was
    // written there (count `ifUnchangedSince`); a keeper's copy of `text` is not the user's, and
    // the snapshot goes back over it. Not cancellable. True when put back.
    Task<bool> restore(PasteboardWriter& pasteboard, std::string name, ClipboardSnapshot snapshot,
                       std::uint64_t ifUnchangedSince, std::string text);
    static void putBack(PasteboardWriter& pasteboard, const ClipboardSnapshot& snapshot);
    void write(const std::string& text, const std::optional<ClipboardSnapshot>& held);
    void remember(const RunningApplication& application);
    void applicationTerminated(const RunningApplication& application);

    PasteboardWriter& pasteboard_;
    std::string pasteboardName_;
    PasteboardWriter* primary_ = nullptr;
    std::string primaryName_;
    Workspace& workspace_;
    TimerService& timers_;
    Timing timing_;
    NativeClipboardSnapshotClient snapshotClient_;
    std::optional<RunningApplication> latest_;
    DestinationHandler onDestinationChanged_;
    std::function<void(Saved)> onSnapshotUnavailable_;
};

} // namespace vell
