#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/Uuid.hpp"
#include "Speech/LocalSpeechEngine.hpp"
#include "Speech/PCM16Audio.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// Passes one live dictation's audio chunks to a live speech engine in arrival order without ever
// blocking the thread that delivers them.
//
// Chunks that arrive before the engine is ready are buffered (up to 20 s); once an engine is
// attached every chunk becomes a chunk task that first waits for the one before it, so the
// engine sees the chunks in order with at most one append in flight. Audio handed to chunk tasks
// but not yet accepted is bounded to 30 s. Crossing either bound ends live feeding and leaves a
// fixed message in safetyFailureMessage(). A generation identifier fences everything: chunk
// tasks and results of a replaced or cancelled dictation change nothing.
//
// enqueue() is called on the capture thread, the rest from the controller's main-thread code.
// One lock guards all state; it is never held across a wait or an engine call, and chunk tasks
// are only ever posted to the executor under it, never run. Chunk tasks hold the feeder weakly
// (so it lives in a shared_ptr; see create()) and the engine strongly.
class OrderedAudioFeeder : public std::enable_shared_from_this<OrderedAudioFeeder> {
  public:
    static constexpr double bufferLimitSeconds = 20.0;
    static constexpr double queueLimitSeconds = 30.0;
    static constexpr double finishLimitSeconds = 5.0;

    static constexpr std::string_view bufferLimitMessage =
        "Quendle stopped because local recognition took too long to get ready. Try again once your "
        "computer is ready.";
    static constexpr std::string_view queueLimitMessage =
        "Quendle stopped because recognition could not keep up. Try a shorter dictation.";
    static constexpr std::string_view cancelledMessage = "Recording was cancelled.";

    // `executor` runs the chunk tasks' short steps (the application passes its main executor);
    // the blocking appends themselves run on the blocking pool. Both `executor` and `timers`
    // (which bound finish()) must outlive every chunk task.
    static std::shared_ptr<OrderedAudioFeeder> create(Executor& executor,
                                                      TimerService& timers = SystemTimerService::uptime());

    OrderedAudioFeeder(const OrderedAudioFeeder&) = delete;
    OrderedAudioFeeder& operator=(const OrderedAudioFeeder&) = delete;

    // The current generation: pass it back with every chunk of this dictation.
    Uuid sessionID() const;
    // Set only when a safety limit was crossed; stays until beginBuffering() or cancel().
    std::optional<std::string> safetyFailureMessage() const;

    // Starts a new dictation that buffers until an engine is attached.
    void beginBuffering();
    // Attaches the engine and hands it the buffered chunks in order. Does nothing once this
    // generation has failed (a buffer overflow, for instance).
    void start(std::shared_ptr<LocalSpeechEngine> engine);
    // Accepts one chunk or drops it (inactive, a stale sessionID, or over a limit). Never waits.
    // An absent sessionID is accepted in any generation.
    void enqueue(PCM16Audio audio, std::optional<Uuid> sessionID);
    // Stops accepting chunks and waits up to 5 s for the last chunk task. Throws
    // BoundedAsyncOperation::Timeout or CancellationError unchanged (and then changes nothing),
    // SpeechEngineError::unavailable with the first failure of this dictation, or with
    // "Recording was cancelled." when the dictation was replaced or cancelled meanwhile.
    // On success the engine is detached.
    Task<void> finish();
    // Ends the dictation: a new generation, inactive, everything dropped.
    void cancel();

  private:
    OrderedAudioFeeder(Executor& executor, TimerService& timers);

    static double duration(const PCM16Audio& audio) noexcept;
    static Task<void> feedChunk(std::weak_ptr<OrderedAudioFeeder> feeder, Uuid generation,
                                std::optional<Task<void>> predecessor,
                                std::shared_ptr<LocalSpeechEngine> engine, PCM16Audio chunk, double seconds);
    static Task<void> waitFor(std::optional<Task<void>> task);
    static Task<void> finishing(std::shared_ptr<OrderedAudioFeeder> self);

    // With lock_ held.
    void enqueueLocked(PCM16Audio audio, const std::shared_ptr<LocalSpeechEngine>& engine);
    void stopLocked(std::string_view message);
    void clearAudioLocked();

    bool isGeneration(const Uuid& generation) const;
    void recordFailure(std::string message, const Uuid& sessionID);
    void chunkFinished(const Uuid& generation, double seconds);

    Executor& executor_;
    TimerService& timers_;

    mutable std::mutex lock_;
    Uuid generation_ = Uuid::random();
    std::optional<Task<void>> tail_;
    std::shared_ptr<LocalSpeechEngine> engine_;
    bool active_ = false;
    std::optional<std::string> failureMessage_;
    std::optional<std::string> safetyLimitMessage_;
    std::vector<PCM16Audio> bufferedAudio_;
    double bufferedDuration_ = 0;
    double queuedDuration_ = 0;
};

} // namespace vell
