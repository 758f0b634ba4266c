#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

class NativeParityController;

// The application's two ends of life: at launch the stray login item, the single-instance lock
// and the former-name warning; at quit the controller's worker clean-up, waited for at most
// `terminationGraceSeconds`. Main thread only.
class VellApplicationDelegate {
  public:
    enum class TerminateReply { cancel, now, later };

    // What a later copy asks of the one that runs: come forward (a plain start), or, from the
    // desktop's own keyboard settings where no portal binds shortcuts for us, start or stop a
    // dictation, or cancel it.
    enum class InstanceRequest { activate, toggleDictation, cancelDictation };
    static constexpr const char* toggleDictationArgument = "--toggle-dictation";
    static constexpr const char* cancelDictationArgument = "--cancel-dictation";

    // What the quit decision reads from the controller.
    struct TerminationFacts {
        bool hasController = false;
        bool installationRequested = false;
        bool installDeferred = false;
        bool busyForUpdate = false;
        bool terminationPrepared = false;
    };

    static constexpr const char* applicationIdentifier = "com.vell.app";
    static constexpr const char* lockFileName = "com.vell.app.instance.lock";
    // Beside the lock: the copy that holds the lock listens here for later copies.
    static constexpr const char* activationSocketName = "com.vell.app.instance.socket";
    static constexpr double terminationGraceSeconds = 1.5;
    // A dictation command whose copy comes to act this long after it started has waited somewhere
    // (a process stalled on a loaded machine) while the user went on or pressed again: a dictation
    // started or stopped now would surprise them. A cold start from a slow disk under load reaches
    // the lock in seconds (4.2 s for the sanitizer build on a loaded two-core machine); 20 s stays
    // well above that, so that no press the user still waits on is dropped.
    static constexpr double staleRequestSeconds = 20;

    VellApplicationDelegate(Executor& executor, TimerService& timers);
    ~VellApplicationDelegate();
    VellApplicationDelegate(const VellApplicationDelegate&) = delete;
    VellApplicationDelegate& operator=(const VellApplicationDelegate&) = delete;

    // Set by the main window each time it is mapped.
    std::weak_ptr<NativeParityController> controller;
    bool terminationInProgress = false;
    int instanceLockDescriptor = -1;
    // Tells the application to go on with a quit answered `later`.
    std::function<void()> replyToApplicationShouldTerminate;

    // The reply for facts alone; `later` means: start the clean-up and answer when it ends.
    static TerminateReply decide(const TerminationFacts& facts);
    static TerminationFacts facts(const NativeParityController* controller);

    // Asks the controller; on `later` its clean-up has begun and the answer follows once.
    TerminateReply applicationShouldTerminate();
    // Answers once, when `cleanup` ends or after the grace period, whichever comes first.
    void answerWhenDone(Task<void> cleanup);
    // An installed update's relaunch: runs the quit's clean-up as a quit does, then `relaunch`,
    // which replaces the process. When `relaunch` throws, the application quits instead: the new
    // copy is installed and starts next time, and this one has already shut its workers down.
    void relaunchAfterQuit(std::function<void()> relaunch);

    // The folder of the lock: $XDG_RUNTIME_DIR when it is an absolute folder we own, else a 0700
    // folder of our own under the temporary folder; none when neither can be had.
    static std::optional<std::filesystem::path> lockFolder();
    // True when this process holds the lock, or when the lock file cannot be opened at all.
    bool acquireSingleInstanceLock(const std::optional<std::filesystem::path>& folder = lockFolder());

    // Brings the first other process's window with our class to the front over EWMH. False when
    // no display or no such window. A hidden window is in no window list, so a later copy asks
    // the running one with requestActivation() first.
    static bool activateExistingVell(const std::string& windowClass = applicationIdentifier);

    // The request the command line makes, taking its argument out of `argv` (the toolkit would
    // refuse an option it does not know). A plain start is `activate`.
    static InstanceRequest requestFromArguments(int& argc, char** argv);
    // The word a later copy sends for `request` ("toggle-dictation"; empty for `activate`).
    static std::string requestWord(InstanceRequest request);

    // Seconds since this process started; none when that cannot be read.
    static std::optional<double> processAge();

    // Once the lock is held: listens on the activation socket in the lock's folder (mode 0600) and
    // runs `handle` on the main loop for each request of a later copy of the same user; a
    // connection from another user is closed unread. False when the socket cannot be made; later
    // copies then fall back to activateExistingVell().
    bool listenForRequests(std::function<void(InstanceRequest)> handle);
    // listenForRequests() that shows the window for every request.
    bool listenForActivation(std::function<void()> show);
    // A later copy's request to the copy that holds the lock in `folder`, over its activation
    // socket. False when none listens there or the request could not be written.
    static bool sendRequest(InstanceRequest request,
                            const std::optional<std::filesystem::path>& folder = lockFolder());
    static bool requestActivation(const std::optional<std::filesystem::path>& folder = lockFolder());

  private:
    // Runs `then` once, when `cleanup` ends or after the grace period, whichever comes first.
    void whenCleanedUp(Task<void> cleanup, std::function<void()> then);

    void stopListeningForActivation();

    // The connections of later copies being read, oldest first.
    struct RequestReader;
    // Watches the activation socket for connections; takes a turn's worth of them, each into a
    // reader: false when it ran out of descriptors and paused the watch.
    void watchActivationSocket();
    bool acceptRequests();
    void admitReader(int descriptor, pid_t client);
    void dropReader(RequestReader* reader);
    void handleRequest(InstanceRequest request);

    Executor& executor_;
    TimerService& timers_;
    // The folder of the lock this process holds, and the activation socket's descriptor and
    // main-loop source while it listens.
    std::optional<std::filesystem::path> heldLockFolder_;
    int activationSocket_ = -1;
    unsigned activationSource_ = 0;
    std::function<void(InstanceRequest)> onRequest_;
    std::vector<std::unique_ptr<RequestReader>> readers_;
    std::optional<TimerService::TimerId> graceTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vell
