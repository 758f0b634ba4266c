#pragma once

#include "Base/Async/Task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vell {

// The revisions of the history, as one subscriber receives them. The buffer holds one value: a
// value sent while an earlier one is still undelivered replaces it, so a slow subscriber skips
// to the newest revision and the sender never waits.
//
// The stream ends when its consumer destroys it, calls cancel(), or is cancelled while awaiting
// next(); it then runs its termination handler once. It also ends, without the handler, when the
// sending side calls finish() (the store went away).
class HistoryChangeStream {
  public:
    class Sink {
      public:
        // Delivers or buffers `revision`; does nothing once the stream has ended.
        void send(std::uint64_t revision) const;
        // Ends the stream from the sending side: a waiting next() answers nothing.
        void finish() const;
        bool ended() const;

      private:
        friend class HistoryChangeStream;
        struct State;
        explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // A new stream and the sink that feeds it. `onTermination` runs once, on the consumer's
    // thread, when the consumer ends the stream; it must not throw.
    static std::pair<HistoryChangeStream, Sink> make(std::function<void()> onTermination);

    HistoryChangeStream(HistoryChangeStream&& other) noexcept;
    HistoryChangeStream& operator=(HistoryChangeStream&& other) noexcept;
    HistoryChangeStream(const HistoryChangeStream&) = delete;
    HistoryChangeStream& operator=(const HistoryChangeStream&) = delete;
    ~HistoryChangeStream();

    // The next revision; waits for one when none is buffered. Nothing once the stream has ended.
    // One waiter at a time. Cancelling the awaiting task ends the stream.
    Task<std::optional<std::uint64_t>> next();
    // The buffered revision, if any, without waiting.
    std::optional<std::uint64_t> tryNext();
    void cancel();

  private:
    explicit HistoryChangeStream(std::shared_ptr<Sink::State> state) : state_(std::move(state)) {}
    static Task<std::optional<std::uint64_t>> awaitNext(std::shared_ptr<Sink::State> state);
    static void terminate(const std::shared_ptr<Sink::State>& state);
    std::shared_ptr<Sink::State> state_;
};

} // namespace vell
