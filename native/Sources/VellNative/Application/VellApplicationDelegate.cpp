/*
 * Decides how a quit request is answered, and keeps one running copy per user that later copies
 * can talk to. A quit or relaunch goes through whenCleanedUp(), where the controller's clean-up
 * races a grace timer and terminationInProgress lets one of them answer. The single-instance lock
 * comes first: listenForRequests() refuses without it, and the destructor gives up the socket
 * before the lock. On the running copy a connection passes from acceptRequests() to a
 * RequestReader, then parseRequest() and the handler. A later copy uses sendRequest(), or
 * activateExistingVell(), which looks for a window over X11.
 */
#include "Application/VellApplicationDelegate.hpp"

#include "Base/Clock.hpp"
#include "Base/ProcessStart.hpp"
#include "Controller/NativeParityController.hpp"
#include "Session/UpdateInstallGate.hpp"
#include "Updates/VellUpdateController.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

// Last: Xlib's macros clash with names in our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "X11Display/X11Connection.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

// Swallows the clean-up's exceptions, so that a failed clean-up still lets the quit go on.
Task<void> awaitEnd(Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

// A folder only this user can have made and written: ours, a folder, no access for others.
bool isPrivateFolder(const fs::path& folder, bool requireNoGroupAccess) {
    struct stat info {};
    // lstat() does not follow a symbolic link, so a link at this path fails the folder test below,
    // wherever it points.
    if (::lstat(folder.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
    // Mode 0700 leaves 0 under the mask 077 and passes; 0750 leaves 050 and is refused.
    return !requireNoGroupAccess || (info.st_mode & 077) == 0;
}

// Accepts exactly one CARDINAL item of format 32; a missing property, another type or a longer
// list gives none. Xlib hands format 32 items over as longs, even where a long has 64 bits, hence
// the cast to unsigned long.
std::optional<unsigned long> cardinalProperty(Display* display, Window window, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &remaining, &data) == Success &&
        data && format == 32 && count == 1)
        value = reinterpret_cast<unsigned long*>(data)[0];
    if (data) XFree(data);
    return value;
}

} // namespace

namespace {

// The words on the wire: requestWord() writes them and parseRequest() compares them exactly, so a
// changed word is no longer understood between a running copy and a later one that differ in it.
constexpr std::string_view toggleWord = "toggle-dictation";
constexpr std::string_view cancelWord = "cancel-dictation";
// A request is one short line; anything longer is not ours.
constexpr std::size_t requestLimit = 64;
// Counted from the accept and not renewed by arriving bytes, so it bounds the whole life of a
// connection.
constexpr guint requestTimeoutMilliseconds = 2000;
// A later copy sends its line as soon as it connects, so a client holding more connections than
// this is flooding the socket: its oldest, idle, connection is dropped for each new one. The whole
// stays far below the usual limit of 1024 open descriptors.
constexpr std::size_t connectionsPerClient = 2;
constexpr std::size_t connectionLimit = 64;
// Accepted in one turn of the main loop before the other sources get theirs.
constexpr int acceptsPerTurn = 16;
// Out of descriptors, the waiting connection keeps the socket readable: accepting pauses this long
// instead of polling it again at once.
constexpr guint exhaustedPauseMilliseconds = 250;

// An unknown word gives none, and its connection is then closed without a call to the handler.
std::optional<VellApplicationDelegate::InstanceRequest> parseRequest(std::string_view line) {
    using InstanceRequest = VellApplicationDelegate::InstanceRequest;
    if (line.empty()) return InstanceRequest::activate; // a copy that only connects
    if (line == toggleWord) return InstanceRequest::toggleDictation;
    if (line == cancelWord) return InstanceRequest::cancelDictation;
    return std::nullopt;
}

} // namespace

// One accepted connection, read on the main loop until its line or its end.
struct VellApplicationDelegate::RequestReader {
    // Not owned: the delegate owns its readers, and stopListeningForActivation() destroys them
    // before it goes.
    VellApplicationDelegate* delegate = nullptr;
    int descriptor = -1;
    // The peer's process id, by which admitReader() counts the connections of one client.
    pid_t client = 0;
    std::string received;
    guint watch = 0;
    guint timeout = 0;

    RequestReader() = default;
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;
    // Both sources hold a raw pointer to this reader, so they must go with it, and the watch goes
    // before the descriptor it polls is closed. An id of 0 means the source is already gone or is
    // ending by its own return value.
    ~RequestReader() {
        if (watch != 0) g_source_remove(watch);
        if (timeout != 0) g_source_remove(timeout);
        if (descriptor >= 0) ::close(descriptor);
    }

    // Reads until the socket would block, so a line that comes in pieces is gathered over several
    // calls. "toggle-dictation" and its newline are 17 bytes: the newline is found at 16 and the
    // text is cut to those 16 characters. Without a newline, reading stops once more than 64 bytes
    // are held.
    static gboolean readable(int descriptor, GIOCondition, gpointer data) {
        auto* reader = static_cast<RequestReader*>(data);
        char buffer[requestLimit];
        for (;;) {
            const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
            if (count > 0) {
                reader->received.append(buffer, static_cast<std::size_t>(count));
                const std::size_t end = reader->received.find('\n');
                if (end == std::string::npos && reader->received.size() <= requestLimit) continue;
                if (end != std::string::npos) reader->received.resize(end);
            }
            // The line, the end of the connection, an error or too much: this reader is done.
            std::optional<InstanceRequest> request;
            // A count of 0 is the peer's end of stream, so a last line without a newline still
            // counts, and no bytes at all mean `activate`. A read error yields no request,
            // whatever came before it.
            if (count >= 0 && reader->received.size() <= requestLimit)
                request = parseRequest(reader->received);
            // Taken out first, because dropReader() destroys the reader; nothing after that call
            // may touch `reader`. The handler runs last, when the connection is already closed.
            VellApplicationDelegate* delegate = reader->delegate;
            reader->watch = 0; // removed by returning G_SOURCE_REMOVE
            delegate->dropReader(reader);
            if (request) delegate->handleRequest(*request);
            return G_SOURCE_REMOVE;
        }
    }

    // A peer that never finishes its line is dropped.
    static gboolean expired(gpointer data) {
        auto* reader = static_cast<RequestReader*>(data);
        // This source ends by its return value; the cleared id keeps the destructor from removing
        // it as well.
        reader->timeout = 0;
        reader->delegate->dropReader(reader);
        return G_SOURCE_REMOVE;
    }
};

VellApplicationDelegate::VellApplicationDelegate(Executor& executor, TimerService& timers)
    : executor_(executor), timers_(timers) {}

// Clearing the flag first turns answers still queued on the executor or held by the timer into
// no-ops, since they check it before they use `this`.
VellApplicationDelegate::~VellApplicationDelegate() {
    *alive_ = false;
    if (graceTimer_) timers_.cancel(*graceTimer_);
    // Before the lock goes: a copy that takes it next makes its own socket, which must stay.
    stopListeningForActivation();
    // A flock belongs to the open file, which a forked child shares; the explicit unlock releases
    // it even if such a child still has the descriptor.
    if (instanceLockDescriptor >= 0) {
        ::flock(instanceLockDescriptor, LOCK_UN);
        ::close(instanceLockDescriptor);
    }
}

// The order of the tests matters. A requested, undeferred installation during busy work cancels
// the quit even when termination is already prepared; with the same facts but installDeferred
// true, the reply is `now` if prepared and `later` if not.
VellApplicationDelegate::TerminateReply VellApplicationDelegate::decide(const TerminationFacts& facts) {
    if (!facts.hasController) return TerminateReply::now;
    if (facts.installationRequested && !facts.installDeferred && facts.busyForUpdate)
        return TerminateReply::cancel;
    if (facts.terminationPrepared) return TerminateReply::now;
    return TerminateReply::later;
}

VellApplicationDelegate::TerminationFacts
VellApplicationDelegate::facts(const NativeParityController* controller) {
    TerminationFacts facts;
    // The defaults say there is no controller, which decide() answers with `now`.
    if (!controller) return facts;
    facts.hasController = true;
    if (const auto& updates = controller->updates) {
        facts.installationRequested = updates->installationRequested;
        // Without an install gate the installation counts as not deferred.
        facts.installDeferred = updates->installGate && updates->installGate->deferred();
    }
    facts.busyForUpdate = controller->isBusyForUpdate();
    facts.terminationPrepared = controller->terminationPrepared;
    return facts;
}

VellApplicationDelegate::TerminateReply VellApplicationDelegate::applicationShouldTerminate() {
    // Held as a shared pointer so the controller outlives this call. The reply `later` needs
    // hasController, so `current` is not null when the clean-up is started below.
    const std::shared_ptr<NativeParityController> current = controller.lock();
    const TerminateReply reply = decide(facts(current.get()));
    if (reply != TerminateReply::later) return reply;
    terminationInProgress = true;
    answerWhenDone(current->beginTerminationCleanup());
    return TerminateReply::later;
}

void VellApplicationDelegate::answerWhenDone(Task<void> cleanup) {
    // The reply function is looked up when the answer comes, so it may be set or replaced while
    // the clean-up runs.
    whenCleanedUp(std::move(cleanup), [this] {
        if (replyToApplicationShouldTerminate) replyToApplicationShouldTerminate();
    });
}

void VellApplicationDelegate::relaunchAfterQuit(std::function<void()> relaunch) {
    // Shared by both paths below. A relaunch that returns normally is taken as done and no quit
    // follows; an exception leads to the quit reply.
    auto relaunchOrQuit = [this, relaunch = std::move(relaunch)] {
        try {
            relaunch();
            return;
        } catch (const std::exception&) {
        }
        if (replyToApplicationShouldTerminate) replyToApplicationShouldTerminate();
    };
    if (const std::shared_ptr<NativeParityController> current = controller.lock()) {
        whenCleanedUp(current->beginTerminationCleanup(), std::move(relaunchOrQuit));
        return;
    }
    // Nothing to clean up; still off the updater's call, as with a controller.
    executor_.post([alive = std::weak_ptr<bool>(alive_), relaunchOrQuit = std::move(relaunchOrQuit)] {
        const auto held = alive.lock();
        if (held && *held) relaunchOrQuit();
    });
}

// With the grace of 1.5 s, a clean-up that ends after 0.4 s answers then and cancels the timer.
// One that needs 5 s is answered at 1.5 s, and its own end later does nothing.
void VellApplicationDelegate::whenCleanedUp(Task<void> cleanup, std::function<void()> then) {
    terminationInProgress = true;
    // Whichever ends first runs `then`; the other finds the flag cleared.
    auto answer = [this, alive = std::weak_ptr<bool>(alive_), then = std::move(then)] {
        const auto held = alive.lock();
        if (!held || !*held || !terminationInProgress) return;
        // Cleared before `then` runs, so `then` already sees the termination as over and may start
        // a new wait.
        terminationInProgress = false;
        if (graceTimer_) timers_.cancel(*graceTimer_);
        graceTimer_.reset();
        then();
    };
    // The lambda captures nothing and takes its values as parameters, which are kept in the
    // coroutine's frame. Captures would die with this temporary lambda while the coroutine is
    // still suspended.
    spawn(executor_, [](Task<void> cleanup, std::function<void()> answer) -> Task<void> {
        co_await awaitEnd(cleanup);
        answer();
    }(std::move(cleanup), answer));
    // The timer's callback holds the executor and not `this`, and only posts: the delegate is
    // first touched inside `answer`, after its alive check. The executor must therefore outlive a
    // pending timer.
    Executor& executor = executor_;
    if (graceTimer_) timers_.cancel(*graceTimer_);
    graceTimer_ = timers_.schedule(terminationGraceSeconds, [&executor, answer] { executor.post(answer); });
}

std::optional<fs::path> VellApplicationDelegate::lockFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const fs::path folder(runtime);
        // A relative path would depend on the working directory, and two copies started in
        // different places would lock different files.
        if (folder.is_absolute() && isPrivateFolder(folder, false)) return folder;
    }
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (error) return std::nullopt;
    const fs::path folder = temporary / ("com.vell.app-" + std::to_string(::getuid()));
    // For user 1000 and /tmp this is /tmp/com.vell.app-1000. An existing folder is the normal case
    // after the first run, so EEXIST goes on to the ownership check.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Someone else may have made it first on a shared /tmp: use it only when it is ours alone.
    if (!isPrivateFolder(folder, true)) return std::nullopt;
    return folder;
}

// True means "go on", not "locked": without a folder, a lock file or lock support this copy runs
// with instanceLockDescriptor still -1, and listenForRequests() then refuses.
bool VellApplicationDelegate::acquireSingleInstanceLock(const std::optional<fs::path>& folder) {
    if (!folder) return true;
    const fs::path path = *folder / lockFileName;
    // O_CLOEXEC keeps the lock from passing to a program started by exec, which would hold it
    // after this copy ended. O_NOFOLLOW refuses a symbolic link in the file's place.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) return true;
    int result = 0;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Read before close(), which may change errno.
        const bool heldElsewhere = errno == EWOULDBLOCK;
        ::close(descriptor);
        // Only another holder stops this copy; a file system without locks runs unlocked.
        return !heldElsewhere;
    }
    // The lock lasts as long as this descriptor stays open. The kernel drops it when the process
    // dies, so a lock file left behind blocks nobody.
    instanceLockDescriptor = descriptor;
    heldLockFolder_ = *folder;
    return true;
}

namespace {

// The activation socket's address in `folder`; none when the path is too long for one.
std::optional<sockaddr_un> activationAddress(const fs::path& folder) {
    const std::string path = (folder / VellApplicationDelegate::activationSocketName).string();
    sockaddr_un address{};
    // The terminating zero needs a byte too: with the 108 bytes Linux has here, a path of 107
    // characters fits and one of 108 does not.
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

} // namespace

void VellApplicationDelegate::dropReader(RequestReader* reader) {
    // Erasing destroys the reader, which removes its sources and closes its connection.
    std::erase_if(readers_,
                  [reader](const std::unique_ptr<RequestReader>& held) { return held.get() == reader; });
}

void VellApplicationDelegate::handleRequest(InstanceRequest request) {
    if (!onRequest_) return;
    // Called through a copy, so the function stays alive while it runs even if onRequest_ is
    // replaced or destroyed meanwhile.
    auto handler = onRequest_;
    handler(request);
}

void VellApplicationDelegate::admitReader(int descriptor, pid_t client) {
    const auto sameClient = [client](const std::unique_ptr<RequestReader>& held) {
        return held->client == client;
    };
    // Readers are appended at the end, so the first match is this client's oldest: a third
    // connection from one process closes its first. At 64 in all, the front one goes, whoever it
    // belongs to.
    if (static_cast<std::size_t>(std::count_if(readers_.begin(), readers_.end(), sameClient)) >=
        connectionsPerClient) {
        readers_.erase(std::find_if(readers_.begin(), readers_.end(), sameClient));
    }
    if (readers_.size() >= connectionLimit) readers_.erase(readers_.begin());
    auto reader = std::make_unique<RequestReader>();
    reader->delegate = this;
    reader->descriptor = descriptor;
    reader->client = client;
    // The sources keep the reader's bare address. It stays valid when the vector grows or shifts,
    // because the vector holds pointers and not the readers themselves.
    reader->watch = g_unix_fd_add(descriptor, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  RequestReader::readable, reader.get());
    reader->timeout = g_timeout_add(requestTimeoutMilliseconds, RequestReader::expired, reader.get());
    readers_.push_back(std::move(reader));
}

bool VellApplicationDelegate::acceptRequests() {
    for (int turn = 0; turn < acceptsPerTurn; ++turn) {
        // Accepted sockets do not inherit the listener's non-blocking mode on Linux, and
        // readable() relies on it: a blocking read would stall the main loop.
        const int client = ::accept4(activationSocket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            // A connection its peer gave up before the accept is skipped, but still uses one of
            // the turn's 16 tries.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The timer's id replaces the socket watch's. Returning false makes the watch's
                // callback end its own source, so activationSource_ keeps naming the one that is
                // live.
                activationSource_ = g_timeout_add(
                    exhaustedPauseMilliseconds,
                    +[](gpointer data) -> gboolean {
                        auto* self = static_cast<VellApplicationDelegate*>(data);
                        self->activationSource_ = 0;
                        self->watchActivationSocket();
                        return G_SOURCE_REMOVE;
                    },
                    this);
                return false;
            }
            return true; // nothing waiting
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        // The kernel supplies these credentials, so the peer cannot choose them; a failed query
        // counts as a stranger.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
            ::close(client);
            continue;
        }
        admitReader(client, peer.pid);
    }
    return true; // more may wait: the next turn takes them
}

// Called at the start of listening and again after each pause. activationSource_ is overwritten
// here, so no earlier source may still be live.
void VellApplicationDelegate::watchActivationSocket() {
    activationSource_ = g_unix_fd_add(
        activationSocket_, G_IO_IN,
        +[](int, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<VellApplicationDelegate*>(data);
            if (self->acceptRequests()) return G_SOURCE_CONTINUE;
            return G_SOURCE_REMOVE; // a pause timer took its place
        },
        this);
}

VellApplicationDelegate::InstanceRequest VellApplicationDelegate::requestFromArguments(int& argc,
                                                                                       char** argv) {
    // With "vell --toggle-dictation --other", argc goes from 3 to 2, argv becomes "vell --other",
    // and argv[2] is null. If both dictation arguments are given, the last one wins. argv[0] is
    // kept unread.
    InstanceRequest request = InstanceRequest::activate;
    int kept = argc > 0 ? 1 : 0;
    for (int index = kept; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == toggleDictationArgument)
            request = InstanceRequest::toggleDictation;
        else if (argument == cancelDictationArgument)
            request = InstanceRequest::cancelDictation;
        else
            argv[kept++] = argv[index];
    }
    if (kept < argc) argv[kept] = nullptr;
    argc = kept;
    return request;
}

std::string VellApplicationDelegate::requestWord(InstanceRequest request) {
    switch (request) {
    case InstanceRequest::toggleDictation:
        return std::string(toggleWord);
    case InstanceRequest::cancelDictation:
        return std::string(cancelWord);
    case InstanceRequest::activate:
        break;
    }
    // sendRequest() still adds the newline, so the other side receives an empty line and takes it
    // as `activate`.
    return {};
}

std::optional<double> VellApplicationDelegate::processAge() {
    const std::optional<double> started = processStartTime(::getpid());
    if (!started) return std::nullopt;
    // The difference holds only while both clocks count from the same origin: a start at 110.0 and
    // a present time of 112.5 give 2.5 seconds.
    return continuousNow() - *started;
}

bool VellApplicationDelegate::listenForActivation(std::function<void()> show) {
    return listenForRequests([show = std::move(show)](InstanceRequest) {
        if (show) show();
    });
}

bool VellApplicationDelegate::listenForRequests(std::function<void(InstanceRequest)> handle) {
    // Holding the lock is what allows the unlink below; without it, that call could remove the
    // socket of a running copy. A second call while already listening is refused too.
    if (instanceLockDescriptor < 0 || !heldLockFolder_ || activationSocket_ >= 0) return false;
    const std::optional<sockaddr_un> address = activationAddress(*heldLockFolder_);
    if (!address) return false;
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) return false;
    // The lock is ours, so a socket left in our private folder is a dead copy's.
    ::unlink(address->sun_path);
    // Only this user may connect; no one can before listen(). The peer is checked all the same.
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(address->sun_path, 0600) != 0 || ::listen(descriptor, 8) != 0) {
        ::close(descriptor);
        return false;
    }
    // Stored only once everything succeeded, so a failed call leaves the delegate as not
    // listening. The watch reads activationSocket_, so it is started last.
    activationSocket_ = descriptor;
    onRequest_ = std::move(handle);
    watchActivationSocket();
    return true;
}

// Does nothing harmful when listening never began: the ids are 0 and the socket is -1. Past the
// early return heldLockFolder_ is set, since listenForRequests() opens the socket only with it.
void VellApplicationDelegate::stopListeningForActivation() {
    if (activationSource_ != 0) g_source_remove(activationSource_);
    activationSource_ = 0;
    readers_.clear();
    if (activationSocket_ < 0) return;
    ::close(activationSocket_);
    activationSocket_ = -1;
    if (const auto address = activationAddress(*heldLockFolder_)) ::unlink(address->sun_path);
}

bool VellApplicationDelegate::sendRequest(InstanceRequest request, const std::optional<fs::path>& folder) {
    if (!folder) return false;
    const std::optional<sockaddr_un> address = activationAddress(*folder);
    if (!address) return false;
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    // The kernel completes the connection before the other copy accepts it, so success here and a
    // true result mean the request was delivered to the socket, not that it was acted on.
    bool sent = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    if (sent) {
        std::string line = requestWord(request);
        line += '\n';
        // MSG_NOSIGNAL turns a connection closed by the other side into an error; otherwise
        // SIGPIPE would end this process. A partial write counts as failure.
        sent =
            ::send(descriptor, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    }
    ::close(descriptor);
    return sent;
}

bool VellApplicationDelegate::requestActivation(const std::optional<fs::path>& folder) {
    return sendRequest(InstanceRequest::activate, folder);
}

bool VellApplicationDelegate::activateExistingVell(const std::string& windowClass) {
    Display* display = X11Connection::open();
    if (!display) return false;
    // Kept in an optional so that it can end before the display it was built on is closed.
    std::optional<X11Deadline> deadline(std::in_place, display);
    // A window may close while it is looked at; Xlib's default handler would end the process.
    const auto previousHandler = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    const Window root = DefaultRootWindow(display);
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    bool activated = false;
    // The length counts 32-bit units, so at most 4096 windows are read.
    if (XGetWindowProperty(display, root, clientList, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                           &remaining, &data) == Success &&
        data && format == 32) {
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long index = 0; index < count && !activated; ++index) {
            const Window window = windows[index];
            XClassHint hint{};
            if (!XGetClassHint(display, window, &hint)) continue;
            // Compares the instance name, res_name, and not res_class. Both strings are Xlib's
            // allocations and are freed before the loop can move on.
            const bool ours = hint.res_name && windowClass == hint.res_name;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            if (!ours) continue;
            const auto pid = cardinalProperty(display, window, pidAtom);
            // A window that states no process id is still accepted; only one known to be our own
            // is skipped.
            if (pid && static_cast<pid_t>(*pid) == ::getpid()) continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = activeAtom;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 1; // an application's own request
            event.xclient.data.l[1] = CurrentTime;
            // EWMH wants this message sent to the root window with these masks, which is how the
            // window manager gets it. The result therefore says that the request was sent, not
            // that the window came forward.
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            activated = true;
        }
    }
    if (data) XFree(data);
    // Sends the event out and waits for errors still under way while the ignoring handler is
    // installed. That handler is global to the process, so the previous one is put back at the
    // end.
    XSync(display, False);
    deadline.reset();
    X11Connection::close(display);
    XSetErrorHandler(previousHandler);
    return activated;
}

} // namespace vell
