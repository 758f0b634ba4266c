#include "X11Display/X11Connection.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vell {

namespace {

// The connections from open(), each with whether it was lost.
std::mutex connectionsMutex;
std::map<Display*, bool> connections;
std::atomic<XIOErrorHandler> outerHandler = nullptr;

bool ours(Display* display) {
    std::lock_guard lock(connectionsMutex);
    return connections.contains(display);
}

int onConnectionError(Display* display) {
    // Returning lets Xlib go on to the display's exit handler, which marks it lost.
    if (ours(display)) return 0;
    if (const XIOErrorHandler outer = outerHandler.load(); outer != nullptr) return outer(display);
    std::exit(1);
}

void onConnectionLost(Display* display, void*) {
    std::lock_guard lock(connectionsMutex);
    if (const auto found = connections.find(display); found != connections.end()) found->second = true;
}

// One attempt at a time: a stopped server keeps its attempt's thread waiting, and later attempts
// would only pile up behind it.
struct Attempt {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    Display* display = nullptr;
};
std::mutex attemptMutex;
std::weak_ptr<Attempt> pendingAttempt;

// Shuts down the socket of a connection whose call outlived its bound.
class Watchdog {
  public:
    unsigned long arm(int fd, std::chrono::steady_clock::time_point due) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        const unsigned long id = ++lastId_;
        armed_.emplace(id, Armed{fd, due});
        wake_.notify_one();
        return id;
    }
    void disarm(unsigned long id) {
        std::lock_guard lock(mutex_);
        armed_.erase(id);
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    struct Armed {
        int fd;
        std::chrono::steady_clock::time_point due;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            std::optional<std::chrono::steady_clock::time_point> next;
            const auto now = std::chrono::steady_clock::now();
            for (auto it = armed_.begin(); it != armed_.end();) {
                if (it->second.due <= now) {
                    ::shutdown(it->second.fd, SHUT_RDWR);
                    it = armed_.erase(it);
                } else {
                    if (!next || it->second.due < *next) next = it->second.due;
                    ++it;
                }
            }
            if (next)
                wake_.wait_until(lock, *next);
            else
                wake_.wait(lock);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<unsigned long, Armed> armed_;
    unsigned long lastId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

Watchdog& watchdog() {
    static Watchdog instance;
    return instance;
}

} // namespace

namespace X11Connection {

Display* open(const char* name, std::chrono::milliseconds bound) {
    {
        // Set from the caller's thread, where the application's X calls are made; kept in front of
        // whatever handler was set since.
        const XIOErrorHandler previous = XSetIOErrorHandler(onConnectionError);
        if (previous != onConnectionError) outerHandler = previous;
    }
    auto attempt = std::make_shared<Attempt>();
    {
        std::lock_guard lock(attemptMutex);
        if (!pendingAttempt.expired()) return nullptr;
        pendingAttempt = attempt;
    }
    const std::optional<std::string> displayName = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
    std::thread([attempt, displayName] {
        Display* display = XOpenDisplay(displayName ? displayName->c_str() : nullptr);
        if (display != nullptr) {
            {
                std::lock_guard lock(connectionsMutex);
                connections[display] = false;
            }
            XSetIOErrorExitHandler(display, onConnectionLost, nullptr);
        }
        std::lock_guard lock(attempt->mutex);
        attempt->finished = true;
        if (attempt->abandoned) {
            if (display != nullptr) close(display);
            return;
        }
        attempt->display = display;
        attempt->done.notify_one();
    }).detach();
    std::unique_lock lock(attempt->mutex);
    if (!attempt->done.wait_for(lock, bound, [&] { return attempt->finished; })) {
        attempt->abandoned = true;
        return nullptr;
    }
    return attempt->display;
}

bool lost(Display* display) {
    std::lock_guard lock(connectionsMutex);
    const auto found = connections.find(display);
    return found != connections.end() && found->second;
}

bool lostByNow(Display* display) {
    if (!lost(display)) XEventsQueued(display, QueuedAfterReading);
    return lost(display);
}

void close(Display* display) {
    if (display == nullptr) return;
    XCloseDisplay(display);
    std::lock_guard lock(connectionsMutex);
    connections.erase(display);
}

} // namespace X11Connection

X11Deadline::X11Deadline(Display* display, std::chrono::milliseconds bound)
    : id_(watchdog().arm(ConnectionNumber(display), std::chrono::steady_clock::now() + bound)) {}

X11Deadline::~X11Deadline() {
    watchdog().disarm(id_);
}

} // namespace vell
