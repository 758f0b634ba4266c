#include "Base/Async/SerialQueue.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>

namespace vell {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;
    // Timed jobs by (deadline, id): ids grow, so equal deadlines keep their order.
    std::map<std::pair<std::chrono::steady_clock::time_point, TimedJobId>, Job> timed;
    std::map<TimedJobId, std::chrono::steady_clock::time_point> deadlines;
    TimedJobId nextTimedId = 1;
    bool closing = false;
    std::stop_source stop;
};

namespace {
// The earliest timed job once it is due, taken out; none otherwise. Under the state's mutex.
SerialQueue::Job takeDue(SerialQueue::State& state) {
    if (state.timed.empty() || state.timed.begin()->first.first > std::chrono::steady_clock::now())
        return nullptr;
    auto first = state.timed.begin();
    state.deadlines.erase(first->first.second);
    SerialQueue::Job job = std::move(first->second);
    state.timed.erase(first);
    return job;
}

void drain(const std::shared_ptr<SerialQueue::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        // A due timed job goes first: it stays cancellable until the moment it starts.
        SerialQueue::Job job = state->closing ? nullptr : takeDue(*state);
        if (!job) {
            if (state->jobs.empty()) {
                if (state->closing) return; // nothing left
                // steady_clock is the uptime clock here (CLOCK_MONOTONIC).
                if (state->timed.empty())
                    state->changed.wait(lock);
                else
                    state->changed.wait_until(lock, state->timed.begin()->first.first);
                continue;
            }
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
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

SerialQueue::TimedJobId SerialQueue::dispatchAfter(double seconds, Job job) {
    // NaN and negative delays: at once. The cap is far beyond any real wait, well inside the clock.
    seconds = seconds > 0 ? std::min(seconds, 1e9) : 0.0;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    TimedJobId id;
    bool earliest;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextTimedId++;
        state_->timed.emplace(std::pair{deadline, id}, std::move(job));
        state_->deadlines.emplace(id, deadline);
        earliest = state_->timed.begin()->first.second == id;
    }
    // Only a new earliest deadline changes how long the thread sleeps; on the queue's own
    // thread there is nobody waiting to wake.
    if (earliest && !isCurrent()) state_->changed.notify_one();
    return id;
}

void SerialQueue::cancel(TimedJobId id) {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->deadlines.find(id);
    if (found == state_->deadlines.end()) return;
    state_->timed.erase(std::pair{found->second, id});
    state_->deadlines.erase(found);
}

std::stop_token SerialQueue::stopToken() const noexcept {
    return state_->stop.get_token();
}

bool SerialQueue::isCurrent() const noexcept {
    return thread_.get_id() == std::this_thread::get_id();
}

} // namespace vell
