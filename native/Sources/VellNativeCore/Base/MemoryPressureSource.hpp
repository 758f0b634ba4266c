#pragma once

#include "Base/SystemMemoryPressure.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace vell {

// Reports memory pressure: a thread reads SystemMemoryPressure every `interval`.
// - onCritical: while the level is critical, every handler is called once per reading. Repeating
//   (rather than reporting only the change) means a process started while the machine is already
//   critical is told within one interval too; handlers are idempotent.
// - onLevelChange: each handler is called with the first level read after it subscribed and then
//   with every reading that differs from the last one it was given. A reading that gives no level
//   (neither file readable) is skipped.
class MemoryPressureSource {
  public:
    using Handler = std::function<void()>;
    using LevelHandler = std::function<void(MemoryPressureLevel)>;

    MemoryPressureSource(std::string pressurePath, std::string meminfoPath,
                         std::chrono::milliseconds interval);
    // Joins the thread: never destroy a source from one of its handlers.
    ~MemoryPressureSource();
    MemoryPressureSource(const MemoryPressureSource&) = delete;
    MemoryPressureSource& operator=(const MemoryPressureSource&) = delete;

    // The system's files, read every second; created on first use, never destroyed.
    static MemoryPressureSource& system();

    struct State;

    // Ends the subscription on destruction: no handler call starts afterwards, and one already
    // running has returned (unless the subscription is ended from its own handler). Outliving the
    // source is harmless.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

      private:
        void reset() noexcept;
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    // Handlers run on the source's thread; they must be safe to call from any thread, more than once.
    [[nodiscard]] Subscription onCritical(Handler handler);
    [[nodiscard]] Subscription onLevelChange(LevelHandler handler);

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace vell
