#include "Base/Async/SerialQueue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>

namespace vell {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool closing = false;
    std::stop_source stop;
};

namespace {
void drain(const std::shared_ptr<SerialQueue::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->closing || !state->jobs.empty(); });
        if (state->jobs.empty()) return; // closing and nothing left
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}
} // namespace

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, name = name.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        drain(state);
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->stop.request_stop();
    state_->changed.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialQueue::dispatch(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->changed.notify_one();
}

std::stop_token SerialQueue::stopToken() const noexcept {
    return state_->stop.get_token();
}

bool SerialQueue::isCurrent() const noexcept {
    return thread_.get_id() == std::this_thread::get_id();
}

} // namespace vell
