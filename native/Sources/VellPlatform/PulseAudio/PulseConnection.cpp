/*
 * Turns PulseAudio's asynchronous API into blocking queries on top of a threaded mainloop. A query
 * puts a Request on its own stack, Impl::run connects if needed and sends the operations,
 * callbacks on the library's thread copy the answers into the Request, and the caller sleeps until
 * the last answer, a failure or the deadline. Locks are taken in one order: callMutex, then the
 * mainloop lock, then the small mutex of the Request or of the reported state. A callback already
 * holds the mainloop lock, so it may take a small mutex but must not wait for callMutex.
 */
#include "VellPlatform/PulseAudio/PulseConnection.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pulse/pulseaudio.h>
#include <vector>

namespace vell {

namespace {

// A null list and an absent key both give nullopt; a key that is present but empty gives an empty
// string.
std::optional<std::string> property(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    if (!value) return std::nullopt;
    return std::string(value);
}

// The library owns `info` and its strings only for the length of the callback, so everything is
// copied out here.
PulseSource copySource(const pa_source_info& info) {
    PulseSource source;
    source.index = info.index;
    source.name = info.name ? info.name : "";
    if (info.description && *info.description) source.description = info.description;
    source.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    source.formFactor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    source.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
    source.deviceClass = property(info.proplist, PA_PROP_DEVICE_CLASS);
    // A source without ports has a null active_port and so counts as available.
    source.activePortUnavailable = info.active_port && info.active_port->available == PA_PORT_AVAILABLE_NO;
    // A source that belongs to no card carries PA_INVALID_INDEX, which becomes an unset `card`
    // rather than a huge number.
    if (info.card != PA_INVALID_INDEX) source.card = info.card;
    source.sampleRate = info.sample_spec.rate;
    source.channels = info.sample_spec.channels;
    // The second bound is the size of the library's fixed `map` array, so a bad channel count
    // cannot read past it.
    for (unsigned k = 0; k < info.channel_map.channels && k < PA_CHANNELS_MAX; ++k)
        source.channelMap.push_back(static_cast<int>(info.channel_map.map[k]));
    return source;
}

PulseCard copyCard(const pa_card_info& info) {
    PulseCard card;
    card.index = info.index;
    card.name = info.name ? info.name : "";
    card.description = property(info.proplist, PA_PROP_DEVICE_DESCRIPTION);
    card.formFactor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    card.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
    // The active profile can be null, which counts as having no source.
    card.activeProfileHasSource = info.active_profile2 && info.active_profile2->n_sources > 0;
    for (std::uint32_t k = 0; k < info.n_profiles; ++k)
        if (info.profiles2 && info.profiles2[k] && info.profiles2[k]->n_sources > 0)
            card.anyProfileHasSource = true;
    return card;
}

} // namespace

// What one query collects. Its callbacks run on the library's thread under the mainloop lock;
// the asking thread waits on `done` without that lock.
struct PulseConnection::Request {
    std::mutex mutex;
    std::condition_variable done;
    // Operations still to finish. A list counts as one, however many entries it delivers.
    int outstanding = 0;
    bool failed = false;   // an answer was an error, or the connection died meanwhile
    bool notFound = false; // a lookup by index named nothing
    PulseDeviceState state;
    std::optional<PulseSource> source;
    std::optional<PulseCard> card;

    // Called once at the end of each operation. The flags only go from false to true, so a later
    // success cannot hide an earlier error; three good answers take `outstanding` from 3 to 0, and
    // the waiter checks its condition again after each wake-up.
    void finish(bool failure = false, bool missing = false) {
        std::lock_guard lock(mutex);
        failed = failed || failure;
        notFound = notFound || missing;
        --outstanding;
        done.notify_all();
    }
};

namespace {

PulseConnection::Request& requestOf(void* userdata) {
    return *static_cast<PulseConnection::Request*>(userdata);
}

// eol < 0 is an error; a missing entity is told apart so a lookup can say "no such object".
bool endOf(pa_context* context, int eol, PulseConnection::Request& request) {
    if (eol < 0) {
        const bool missing = pa_context_errno(context) == PA_ERR_NOENTITY;
        // A missing object is an answer, not a failure: run() then returns normally and the lookup
        // gives nullopt instead of throwing.
        request.finish(!missing, missing);
        return true;
    }
    if (eol > 0) {
        request.finish();
        return true;
    }
    return false;
}

// Server info comes in a single call without an end marker, so a null `info` is the only sign of
// an error.
void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto& request = requestOf(userdata);
    if (!info) return request.finish(true);
    {
        // The lock must end with this block, because finish() takes the same non-recursive mutex.
        std::lock_guard lock(request.mutex);
        if (info->default_source_name && *info->default_source_name)
            request.state.defaultSourceName = info->default_source_name;
    }
    request.finish();
}

// The library calls this once per entry with eol 0, then once more without an entry. Two sources
// mean three calls, and only the last one finishes the operation. endOf() has to come first, as
// `info` is null in that closing call.
void onSourceList(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    auto& request = requestOf(userdata);
    if (endOf(context, eol, request)) return;
    std::lock_guard lock(request.mutex);
    request.state.sources.push_back(copySource(*info));
}

void onCardList(pa_context* context, const pa_card_info* info, int eol, void* userdata) {
    auto& request = requestOf(userdata);
    if (endOf(context, eol, request)) return;
    std::lock_guard lock(request.mutex);
    request.state.cards.push_back(copyCard(*info));
}

// A lookup by index follows the list protocol too: the entry arrives first, and the request
// finishes with the closing call.
void onSource(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    auto& request = requestOf(userdata);
    if (endOf(context, eol, request)) return;
    std::lock_guard lock(request.mutex);
    request.source = copySource(*info);
}

void onCard(pa_context* context, const pa_card_info* info, int eol, void* userdata) {
    auto& request = requestOf(userdata);
    if (endOf(context, eol, request)) return;
    std::lock_guard lock(request.mutex);
    request.card = copyCard(*info);
}

} // namespace

// The mainloop and its thread are made once and kept until destruction, while the context is
// replaced whenever a connection is lost or given up.
struct PulseConnection::Impl {
    double timeoutSeconds;
    std::mutex callMutex; // one query at a time
    // Called on the library's thread without callMutex, which is why it has to be set before the
    // first query starts that thread.
    Subscriber subscriber;

    pa_threaded_mainloop* mainloop = nullptr;
    // Guarded by the mainloop lock.
    pa_context* context = nullptr;
    Request* active = nullptr;     // the request being waited for, woken when the connection dies
    // Goes up for each connection that asks for events and is never reset, so the numbers start at
    // 1 and 0 stays free to mean "none".
    std::uint64_t connections = 0; // under the mainloop lock

    // The number of the connection whose subscription the server confirmed; 0 when none.
    std::atomic<std::uint64_t> subscribed{0};

    // The context's state as last reported, for the connecting thread's wait.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;

    ~Impl() {
        if (!mainloop) return;
        pa_threaded_mainloop_lock(mainloop);
        dropContext();
        pa_threaded_mainloop_unlock(mainloop);
        // Stopping joins the library's thread, which may need the mainloop lock to finish, so the
        // lock is released first.
        pa_threaded_mainloop_stop(mainloop);
        pa_threaded_mainloop_free(mainloop);
    }

    // Runs with the mainloop lock held, which makes reading `active` here sound. It wakes both
    // possible waiters: the thread that is connecting and the one waiting for answers.
    static void onState(pa_context* context, void* userdata) {
        auto& self = *static_cast<Impl*>(userdata);
        const pa_context_state_t state = pa_context_get_state(context);
        {
            std::lock_guard lock(self.stateMutex);
            self.state = state;
        }
        self.stateChanged.notify_all();
        if (!PA_CONTEXT_IS_GOOD(state)) self.subscribed.store(0, std::memory_order_release);
        if (!PA_CONTEXT_IS_GOOD(state) && self.active) {
            // Operations of a dead context are cancelled without their callbacks.
            std::lock_guard lock(self.active->mutex);
            self.active->failed = true;
            self.active->done.notify_all();
        }
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        auto& self = *static_cast<Impl*>(userdata);
        Event event{Event::Facility::source, Event::Type::changed, index};
        // One value packs the facility and the kind of change, and the masks split them: 0x21 is
        // facility 0x01 (source) with type 0x20 (remove).
        switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
        case PA_SUBSCRIPTION_EVENT_SOURCE:
            event.facility = Event::Facility::source;
            break;
        case PA_SUBSCRIPTION_EVENT_SERVER:
            event.facility = Event::Facility::server;
            break;
        case PA_SUBSCRIPTION_EVENT_CARD:
            event.facility = Event::Facility::card;
            break;
        // Facilities outside these three have no counterpart in Event and are dropped.
        default:
            return;
        }
        switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
        case PA_SUBSCRIPTION_EVENT_NEW:
            event.type = Event::Type::added;
            break;
        case PA_SUBSCRIPTION_EVENT_REMOVE:
            event.type = Event::Type::removed;
            break;
        default:
            event.type = Event::Type::changed;
            break;
        }
        if (self.subscriber) self.subscriber(event);
    }

    // Under the mainloop lock; a dropped context's operations never call back.
    static void onSubscribed(pa_context* context, int success, void* userdata) {
        auto& self = *static_cast<Impl*>(userdata);
        if (success && context == self.context)
            self.subscribed.store(self.connections, std::memory_order_release);
    }

    // Under the mainloop lock.
    void dropContext() noexcept {
        subscribed.store(0, std::memory_order_release);
        if (!context) return;
        // Disconnecting is itself a state change, so the callbacks go first; otherwise the
        // deliberate drop would be reported as a lost connection.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    void lockedDrop() noexcept {
        pa_threaded_mainloop_lock(mainloop);
        dropContext();
        pa_threaded_mainloop_unlock(mainloop);
    }

    // Under callMutex.
    void ensureConnected() {
        if (!mainloop) {
            mainloop = pa_threaded_mainloop_new();
            if (!mainloop) throw PulseUnavailable();
            if (pa_threaded_mainloop_start(mainloop) < 0) {
                // The pointer is cleared along with the loop, so the next query tries again and
                // the destructor does not stop a loop that never ran.
                pa_threaded_mainloop_free(mainloop);
                mainloop = nullptr;
                throw PulseUnavailable();
            }
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        pa_threaded_mainloop_lock(mainloop);
        // A ready context is reused as it is; one in any other state is replaced below.
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY) {
            pa_threaded_mainloop_unlock(mainloop);
            return;
        }
        dropContext();
        {
            std::lock_guard lock(stateMutex);
            // Forgets what the previous context last reported, so that its READY cannot be taken
            // for the new one's.
            state = PA_CONTEXT_UNCONNECTED;
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), "Vell");
        if (!context) {
            pa_threaded_mainloop_unlock(mainloop);
            throw PulseUnavailable();
        }
        // The callbacks are installed before connecting so that no state change goes unseen.
        pa_context_set_state_callback(context, &Impl::onState, this);
        pa_context_set_subscribe_callback(context, &Impl::onEvent, this);
        // A negative result means the attempt could not even begin; later failures arrive through
        // onState().
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContext();
            pa_threaded_mainloop_unlock(mainloop);
            throw PulseUnavailable();
        }
        // The library's thread needs this lock to carry the handshake forward, so it must not be
        // held during the wait.
        pa_threaded_mainloop_unlock(mainloop);

        pa_context_state_t reached;
        {
            std::unique_lock lock(stateMutex);
            stateChanged.wait_until(lock, deadline,
                                    [&] { return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state); });
            reached = state;
        }
        pa_threaded_mainloop_lock(mainloop);
        // After a timeout `reached` is still an intermediate state. The context is asked again
        // because it may have died between the wake-up and taking the lock.
        if (reached != PA_CONTEXT_READY || pa_context_get_state(context) != PA_CONTEXT_READY) {
            dropContext();
            pa_threaded_mainloop_unlock(mainloop);
            throw PulseUnavailable();
        }
        if (subscriber) {
            const auto mask = static_cast<pa_subscription_mask_t>(
                PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
            // Raised before the request is sent, so onSubscribed() stores this connection's
            // number: 1 the first time, 2 after a reconnection.
            ++connections;
            // The confirmation is not waited for, so a query can return while subscription() is
            // still 0. Dropping our reference does not cancel the operation.
            if (pa_operation* operation = pa_context_subscribe(context, mask, &Impl::onSubscribed, this))
                pa_operation_unref(operation);
        }
        pa_threaded_mainloop_unlock(mainloop);
    }

    // Connects if needed, sends the operations `start` returns and waits for all their answers.
    template <typename Start> void run(Request& request, Start start) {
        // Held for the whole query, so `active` and the context serve one request at a time.
        std::lock_guard call(callMutex);
        ensureConnected();
        // The answers get their own deadline, counted from when the connection is up.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        pa_threaded_mainloop_lock(mainloop);
        std::vector<pa_operation*> operations = start(context, &request);
        // A null operation could not be sent and will never call back. It marks the request failed
        // and is left out of the count: with one null among three, `outstanding` is 2 and the wait
        // ends at once.
        for (pa_operation*& operation : operations)
            if (!operation) request.failed = true;
        request.outstanding = static_cast<int>(operations.size());
        for (pa_operation* operation : operations)
            if (!operation) --request.outstanding;
        // Set before the lock is released, so a connection that dies right afterwards still finds
        // the request to wake.
        active = &request;
        pa_threaded_mainloop_unlock(mainloop);

        bool answered;
        {
            std::unique_lock lock(request.mutex);
            // The condition is tested before sleeping, so answers that came in before this point
            // are not missed.
            answered = request.done.wait_until(lock, deadline,
                                               [&] { return request.outstanding == 0 || request.failed; });
        }
        // Under the lock no callback runs; a cancelled operation never calls back, so the request
        // may go once this block ends.
        pa_threaded_mainloop_lock(mainloop);
        active = nullptr;
        for (pa_operation* operation : operations) {
            if (!operation) continue;
            if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
            pa_operation_unref(operation);
        }
        // An error from a server that is still connected fails this query but keeps the
        // connection.
        const bool failed = !answered || request.failed;
        // A server that did not answer in time is treated as gone: the next query connects anew.
        if (failed && (!answered || !context || pa_context_get_state(context) != PA_CONTEXT_READY))
            dropContext();
        pa_threaded_mainloop_unlock(mainloop);
        if (failed) throw PulseUnavailable();
    }
};

PulseConnection::PulseConnection(double timeoutSeconds) : impl_(std::make_unique<Impl>()) {
    impl_->timeoutSeconds = timeoutSeconds;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
PulseConnection::~PulseConnection() = default;

// Waits for a running query to end. It does not subscribe by itself: that happens only when a
// connection is made.
void PulseConnection::setSubscriber(Subscriber subscriber) {
    std::lock_guard call(impl_->callMutex);
    impl_->subscriber = std::move(subscriber);
}

// The acquire load pairs with the release stores on the library's thread and takes no lock, so a
// running query does not delay it.
std::uint64_t PulseConnection::subscription() const noexcept {
    return impl_->subscribed.load(std::memory_order_acquire);
}

PulseDeviceState PulseConnection::readDevices() {
    Request request;
    impl_->run(request, [](pa_context* context, Request* userdata) {
        return std::vector<pa_operation*>{pa_context_get_server_info(context, &onServerInfo, userdata),
                                          pa_context_get_source_info_list(context, &onSourceList, userdata),
                                          pa_context_get_card_info_list(context, &onCardList, userdata)};
    });
    // Moving without the request's mutex is fine, since run() has ended or cancelled every
    // operation that could still write to it.
    return std::move(request.state);
}

std::optional<PulseSource> PulseConnection::source(std::uint32_t index) {
    Request request;
    impl_->run(request, [index](pa_context* context, Request* userdata) {
        return std::vector<pa_operation*>{
            pa_context_get_source_info_by_index(context, index, &onSource, userdata)};
    });
    // Reached only when the server answered; a failed query has already thrown in run().
    return request.notFound ? std::nullopt : std::move(request.source);
}

std::optional<PulseCard> PulseConnection::card(std::uint32_t index) {
    Request request;
    impl_->run(request, [index](pa_context* context, Request* userdata) {
        return std::vector<pa_operation*>{
            pa_context_get_card_info_by_index(context, index, &onCard, userdata)};
    });
    return request.notFound ? std::nullopt : std::move(request.card);
}

} // namespace vell
