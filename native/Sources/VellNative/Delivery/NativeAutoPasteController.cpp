#include "Delivery/NativeAutoPasteController.hpp"

#include "Base/Async/Continuation.hpp"
#include "Base/Async/Sleep.hpp"
#include "Base/CancellationError.hpp"
#include "DesktopSession/DesktopSession.hpp"
#include "Recording/NativePermissionCoordinator.hpp"
#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"
#include "Workspace/TerminalPasteKeys.hpp"
#include "Workspace/VimServerMode.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stop_token>
#include <string_view>
#include <tuple>
#include <utility>

namespace vell {

namespace {

std::string lowercased(const std::optional<std::string>& text) {
    std::string result = text.value_or("");
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return result;
}

bool isThisProcess(const RunningApplication& application) {
    return application.processIdentifier() == ::getpid();
}

// With `co_await checkCancellation()` just before it, the check made before every write: inline,
// so that nothing runs between the check and the write.
void requireCurrentSession(const std::function<bool()>& isCurrentSession) {
    if (isCurrentSession && !isCurrentSession()) throw CancellationError();
}

// Not cancellable: the restore that follows a sent paste always runs.
Task<void> awaitDone(Continuation<void> done) {
    co_await done;
}

} // namespace

// The wait for the reader's request of our text. Touched on the main executor only; timers, the
// caller's cancellation and the pasteboard's notice post there.
struct NativeAutoPasteController::RestoreWait {
    explicit RestoreWait(Executor& executor) : executor(executor) {}
    Executor& executor;
    bool served = false;
    bool minimumPassed = false;
    bool boundPassed = false;
    bool servedEnds = true; // else only the bound ends the wait
    Continuation<void> done;

    void check() {
        if (boundPassed || (served && minimumPassed && servedEnds)) done.resume();
    }
};

std::string NativeAutoPasteController::PasteError::description(PasteErrorCase c) {
    switch (c) {
    case PasteErrorCase::clipboardUnavailable:
        return "Quendle could not copy that transcript to the clipboard.";
    case PasteErrorCase::eventUnavailable:
        return "Quendle could not send the paste command. Your words are still on the clipboard.";
    }
    return {};
}

NativeAutoPasteController::NativeAutoPasteController(PasteboardWriter& pasteboard, std::string pasteboardName,
                                                     Workspace& workspace, TimerService& timers,
                                                     Timing timing,
                                                     NativeClipboardSnapshotClient snapshotClient)
    : pasteboard_(pasteboard), pasteboardName_(std::move(pasteboardName)), workspace_(workspace),
      timers_(timers), timing_(timing), snapshotClient_(std::move(snapshotClient)) {
    observeExternalApplication(workspace_.frontmostApplication());
    workspace_.setOnApplicationActivated(
        [this](const RunningApplication& application) { observeExternalApplication(application); });
    workspace_.setOnApplicationTerminated(
        [this](const RunningApplication& application) { applicationTerminated(application); });
    // A desktop that asks the user before we may type asks now, not at the first paste.
    PasteKeystroke::prepare();
}

NativeAutoPasteController::~NativeAutoPasteController() {
    workspace_.setOnApplicationActivated(nullptr);
    workspace_.setOnApplicationTerminated(nullptr);
    if (latest_) workspace_.unwatchTermination(*latest_);
}

bool NativeAutoPasteController::isUsableDestination(const RunningApplication& application) {
    return lowercased(application.bundleIdentifier()) != "com.apple.universalaccessauthwarn" &&
           lowercased(application.localizedName()).find("universalaccessauthwarn") == std::string::npos;
}

void NativeAutoPasteController::observeExternalApplication(
    const std::optional<RunningApplication>& application) {
    if (!application) return;
    if (isThisProcess(*application) || application->isTerminated() || !isUsableDestination(*application))
        return;
    remember(*application);
}

void NativeAutoPasteController::remember(const RunningApplication& application) {
    const bool changed = !latest_ || !latest_->isSame(application);
    if (latest_) workspace_.unwatchTermination(*latest_);
    latest_ = application;
    workspace_.watchTermination(application);
    if (changed && onDestinationChanged_) {
        const auto handler = onDestinationChanged_;
        handler(application);
    }
}

std::optional<RunningApplication>
NativeAutoPasteController::currentExternalApp(const std::optional<RunningApplication>& fallingBackTo) {
    if (auto front = workspace_.frontmostApplication();
        front && !isThisProcess(*front) && !front->isTerminated() && isUsableDestination(*front)) {
        observeExternalApplication(front);
        return front;
    }
    // A window we cannot name has the focus: an older one is not where the user is.
    if (workspace_.focusUnseen()) return std::nullopt;
    if (latest_ && !latest_->isTerminated() && isUsableDestination(*latest_)) return latest_;
    if (fallingBackTo && !fallingBackTo->isTerminated() && isUsableDestination(*fallingBackTo))
        return fallingBackTo;
    return std::nullopt;
}

void NativeAutoPasteController::applicationTerminated(const RunningApplication& application) {
    if (!latest_ || !latest_->isSame(application)) return;
    workspace_.unwatchTermination(*latest_);
    latest_.reset();
    // A frontmost application found here has been remembered and announced already.
    if (!currentExternalApp(std::nullopt) && onDestinationChanged_) {
        const auto handler = onDestinationChanged_;
        handler(std::nullopt);
    }
}

bool NativeAutoPasteController::isFrontmost(const RunningApplication& application) {
    const auto front = workspace_.frontmostApplication();
    return front && front->isSame(application);
}

Task<bool> NativeAutoPasteController::focus(RunningApplication destination) {
    if (destination.isTerminated()) co_return false;
    if (!isFrontmost(destination)) {
        if (!workspace_.activate(destination)) co_return false;
        bool front = false;
        for (int poll = 0; poll < timing_.focusPolls && !front; ++poll) {
            co_await sleep(timers_, timing_.focusPollInterval);
            front = isFrontmost(destination);
        }
        if (!front) co_return false;
    }
    // A destination that takes the focus back from us at once is not one to paste into.
    co_await sleep(timers_, timing_.focusSettle);
    co_return isFrontmost(destination);
}

NativeAutoPasteController::PasteRoute
NativeAutoPasteController::routeFor(const RunningApplication& destination) const {
    switch (TerminalPasteKeys::of(destination)) {
    case TerminalPasteKeys::Kind::notTerminal:
        return {};
    case TerminalPasteKeys::Kind::controlShiftV:
        return {PasteKeystroke::Keys::controlShiftV, false, false};
    case TerminalPasteKeys::Kind::shiftInsert:
        // Without a primary selection to hold the transcript no key pastes it there.
        if (primary_ == nullptr) return {PasteKeystroke::Keys::controlV, false, true};
        return {PasteKeystroke::Keys::shiftInsert, true, false, false};
    case TerminalPasteKeys::Kind::unknownTerminal:
        return {PasteKeystroke::Keys::controlV, false, true};
    case TerminalPasteKeys::Kind::yankShiftInsert:
        // Emacs yanks the clipboard; with select-enable-primary set, the primary selection.
        return {PasteKeystroke::Keys::shiftInsert, primary_ != nullptr, false};
    case TerminalPasteKeys::Kind::vimShiftInsert:
        // gvim puts the "* register, the primary selection.
        if (primary_ == nullptr) return {PasteKeystroke::Keys::controlV, false, true};
        return {PasteKeystroke::Keys::shiftInsert, true, false, false, true};
    }
    return {};
}

Task<bool> NativeAutoPasteController::vimPastes(RunningApplication destination) {
    const std::unique_ptr<VimServerMode> question = VimServerMode::ask(destination.window());
    if (!question) co_return false;
    for (double waited = 0; waited < timing_.vimModeBound && !question->answer() && !question->failed();
         waited += timing_.vimModePollInterval)
        co_await sleep(timers_, timing_.vimModePollInterval);
    const std::optional<VimServerMode::State> state = question->answer();
    co_return state && VimServerMode::pastes(*state);
}

NativeAutoPasteController::PasteRoute NativeAutoPasteController::routeForUnseenFocus() const {
    if (primary_ == nullptr) return {};
    return {PasteKeystroke::Keys::shiftInsert, true, false};
}

void NativeAutoPasteController::putBack(PasteboardWriter& pasteboard, const ClipboardSnapshot& snapshot) {
    std::vector<PasteboardWriter::Item> items;
    items.reserve(snapshot.items.size());
    for (const auto& item : snapshot.items)
        items.emplace_back(item.values.begin(), item.values.end());
    pasteboard.writeItems(items);
}

void NativeAutoPasteController::write(const std::string& text, const std::optional<ClipboardSnapshot>& held) {
    if (pasteboard_.writeText(text)) return;
    // Whatever the failed write took away, the user's clipboard comes back.
    if (held && held->isWithinBudget()) putBack(pasteboard_, *held);
    throw PasteError(PasteErrorCase::clipboardUnavailable);
}

bool NativeAutoPasteController::writePrimary(const std::string& text) {
    return primary_ != nullptr && primary_->writeText(text);
}

namespace {

// Types a keeper serves text under; the legacy X11 ones may hold it in another encoding.
bool isTextType(const std::string& type, bool& legacy) {
    legacy = type == "STRING" || type == "TEXT" || type == "COMPOUND_TEXT";
    return legacy || type == "UTF8_STRING" || lowercased(type).starts_with("text/plain");
}

// The clipboard holds one item of text types only, and what it holds as UTF-8 is `text`.
bool offersExactly(const ClipboardSnapshot& snapshot, const std::string& text) {
    if (snapshot.items.size() != 1 || snapshot.items.front().values.empty()) return false;
    bool same = false;
    for (const auto& [type, bytes] : snapshot.items.front().values) {
        bool legacy = false;
        if (!isTextType(type, legacy)) return false;
        const bool equal = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == text;
        if (!equal && !legacy) return false;
        same = same || equal;
    }
    return same;
}

} // namespace

Task<bool> NativeAutoPasteController::changedOnlyToCopiesOf(PasteboardWriter& pasteboard, std::string name,
                                                            std::uint64_t since, std::string text) {
    // A keeper may serve its copy more than once; a few looks, each after the count moved.
    std::uint64_t seen = since;
    for (int look = 0;; ++look) {
        const std::uint64_t count = pasteboard.changeCount();
        if (count == seen) co_return true;
        if (look == 3) co_return false;
        seen = count;
        std::optional<ClipboardSnapshot> now;
        try {
            now = co_await snapshotClient_.snapshot(name);
        } catch (const CancellationError&) {
            co_return false;
        }
        if (!now || !offersExactly(*now, text)) co_return false;
    }
}

Task<std::pair<std::optional<ClipboardSnapshot>, std::uint64_t>>
NativeAutoPasteController::settledSnapshot(PasteboardWriter& pasteboard, std::string name) {
    // A clipboard manager takes the clipboard again, with its copy, right after every change: where
    // it does so while the snapshot is read, that read says nothing, yet the clipboard still holds
    // what the user copied. So a read the clipboard changed under is taken again, twice at most; a
    // clipboard that keeps changing is not saved.
    for (int attempt = 0;; ++attempt) {
        const std::uint64_t before = pasteboard.changeCount();
        Task<std::optional<ClipboardSnapshot>> reading = snapshotClient_.snapshot(name);
        std::optional<ClipboardSnapshot> taken = co_await reading;
        const std::uint64_t after = pasteboard.changeCount();
        if (after == before) co_return std::pair{std::move(taken), after};
        if (attempt == 2) co_return std::pair{std::optional<ClipboardSnapshot>{}, after};
    }
}

Task<bool> NativeAutoPasteController::restore(PasteboardWriter& pasteboard, std::string name,
                                              ClipboardSnapshot snapshot, std::uint64_t ifUnchangedSince,
                                              std::string text) {
    if (!snapshot.isWithinBudget()) co_return false;
    // Another program's copy (or selection) always wins; a keeper's copy of our text does not.
    Task<bool> checking = changedOnlyToCopiesOf(pasteboard, std::move(name), ifUnchangedSince, std::move(text));
    if (!co_await checking) co_return false;
    putBack(pasteboard, snapshot);
    co_return true;
}

Task<NativeAutoPasteController::Outcome>
NativeAutoPasteController::deliver(std::string text, std::optional<RunningApplication> to, bool autoPaste,
                                   bool keepClipboardCopy, std::function<bool()> isCurrentSession,
                                   std::function<void()> onCommit,
                                   std::function<void()> onClipboardNotRestored) {
    co_await checkCancellation();
    requireCurrentSession(isCurrentSession);

    std::optional<RunningApplication> candidate;
    bool unseenCandidate = false;
    if (autoPaste && NativePermissionCoordinator::isAccessibilityTrusted()) {
        candidate = currentExternalApp(to);
        unseenCandidate = !candidate && workspace_.focusOnUnseenApplication();
    }
    // A terminal the transcript is only copied to keeps it on the clipboard: nothing to save.
    const PasteRoute candidateRoute = candidate         ? routeFor(*candidate)
                                      : unseenCandidate ? routeForUnseenFocus()
                                                        : PasteRoute{};

    std::uint64_t countAtSnapshot = pasteboard_.changeCount();
    std::uint64_t primaryCountAtSnapshot = primary_ != nullptr ? primary_->changeCount() : 0;
    // `held` is what the clipboard held before this call, put back if a write fails; `snapshot` is
    // what will be restored after a paste. `primaryHeld` is the primary selection's, where the
    // paste keys read it.
    std::optional<ClipboardSnapshot> held;
    std::optional<ClipboardSnapshot> primaryHeld;
    if (autoPaste && !keepClipboardCopy && (candidate || unseenCandidate) && !candidateRoute.copyOnly) {
        Task<std::pair<std::optional<ClipboardSnapshot>, std::uint64_t>> taking =
            settledSnapshot(pasteboard_, pasteboardName_);
        std::tie(held, countAtSnapshot) = co_await taking;
        if (!held && onSnapshotUnavailable_) onSnapshotUnavailable_(Saved::clipboard);
        if (candidateRoute.primary && primary_ != nullptr) {
            Task<std::pair<std::optional<ClipboardSnapshot>, std::uint64_t>> selecting =
                settledSnapshot(*primary_, primaryName_);
            std::tie(primaryHeld, primaryCountAtSnapshot) = co_await selecting;
            if (!primaryHeld && onSnapshotUnavailable_) onSnapshotUnavailable_(Saved::primarySelection);
        }
    }
    co_await checkCancellation();
    requireCurrentSession(isCurrentSession);
    // Someone copied meanwhile: the snapshot no longer describes the clipboard.
    if (pasteboard_.changeCount() != countAtSnapshot) held.reset();
    if (primary_ != nullptr && primary_->changeCount() != primaryCountAtSnapshot) primaryHeld.reset();
    std::optional<ClipboardSnapshot> snapshot = held;

    if (!autoPaste) {
        co_await checkCancellation();
        requireCurrentSession(isCurrentSession);
        write(text, held);
        onCommit();
        co_return Outcome::disabled;
    }

    const bool trusted = NativePermissionCoordinator::isAccessibilityTrusted();
    const std::optional<RunningApplication> destination = trusted ? currentExternalApp(to) : std::nullopt;
    if (trusted && !destination && workspace_.focusOnUnseenApplication()) {
        Task<Outcome> pasting = pasteIntoUnseenFocus(std::move(text), std::move(held), std::move(primaryHeld),
                                                     keepClipboardCopy, std::move(isCurrentSession),
                                                     std::move(onCommit), std::move(onClipboardNotRestored));
        const Outcome outcome = co_await pasting;
        co_return outcome;
    }
    if (!trusted || !destination) {
        co_await checkCancellation();
        requireCurrentSession(isCurrentSession);
        write(text, held);
        onCommit();
        co_return trusted ? Outcome::noDestination : Outcome::accessibilityUnavailable;
    }

    PasteRoute route = routeFor(*destination);
    // Read-only, and just before the keys: gvim in a mode where Shift+Insert would edit, or that
    // does not answer (a dialog), gets none.
    if (route.vimMode && !route.copyOnly) {
        Task<bool> asking = vimPastes(*destination);
        route.copyOnly = !co_await asking;
    }
    if (route.copyOnly) {
        co_await checkCancellation();
        requireCurrentSession(isCurrentSession);
        write(text, held);
        onCommit();
        co_return Outcome::noDestination;
    }

    const bool focused = co_await focus(*destination);
    if (!focused) {
        snapshot.reset();
        co_await checkCancellation();
        requireCurrentSession(isCurrentSession);
        write(text, held);
        onCommit();
        co_return Outcome::focusChanged;
    }

    const std::unique_ptr<PasteKeystroke> keystroke = PasteKeystroke::create(route.keys);
    // Only the destination's questions and reads: a clipboard manager that copies our text first
    // must not bring the user's clipboard back before the paste has fetched it.
    const PasteboardWriter::Reader reader{destination->window(), destination->processIdentifier()};
    Executor& executor = co_await currentExecutor();
    // The destination's first question about the new content, heard from before the write: a
    // toolkit asks as soon as the owner changes. Only on the selection the keys paste, and only
    // where the question can be told from a clipboard watcher's read of the change: else the
    // keys would reach the destination while it still asks.
    const auto ready = std::make_shared<RestoreWait>(executor);
    PasteboardWriter& pasted = route.primary && !route.clipboardRead ? *primary_ : pasteboard_;
    if (keystroke && pasted.tellsReadersApart()) noticeAskedBy(ready, reader, pasted);
    co_await checkCancellation();
    requireCurrentSession(isCurrentSession);
    try {
        write(text, held);
    } catch (...) {
        stopNoticingQuestions();
        throw;
    }
    // The desktop's keyboard session was refused or ended meanwhile: the text is on the clipboard,
    // as without the permission.
    if (!keystroke && !NativePermissionCoordinator::isAccessibilityTrusted()) {
        onCommit();
        co_return Outcome::accessibilityUnavailable;
    }
    if (!keystroke) throw PasteError(PasteErrorCase::eventUnavailable);
    const std::uint64_t countAfterWrite = pasteboard_.changeCountAtWrite();
    std::optional<PrimaryRestore> primary;
    if (route.primary) {
        // Shift+Insert would paste whatever the selection holds: without ours there, only copied.
        if (!writePrimary(text)) {
            stopNoticingQuestions();
            onCommit();
            co_return Outcome::noDestination;
        }
        primary = PrimaryRestore{std::move(primaryHeld), primary_->changeCountAtWrite(), route.clipboardRead};
    }
    // A destination that never asks (xterm, or one that asked before this) gets the keys at the
    // bound. Not cancellable: the text is written.
    Task<bool> readying = awaitServed(ready, 0, timing_.readyBound);
    co_await readying;
    stopNoticingQuestions();
    // A keeper that serves each copy again takes the clipboard with our text once its store is done
    // with it: a paste that reads the keeper's copy is never seen. So the keys wait for the readers
    // from before them, and where the keeper took the clipboard, it is ours again, once (a keeper
    // does not keep the same text twice in a row), with the wait for the destination's question.
    std::uint64_t countBeforeKeys = countAfterWrite;
    if (!route.primary && !pasteboard_.tellsReadersApart()) {
        for (double waited = 0; waited < timing_.readersBound && pasteboard_.readersAtWork();
             waited += timing_.readersPollInterval) {
            // Not cancellable, as the wait above: the text is written.
            Task<bool> polling =
                awaitServed(std::make_shared<RestoreWait>(executor), 0, timing_.readersPollInterval);
            co_await polling;
        }
        if (pasteboard_.changeCount() != countAfterWrite) {
            Task<bool> checking = changedOnlyToCopiesOf(pasteboard_, pasteboardName_, countAfterWrite, text);
            if (co_await checking && pasteboard_.writeText(text)) {
                countBeforeKeys = pasteboard_.changeCountAtWrite();
                Task<bool> settling = awaitServed(std::make_shared<RestoreWait>(executor), 0, timing_.readyBound);
                co_await settling;
            }
        }
    }

    Task<Outcome> pasting =
        postAndRestore(*keystroke, std::move(text), std::move(snapshot), reader, countBeforeKeys, std::move(primary),
                       keepClipboardCopy, std::move(onCommit), std::move(onClipboardNotRestored));
    const Outcome outcome = co_await pasting;
    co_return outcome;
}

void NativeAutoPasteController::noticeReadBy(const std::shared_ptr<RestoreWait>& wait,
                                             PasteboardWriter::Reader reader, PasteboardWriter& pasteboard) {
    pasteboard.setOnTextServed(
        [wait] {
            wait->served = true;
            wait->check();
        },
        reader);
}

void NativeAutoPasteController::noticeAskedBy(const std::shared_ptr<RestoreWait>& wait,
                                              PasteboardWriter::Reader reader, PasteboardWriter& pasteboard) {
    pasteboard.setOnAsked(
        [wait] {
            wait->served = true;
            wait->check();
        },
        reader);
}

void NativeAutoPasteController::stopNoticingQuestions() {
    pasteboard_.setOnAsked(nullptr, {});
    if (primary_ != nullptr) primary_->setOnAsked(nullptr, {});
}

void NativeAutoPasteController::stopNoticingReads() {
    pasteboard_.setOnTextServed(nullptr, {});
    if (primary_ != nullptr) primary_->setOnTextServed(nullptr, {});
}

Task<NativeAutoPasteController::Outcome> NativeAutoPasteController::postAndRestore(
    PasteKeystroke& keystroke, std::string text, std::optional<ClipboardSnapshot> snapshot,
    PasteboardWriter::Reader reader, std::uint64_t countAfterWrite, std::optional<PrimaryRestore> primary, bool keepClipboardCopy,
    std::function<void()> onCommit, std::function<void()> onClipboardNotRestored) {
    Executor& executor = co_await currentExecutor();
    const auto wait = std::make_shared<RestoreWait>(executor);
    const bool primarySaved = primary && primary->snapshot;
    const bool restoring = snapshot || primarySaved;
    // The xterm family reads only the primary selection; an unseen destination either.
    const bool clipboardRead = !primary || primary->clipboardReadToo;
    if (clipboardRead) noticeReadBy(wait, reader, pasteboard_);
    if (primary) noticeReadBy(wait, reader, *primary_);
    // A read by anyone (where readers are not told apart) says the text was pasted, but is not
    // enough to give the clipboard back early: a clipboard manager's copy may have come first.
    wait->servedEnds = !restoring || ((!clipboardRead || pasteboard_.tellsReadersApart()) &&
                                      (!primary || primary_->tellsReadersApart()));
    if (!keystroke.post()) {
        stopNoticingReads();
        if (!NativePermissionCoordinator::isAccessibilityTrusted()) {
            onCommit();
            co_return Outcome::accessibilityUnavailable;
        }
        throw PasteError(PasteErrorCase::eventUnavailable);
    }
    onCommit();

    Task<bool> waiting = awaitServed(wait, restoring ? timing_.restoreDelay : 0, timing_.restoreBound);
    const bool read = co_await waiting;
    stopNoticingReads();
    // Never read (keys the destination ignored, a dialog in the way, a paste lost in a race): the
    // transcript stays where the user can paste it, and nothing is put back over it.
    if (!read) co_return Outcome::pasteNotRead;
    // The paste replaced the user's clipboard and nothing can bring it back.
    if (!snapshot && !keepClipboardCopy && onClipboardNotRestored) onClipboardNotRestored();
    // A reader that sees the clipboard change while it still reads drops the paste and pastes what
    // came instead (GTK does): nothing is put back before it has all of the text, for a while.
    if (restoring) {
        for (double waited = 0; waited < timing_.restoreBound &&
                                (pasteboard_.pasteStillRead() || (primary_ != nullptr && primary_->pasteStillRead()));
             waited += timing_.readersPollInterval) {
            Task<bool> polling =
                awaitServed(std::make_shared<RestoreWait>(executor), 0, timing_.readersPollInterval);
            co_await polling;
        }
    }
    if (snapshot) {
        Task<bool> restoring = restore(pasteboard_, pasteboardName_, std::move(*snapshot), countAfterWrite, text);
        if (!co_await restoring && onClipboardNotRestored) onClipboardNotRestored();
    }
    if (primarySaved) {
        Task<bool> restoring =
            restore(*primary_, primaryName_, std::move(*primary->snapshot), primary->countAfterWrite, text);
        co_await restoring;
    }
    co_return Outcome::pasteCommandSent;
}

Task<bool> NativeAutoPasteController::awaitServed(std::shared_ptr<RestoreWait> wait, double minimumSeconds,
                                                  double boundSeconds) {
    const auto onTimer = [wait](bool bound) {
        return [wait, bound] {
            wait->executor.post([wait, bound] {
                (bound ? wait->boundPassed : wait->minimumPassed) = true;
                wait->check();
            });
        };
    };
    const TimerService::TimerId minimum = timers_.schedule(minimumSeconds, onTimer(false));
    const TimerService::TimerId bound = timers_.schedule(boundSeconds, onTimer(true));
    {
        // A cancellation drops only the minimum: the reader may still be asking for the text.
        const std::stop_token token = co_await currentStopToken();
        const std::stop_callback onCancel(token, onTimer(false));
        const Task<void> waiting = awaitDone(wait->done);
        spawn(wait->executor, waiting);
        co_await waiting;
    }
    timers_.cancel(minimum);
    timers_.cancel(bound);
    co_return wait->served;
}

Task<NativeAutoPasteController::Outcome> NativeAutoPasteController::pasteIntoUnseenFocus(
    std::string text, std::optional<ClipboardSnapshot> held, std::optional<ClipboardSnapshot> primaryHeld,
    bool keepClipboardCopy, std::function<bool()> isCurrentSession, std::function<void()> onCommit,
    std::function<void()> onClipboardNotRestored) {
    std::optional<ClipboardSnapshot> snapshot = held;
    // Nothing names the application: Shift+Insert with the transcript in both selections pastes in
    // text fields (the clipboard) and in terminals (the primary selection) alike, where Control+V
    // would give a terminal a control character.
    const PasteRoute route = routeForUnseenFocus();
    const std::unique_ptr<PasteKeystroke> keystroke = PasteKeystroke::create(route.keys);
    co_await checkCancellation();
    requireCurrentSession(isCurrentSession);
    Executor& executor = co_await currentExecutor();
    // The compositor reads our text for every Wayland reader: its own clipboard keeper as well as
    // the destination's paste, which cannot be told apart. What it reads before the keystroke is
    // not the paste's.
    const PasteboardWriter::Reader compositor{0, DesktopSession::compositorProcess()};
    // Our selection becomes the Wayland clipboard only once the compositor has taken it (mutter
    // reads the text then); a keystroke before that would paste what the clipboard held before,
    // the user's own clipboard, into the destination. Its read is awaited from before the write:
    // on a loaded machine mutter can ask while the write still waits on the server, and that read
    // would be answered before anyone listened for it.
    std::shared_ptr<RestoreWait> handover;
    if (DesktopSession::current().clipboard == DesktopFacility::x11) {
        handover = std::make_shared<RestoreWait>(executor);
        noticeReadBy(handover, compositor, pasteboard_);
    }
    try {
        write(text, held);
    } catch (...) {
        stopNoticingReads();
        throw;
    }
    if (!keystroke) {
        stopNoticingReads();
        if (!NativePermissionCoordinator::isAccessibilityTrusted()) {
            onCommit();
            co_return Outcome::accessibilityUnavailable;
        }
        throw PasteError(PasteErrorCase::eventUnavailable);
    }
    const std::uint64_t countAfterWrite = pasteboard_.changeCountAtWrite();
    std::optional<PrimaryRestore> primary;
    if (route.primary) {
        if (!writePrimary(text)) {
            stopNoticingReads();
            onCommit();
            co_return Outcome::noDestination;
        }
        primary = PrimaryRestore{std::move(primaryHeld), primary_->changeCountAtWrite(), true};
    }

    if (handover) {
        // The primary selection, written just now, is taken over at the same time (mutter asks for
        // its types only); the settle below leaves room for it.
        Task<bool> handing = awaitServed(handover, 0, timing_.handoverBound);
        const bool handedOver = co_await handing;
        pasteboard_.setOnTextServed(nullptr, {});
        if (!handedOver) {
            onCommit();
            co_return Outcome::noDestination;
        }
    }
    // As for a destination already in front, the focus settles first; meanwhile other readers of
    // the same change (a clipboard history keeper) have their read, so that a read after the
    // keystroke is most likely the paste's. Not cancellable: the text is written.
    const auto settle = std::make_shared<RestoreWait>(executor);
    Task<bool> settling = awaitServed(settle, timing_.focusSettle, timing_.focusSettle);
    co_await settling;
    // The user may have turned to one of our windows meanwhile.
    if (!workspace_.focusOnUnseenApplication()) {
        onCommit();
        co_return Outcome::focusChanged;
    }

    // The bound keeps the restore within reach when the paste's read never comes or came before
    // the minimum from the keeper (which the compositor may do again at any time).
    Task<Outcome> pasting =
        postAndRestore(*keystroke, std::move(text), std::move(snapshot), compositor, countAfterWrite,
                       std::move(primary), keepClipboardCopy, std::move(onCommit),
                       std::move(onClipboardNotRestored));
    const Outcome outcome = co_await pasting;
    co_return outcome;
}

} // namespace vell
