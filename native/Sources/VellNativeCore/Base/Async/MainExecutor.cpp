#include "Base/Async/MainExecutor.hpp"

#include <deque>
#include <glib.h>
#include <mutex>

namespace vell {

struct MainExecutor::Queue {
    std::mutex mutex;
    std::deque<Job> jobs;
};

namespace {
using QueueRef = std::shared_ptr<MainExecutor::Queue>;

gboolean runOneJob(gpointer data) noexcept {
    auto& queue = **static_cast<QueueRef*>(data);
    Executor::Job job;
    {
        std::lock_guard lock(queue.mutex);
        if (queue.jobs.empty()) return G_SOURCE_REMOVE;
        job = std::move(queue.jobs.front());
        queue.jobs.pop_front();
    }
    job();
    return G_SOURCE_REMOVE;
}

void releaseQueue(gpointer data) noexcept {
    delete static_cast<QueueRef*>(data);
}
} // namespace

MainExecutor::MainExecutor(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      queue_(std::make_shared<Queue>()) {}

MainExecutor::~MainExecutor() {
    g_main_context_unref(context_);
}

void MainExecutor::post(Job job) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->jobs.push_back(std::move(job));
    }
    // One idle source per job; each takes the oldest job, so order follows the queue. The source
    // holds the queue, not this executor, so a late dispatch never touches a destroyed object.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOneJob, new QueueRef(queue_), releaseQueue);
    g_source_attach(source, context_);
    g_source_unref(source);
}

} // namespace vell
