/*
 * Records one PulseAudio source into a ring and notices when that source stops matching what was
 * opened. Creation starts the library's thread, connects a context, takes the source's fingerprint
 * and connects a corked stream; start compares the fingerprint, clears the ring and uncorks, after
 * which the read callback pushes and the consumer pops. Requests to the server are asynchronous:
 * the caller sleeps on the mainloop lock until a callback signals it or a deadline passes. `dirty`
 * stays set once raised and `failure` keeps a stop or disconnect that did not work; either one
 * blocks later starts, so the way on is a new capture.
 */
#include "VellAudioRing/VellHALCapture.h"

#include <atomic>
#include <cstring>
#include <new>
#include <pulse/pulseaudio.h>
#include <string>

namespace {

// Packs four characters with the first in the highest byte: "!dev" becomes 0x21646576. The casts
// through unsigned types keep a character above 0x7f from sign-extending into its neighbours. The
// array length of 5 is four characters and the terminator, so a literal of another length does not
// compile.
constexpr std::int32_t fourCharCode(const char (&code)[5]) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])));
}
// These codes share one return type with the PA_ERR values. Their first characters make them large
// positive numbers, far from the small PulseAudio ones, so a caller can tell the two apart.
static_assert(fourCharCode("!dev") == VELL_CAPTURE_NOT_ALIVE);
static_assert(fourCharCode("unop") == VELL_CAPTURE_UNSUPPORTED);
static_assert(fourCharCode("!str") == VELL_CAPTURE_CHANGED);
static_assert(fourCharCode("what") == VELL_CAPTURE_NO_MEMORY);
static_assert(fourCharCode("nope") == VELL_CAPTURE_RUNNING);

// Every wait on the server ends by then; a stuck server reports PA_ERR_TIMEOUT.
constexpr pa_usec_t kTimeoutUsec = 2 * PA_USEC_PER_SEC;
// Delivery granularity: each fragment wakes this thread and the consumer's, so larger ones cost
// less CPU (50 ms took a third more of it than 100 ms). The application waits 0.18 s for the last
// audio after stopping, so this stays below that; levels go out at most every 80 ms anyway.
constexpr double kFragmentSeconds = 0.1;
// The rate floor also bounds how large one converted chunk on the wire can become.
constexpr std::uint32_t kMinimumRate = 8000;
constexpr std::uint32_t kMaximumRate = 192000;
// The same limit that vell_ring_push_buffers sets; with more channels the ring would refuse each
// push.
constexpr std::uint32_t kMaximumChannels = 32;

} // namespace

// Shared by the calling threads and the library's thread. The fingerprint is written during
// creation and only read afterwards. `running` and `dirty` are atomic because they are also read
// without the mainloop lock; `failure` is a plain field read without it, so start, stop, check and
// destroy must not overlap one another.
struct VellCapture {
    // The server's source index plus one, which leaves 0 free for "no device": source 0 is device
    // 1.
    std::uint32_t device = 0;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr; // guarded by the mainloop lock, like the stream
    pa_stream* stream = nullptr;
    VellRing* ring = nullptr;
    // The fingerprint taken at creation.
    std::string sourceName;
    // The source's rate and channel count, but with native floats as the format, whatever the
    // source itself uses.
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::uint32_t streamCount = 0;
    std::uint32_t totalChannels = 0;
    std::uint32_t bufferFrames = 0; // the fragment asked for; not a device property to compare
    double sampleRate = 0;
    std::atomic<int> running{0};
    std::atomic<int> dirty{0};
    // Once nonzero, start, stop and destroy return it without doing anything, and the capture
    // stays allocated.
    std::int32_t failure = 0;
    // Under the mainloop lock, like the callback that calls it.
    VellCaptureArrival arrival = nullptr;
    void* arrivalContext = nullptr;
};

namespace {

// The 0 means that the library's thread goes on at once instead of waiting until the woken thread
// has accepted the signal.
void signal(VellCapture* capture) {
    pa_threaded_mainloop_signal(capture->mainloop, 0);
}

// Lives on the stack of waitLocked, which frees the timer before it returns, so the callback
// cannot reach a dead one.
struct Deadline {
    bool passed = false;
    VellCapture* capture = nullptr;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    signal(deadline->capture);
}

// Waits, under the mainloop lock, until `finished` holds or the timeout passes.
template <typename Finished> bool waitLocked(VellCapture* capture, Finished finished) {
    if (finished()) return true;
    Deadline deadline{false, capture};
    pa_time_event* event =
        pa_context_rttime_new(capture->context, pa_rtclock_now() + kTimeoutUsec, &onDeadline, &deadline);
    // Without a timer the wait could last forever, so this counts as unanswered and callers report
    // a timeout.
    if (!event) return false;
    // The wait gives up the lock while it sleeps, which is what lets the callbacks run, and holds
    // it again on return. Signals carry no reason, and one may belong to another event, so the
    // condition is tested again after each wake-up.
    while (!finished() && !deadline.passed)
        pa_threaded_mainloop_wait(capture->mainloop);
    pa_threaded_mainloop_get_api(capture->mainloop)->time_free(event);
    // Asks the condition rather than the deadline: an answer that came in together with the
    // timeout still counts.
    return finished();
}

// The fallback covers a call that failed without leaving an error on the context; returning that 0
// would read as success.
std::int32_t contextError(VellCapture* capture, int fallback) {
    const int error = capture->context ? pa_context_errno(capture->context) : 0;
    return error != 0 ? error : fallback;
}

void onContextState(pa_context*, void* userdata) {
    signal(static_cast<VellCapture*>(userdata));
}

void onStreamState(pa_stream* stream, void* userdata) {
    auto* capture = static_cast<VellCapture*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Lets vell_capture_check report a lost stream without asking the server. The signal below
    // serves connectStream, which waits for any settled state.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        capture->dirty.store(1, std::memory_order_release);
    signal(capture);
}

// A stream that moved or whose source suspended under a running capture no longer carries the
// audio of the device that was fingerprinted.
void onStreamMoved(pa_stream*, void* userdata) {
    static_cast<VellCapture*>(userdata)->dirty.store(1, std::memory_order_release);
}

void onStreamSuspended(pa_stream* stream, void* userdata) {
    auto* capture = static_cast<VellCapture*>(userdata);
    // The callback also fires on resume, hence the query, whose negative result is an error and
    // not a suspension. While the stream is corked the source may go idle and suspend, which must
    // not spoil the next start.
    if (capture->running.load(std::memory_order_acquire) && pa_stream_is_suspended(stream) == 1)
        capture->dirty.store(1, std::memory_order_release);
}

// The capture callback. It runs on the library's thread and only moves audio into the ring.
// While stopped or dirty what arrives is dropped, so nothing stale waits for the next start.
void onRead(pa_stream* stream, size_t, void* userdata) {
    auto* capture = static_cast<VellCapture*>(userdata);
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(capture->totalChannels) * sizeof(float);
    bool pushed = false;
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Several fragments may be queued, so the loop runs until the queue is empty. An empty
        // queue gives zero bytes and must not be followed by a drop; a hole gives a size without
        // data and must be.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // Read again for each fragment, so a fragment that raises `dirty` below also keeps the
        // ones after it out of the ring.
        const bool push = capture->running.load(std::memory_order_acquire) &&
                          !capture->dirty.load(std::memory_order_acquire);
        if (push && data) { // no data: a hole in the stream, nothing to push
            // A partial frame would shift the channels of what follows, and the size has to fit
            // the 32-bit byteSize. With 2 channels a frame is 8 bytes, so 38400 bytes pass as 4800
            // frames and 38404 do not.
            if (bytes % frameBytes != 0 || bytes > UINT32_MAX) {
                capture->dirty.store(1, std::memory_order_release);
            } else {
                // Left uninitialised apart from the first buffer; with a count of 1 the ring reads
                // no other.
                VellAudioBufferList list;
                list.count = 1;
                list.buffers[0] = {capture->totalChannels, static_cast<std::uint32_t>(bytes),
                                   static_cast<const float*>(data)};
                // Refused: the overflow flag, which the consumer must see as well.
                vell_ring_push_buffers(capture->ring, &list, bytes / frameBytes);
                pushed = true;
            }
        }
        // Comes after the push because `data` points into the library's memory, which the drop
        // gives back.
        pa_stream_drop(stream);
    }
    // Once per callback, however many fragments it drained, and after a refused push too. It runs
    // on the library's thread with the lock held, so it must return quickly and must not call
    // functions here that take that lock, such as start or stop.
    if (pushed && capture->arrival) capture->arrival(capture->arrivalContext);
}

// Filled on the library's thread while fingerprint waits. The name is copied into a string because
// the info is valid only during the callback.
struct SourceQuery {
    bool done = false;
    int error = 0;
    std::string name;
    pa_sample_spec spec{};
    pa_channel_map map{};
    VellCapture* capture = nullptr;
};

// For one source the library calls this with eol 0 and the info, then once more with a positive
// eol to end the list; a negative eol reports an error instead. Only the closing call sets `done`,
// so the waiter does not wake up to a half-finished query.
void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol < 0) {
        query->error = pa_context_errno(context);
        if (query->error == 0) query->error = PA_ERR_UNKNOWN;
    } else if (eol == 0 && info) {
        query->name = info->name ? info->name : "";
        query->spec = info->sample_spec;
        query->map = info->channel_map;
        return;
    }
    query->done = true;
    signal(query->capture);
}

// Under the mainloop lock. The initial reading fills the fingerprint; later ones compare to it.
std::int32_t fingerprint(VellCapture* capture, bool initial) {
    // Subtracting one from 0 below would wrap to the largest index.
    if (capture->device == 0) return VELL_CAPTURE_NOT_ALIVE;
    SourceQuery query;
    query.capture = capture;
    pa_operation* operation =
        pa_context_get_source_info_by_index(capture->context, capture->device - 1, &onSourceInfo, &query);
    if (!operation) return contextError(capture, PA_ERR_CONNECTIONTERMINATED);
    const bool answered = waitLocked(capture, [&] { return query.done; });
    // `query` is on this stack, so a late answer must not reach it; cancelling keeps the callback
    // from being called.
    if (!answered) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!answered) return PA_ERR_TIMEOUT;
    if (query.error == PA_ERR_NOENTITY) return VELL_CAPTURE_NOT_ALIVE;
    if (query.error != 0) return query.error;
    // Another name under the same index is another source, so the recorded device counts as gone,
    // not as changed.
    if (!initial && query.name != capture->sourceName) return VELL_CAPTURE_NOT_ALIVE;
    if (query.spec.rate < kMinimumRate || query.spec.rate > kMaximumRate || query.spec.channels < 1 ||
        query.spec.channels > kMaximumChannels)
        return VELL_CAPTURE_UNSUPPORTED;
    if (initial) {
        capture->sourceName = query.name;
        capture->spec = {PA_SAMPLE_FLOAT32NE, query.spec.rate, query.spec.channels};
        capture->map = query.map;
        capture->streamCount = 1;
        capture->totalChannels = query.spec.channels;
        capture->sampleRate = query.spec.rate;
        // 48000 Hz gives 4800 frames, 44100 Hz gives 4410.
        capture->bufferFrames = static_cast<std::uint32_t>(query.spec.rate * kFragmentSeconds);
        return 0;
    }
    // The source's sample format is left out of the comparison, since the stream is converted to
    // floats anyway.
    if (query.spec.rate != capture->spec.rate || query.spec.channels != capture->spec.channels ||
        !pa_channel_map_equal(&query.map, &capture->map))
        return VELL_CAPTURE_CHANGED;
    // The source may be unchanged while the stream on it has ended, and then uncorking would bring
    // no audio.
    if (!capture->stream || pa_stream_get_state(capture->stream) != PA_STREAM_READY)
        return VELL_CAPTURE_NOT_ALIVE;
    return 0;
}

// Under the mainloop lock: detaches and releases the stream and the context.
void releaseConnection(VellCapture* capture) {
    // The callbacks go first: they hold a pointer to the capture, and disconnecting changes states
    // that would otherwise call back into it. The stream is released before the context it was
    // made from.
    if (capture->stream) {
        pa_stream_set_state_callback(capture->stream, nullptr, nullptr);
        pa_stream_set_read_callback(capture->stream, nullptr, nullptr);
        pa_stream_set_moved_callback(capture->stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(capture->stream, nullptr, nullptr);
        if (pa_stream_get_state(capture->stream) == PA_STREAM_READY) pa_stream_disconnect(capture->stream);
        pa_stream_unref(capture->stream);
        capture->stream = nullptr;
    }
    if (capture->context) {
        pa_context_set_state_callback(capture->context, nullptr, nullptr);
        pa_context_disconnect(capture->context);
        pa_context_unref(capture->context);
        capture->context = nullptr;
    }
}

// Also takes a half-built capture from a failed creation, so each part may still be null. The
// caller must not hold the lock: stopping waits for the library's thread to end, and that thread
// needs the lock to finish. The ring goes after the thread, which is the one that pushes into it.
void freeCapture(VellCapture* capture) {
    if (capture->mainloop) {
        pa_threaded_mainloop_lock(capture->mainloop);
        releaseConnection(capture);
        pa_threaded_mainloop_unlock(capture->mainloop);
        pa_threaded_mainloop_stop(capture->mainloop);
        pa_threaded_mainloop_free(capture->mainloop);
    }
    vell_ring_destroy(capture->ring);
    delete capture;
}

// Under the mainloop lock.
std::int32_t connectContext(VellCapture* capture) {
    capture->context = pa_context_new(pa_threaded_mainloop_get_api(capture->mainloop), "Vell capture");
    if (!capture->context) return VELL_CAPTURE_NO_MEMORY;
    pa_context_set_state_callback(capture->context, &onContextState, capture);
    // With no server named, the library picks the default one. NOAUTOSPAWN makes a missing server
    // an error instead of launching one.
    if (pa_context_connect(capture->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return contextError(capture, PA_ERR_CONNECTIONREFUSED);
    // A failed state settles the wait too, so a refused connection returns at once instead of
    // after the full timeout.
    const auto settled = [&] {
        const pa_context_state_t state = pa_context_get_state(capture->context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!waitLocked(capture, settled)) return PA_ERR_TIMEOUT;
    if (pa_context_get_state(capture->context) != PA_CONTEXT_READY)
        return contextError(capture, PA_ERR_CONNECTIONREFUSED);
    return 0;
}

// Under the mainloop lock: a corked record stream on the fingerprinted source, fixed to its rate
// and channels and never moved to another source (it ends with its device instead).
std::int32_t connectStream(VellCapture* capture) {
    capture->stream = pa_stream_new(capture->context, "Vell capture", &capture->spec, &capture->map);
    if (!capture->stream) return contextError(capture, VELL_CAPTURE_NO_MEMORY);
    // Set before connecting, so that no state change is missed.
    pa_stream_set_state_callback(capture->stream, &onStreamState, capture);
    pa_stream_set_read_callback(capture->stream, &onRead, capture);
    pa_stream_set_moved_callback(capture->stream, &onStreamMoved, capture);
    pa_stream_set_suspended_callback(capture->stream, &onStreamSuspended, capture);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes); // server defaults for what is not set
    // In bytes: 4800 frames of 2 channels make 4800 * 2 * 4 = 38400. The largest case allowed,
    // 19200 frames of 32 channels, is 2457600 and fits 32 bits.
    attributes.fragsize =
        static_cast<std::uint32_t>(capture->bufferFrames * capture->totalChannels * sizeof(float));
    // Starting corked keeps audio from flowing until vell_capture_start. ADJUST_LATENCY lets the
    // server set the source's own latency to suit the fragment size.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS | PA_STREAM_DONT_MOVE |
                                       PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(capture->stream, capture->sourceName.c_str(), &attributes, flags) < 0)
        return contextError(capture, PA_ERR_UNKNOWN);
    const auto settled = [&] {
        const pa_stream_state_t state = pa_stream_get_state(capture->stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!waitLocked(capture, settled)) return PA_ERR_TIMEOUT;
    if (pa_stream_get_state(capture->stream) != PA_STREAM_READY)
        return contextError(capture, PA_ERR_NOENTITY);
    return 0;
}

// On the stack of cork, like the query of fingerprint, and abandoned the same way when the server
// does not answer.
struct CorkResult {
    bool done = false;
    bool success = false;
    VellCapture* capture = nullptr;
};

void onCorked(pa_stream*, int success, void* userdata) {
    auto* result = static_cast<CorkResult*>(userdata);
    result->done = true;
    result->success = success != 0;
    signal(result->capture);
}

// Under the mainloop lock.
std::int32_t cork(VellCapture* capture, bool paused) {
    CorkResult result;
    result.capture = capture;
    pa_operation* operation = pa_stream_cork(capture->stream, paused ? 1 : 0, &onCorked, &result);
    if (!operation) return contextError(capture, PA_ERR_BADSTATE);
    // Waits for the server's answer, so that start and stop return its result and not merely that
    // the request was sent.
    const bool answered = waitLocked(capture, [&] { return result.done; });
    if (!answered) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!answered) return PA_ERR_TIMEOUT;
    return result.success ? 0 : contextError(capture, PA_ERR_UNKNOWN);
}

// Needs the lock. Any state but READY counts as ended, which holds only after creation, when
// connecting is over.
bool streamEnded(VellCapture* capture) {
    return !capture->stream || pa_stream_get_state(capture->stream) != PA_STREAM_READY;
}

} // namespace

extern "C" {

// On success the caller owns the capture and gives it back through vell_capture_destroy; on
// failure the steps already done are undone and `out` holds null. Each step runs only if the ones
// before it succeeded.
std::int32_t vell_capture_create(std::uint32_t device, VellCapture** out) {
    if (!out) return VELL_CAPTURE_NO_MEMORY;
    *out = nullptr;
    auto* capture = new (std::nothrow) VellCapture;
    if (!capture) return VELL_CAPTURE_NO_MEMORY;
    capture->device = device;
    capture->mainloop = pa_threaded_mainloop_new();
    if (!capture->mainloop || pa_threaded_mainloop_start(capture->mainloop) < 0) {
        // Freed here and cleared, because freeCapture would lock and stop a mainloop whose thread
        // never started.
        if (capture->mainloop) pa_threaded_mainloop_free(capture->mainloop);
        capture->mainloop = nullptr;
        freeCapture(capture);
        return VELL_CAPTURE_NO_MEMORY;
    }
    pa_threaded_mainloop_lock(capture->mainloop);
    std::int32_t status = connectContext(capture);
    if (status == 0) status = fingerprint(capture, true);
    if (status == 0) {
        // Made before the stream, whose read callback uses it.
        capture->ring = vell_ring_create(VELL_CAPTURE_RING_CAPACITY);
        if (!capture->ring) status = VELL_CAPTURE_NO_MEMORY;
    }
    if (status == 0) status = connectStream(capture);
    // Released before the cleanup below, since freeCapture takes the lock itself.
    pa_threaded_mainloop_unlock(capture->mainloop);
    if (status != 0) {
        freeCapture(capture);
        return status;
    }
    *out = capture;
    return 0;
}

// Reads two fields and asks nothing of the server, so it suits frequent polling. A failed stop
// takes precedence over `dirty`.
std::int32_t vell_capture_check(VellCapture* capture) {
    if (capture->failure != 0) return capture->failure;
    if (capture->dirty.load(std::memory_order_acquire)) return VELL_CAPTURE_CHANGED;
    return 0;
}

// Goes further than check by querying the server and comparing the source, so it can block until
// the timeout.
std::int32_t vell_capture_validate(VellCapture* capture) {
    if (const std::int32_t status = vell_capture_check(capture)) return status;
    pa_threaded_mainloop_lock(capture->mainloop);
    const std::int32_t status = fingerprint(capture, false);
    pa_threaded_mainloop_unlock(capture->mainloop);
    return status;
}

// Both status fields are looked at before the server is asked. The fingerprint is then compared
// again because the source may have changed since creation or the last run.
std::int32_t vell_capture_start(VellCapture* capture) {
    if (capture->running.load(std::memory_order_acquire)) return VELL_CAPTURE_RUNNING;
    if (capture->failure != 0) return capture->failure;
    if (capture->dirty.load(std::memory_order_acquire)) return VELL_CAPTURE_CHANGED;
    pa_threaded_mainloop_lock(capture->mainloop);
    std::int32_t status = fingerprint(capture, false);
    if (status == 0) {
        // The callback runs only under this lock and pushes nothing while `running` is clear.
        vell_ring_clear(capture->ring);
        // Set before uncorking: cork gives up the lock while it waits, and the first fragments may
        // arrive then, which onRead would drop if `running` were still clear. A failed uncork
        // takes it back.
        capture->running.store(1, std::memory_order_release);
        status = cork(capture, false);
        if (status != 0) capture->running.store(0, std::memory_order_release);
    }
    pa_threaded_mainloop_unlock(capture->mainloop);
    return status;
}

// Stopping a capture that is not running succeeds. Samples already in the ring stay there for the
// consumer until the next start clears them.
std::int32_t vell_capture_stop(VellCapture* capture) {
    if (capture->failure != 0) return capture->failure;
    if (!capture->running.load(std::memory_order_acquire)) return 0;
    pa_threaded_mainloop_lock(capture->mainloop);
    std::int32_t status = streamEnded(capture) ? 0 : cork(capture, true);
    // A stream the server already ended is stopped; only a live stream that will not stop is a
    // failure, which would otherwise keep every later start from opening a fresh input.
    if (status != 0 && streamEnded(capture)) status = 0;
    // Cleared only after the cork has been answered, so audio that arrives during the wait still
    // reaches the ring.
    if (status == 0)
        capture->running.store(0, std::memory_order_release);
    else
        capture->failure = status;
    pa_threaded_mainloop_unlock(capture->mainloop);
    return status;
}

// A nonzero result means that nothing was freed and the pointer is still valid, because a stream
// that could not be stopped may still call back into the capture.
std::int32_t vell_capture_destroy(VellCapture* capture) {
    if (!capture) return 0;
    if (capture->failure != 0) return capture->failure;
    if (capture->running.load(std::memory_order_acquire)) {
        const std::int32_t status = vell_capture_stop(capture);
        if (status != 0) return status;
    }
    capture->running.store(0, std::memory_order_release);
    pa_threaded_mainloop_lock(capture->mainloop);
    // A failed disconnect matters only if the stream is still live; one that ended by itself needs
    // none.
    if (!streamEnded(capture) && pa_stream_disconnect(capture->stream) < 0 && !streamEnded(capture)) {
        capture->failure = contextError(capture, PA_ERR_UNKNOWN);
        pa_threaded_mainloop_unlock(capture->mainloop);
        return capture->failure;
    }
    // freeCapture takes the lock again and then waits for the library's thread, so it must not be
    // held here.
    pa_threaded_mainloop_unlock(capture->mainloop);
    freeCapture(capture);
    return 0;
}

// Goes straight to the ring without the mainloop lock, so the consumer does not wait for the
// library's thread. The ring allows one popping thread at a time.
std::uint64_t vell_capture_pop(VellCapture* capture, float* destination, std::uint64_t maximum) {
    return vell_ring_pop(capture->ring, destination, maximum);
}

// Stays set after a refused push until a start clears the ring.
int vell_capture_overflowed(VellCapture* capture) {
    return vell_ring_overflowed(capture->ring);
}

double vell_capture_sample_rate(VellCapture* capture) {
    return capture->sampleRate;
}

// The source's channel count; what pop delivers is one mixed sample per frame, whatever this says.
std::uint32_t vell_capture_channels(VellCapture* capture) {
    return capture->totalChannels;
}

std::uint32_t vell_capture_stream_count(VellCapture* capture) {
    return capture->streamCount;
}

// The stream count is 1, so index 0 gives the device number and larger ones give 0, which is no
// device.
std::uint32_t vell_capture_stream(VellCapture* capture, std::uint32_t index) {
    return index < capture->streamCount ? capture->device : 0;
}

// Lets a caller end the capture's use from outside: onRead drops the fragments that follow, and
// check and start return VELL_CAPTURE_CHANGED from then on.
void vell_capture_mark_dirty(VellCapture* capture) {
    capture->dirty.store(1, std::memory_order_release);
}

// The lock keeps the function and its context a matching pair for onRead. Once this returns, the
// previous function is not running and will not be called again, so its context may be released.
// Null turns the notification off.
void vell_capture_set_arrival(VellCapture* capture, VellCaptureArrival arrival, void* context) {
    pa_threaded_mainloop_lock(capture->mainloop);
    capture->arrival = arrival;
    capture->arrivalContext = context;
    pa_threaded_mainloop_unlock(capture->mainloop);
}

} // extern "C"
