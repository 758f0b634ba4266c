#pragma once

#include "Base/Async/Executor.hpp"

#include <memory>

typedef struct _GMainContext GMainContext;

namespace vell {

// Runs jobs on a GLib main context: the application's main thread when built on the default
// context. Each post attaches an idle source at default priority to the context, so a job runs on a
// later iteration of whichever thread iterates that context, never inside post(). The jobs sit in
// our own mutex-guarded queue (GLib's locks are invisible to ThreadSanitizer), in posting order.
// Jobs still queued when the context is destroyed are dropped without running.
class MainExecutor final : public Executor {
  public:
    // nullptr means the global default context.
    explicit MainExecutor(GMainContext* context = nullptr);
    ~MainExecutor() override;
    MainExecutor(const MainExecutor&) = delete;
    MainExecutor& operator=(const MainExecutor&) = delete;

    void post(Job job) override;
    GMainContext* context() const noexcept { return context_; }

    struct Queue;

  private:
    GMainContext* context_;
    std::shared_ptr<Queue> queue_;
};

} // namespace vell
