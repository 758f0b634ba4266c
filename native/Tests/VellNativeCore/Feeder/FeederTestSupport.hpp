#pragma once

#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/Task.hpp"
#include "Speech/LocalSpeechEngine.hpp"
#include "Speech/PCM16Audio.hpp"
#include "Speech/SpeechEngineError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vell::test {

// 16 kHz mono audio lasting `seconds`, numbered by `marker` in its first four bytes so that the
// engine can tell which chunk it got.
inline PCM16Audio numberedChunk(int marker, double seconds = 0.01) {
    const auto bytes = static_cast<std::size_t>(std::llround(seconds * 16000.0)) * 2;
    std::vector<std::uint8_t> samples(std::max<std::size_t>(bytes, 4), 0);
    for (int i = 0; i < 4; ++i)
        samples[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(static_cast<unsigned>(marker) >> (8 * i));
    return PCM16Audio(std::move(samples), 16000.0, 1);
}

inline int markerOf(const PCM16Audio& audio) {
    unsigned marker = 0;
    for (int i = 0; i < 4 && static_cast<std::size_t>(i) < audio.samples.size(); ++i)
        marker |= static_cast<unsigned>(audio.samples[static_cast<std::size_t>(i)]) << (8 * i);
    return static_cast<int>(marker);
}

// Runs the executor's jobs until `done()` holds or `seconds` pass; for work that finishes on other
// threads (the appends on the blocking pool) and posts back.
template <typename Done> bool driveUntil(ManualExecutor& executor, Done done, double seconds = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The error a finished task ended with, or none.
inline std::exception_ptr errorOf(const Task<void>& task) {
    try {
        task.result();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

// Stands in for the live speech engine, which needs a recognition worker and a speech model.
// Scripted per chunk (numbered from 1 in call order): it can lag on every append, fail one chunk,
// or stall chunks until released (a stalled append ignores its stop token, like a hung worker).
// It records what it received and how many appends ran at once.
class ScriptedLiveEngine final : public LocalSpeechEngine {
  public:
    // The text of the failure of call n.
    static std::string failureText(int call) {
        return "The live session dropped chunk " + std::to_string(call) + ".";
    }

    std::chrono::milliseconds lag{0};
    std::set<int> failOnCalls;
    std::set<int> stallOnCalls;
    bool stallEveryCall = false;
    // Runs inside every append, before anything else (e.g. to call back into the feeder).
    std::function<void()> duringAppend;

    SpeechEngineAvailability availability() override { return SpeechEngineAvailability::ready(); }
    void beginLiveSession(PartialResultHandler, std::stop_token) override {}
    RecognitionResult finishLiveSession(std::stop_token) override { return RecognitionResult("", true); }
    void cancelLiveSession() noexcept override {}

    void appendLiveAudio(const PCM16Audio& chunk, std::stop_token) override {
        int call = 0;
        bool stall = false;
        {
            std::lock_guard lock(mutex_);
            call = ++calls_;
            maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
            stall = stallEveryCall || stallOnCalls.count(call) > 0;
            if (stall) ++stalled_;
        }
        changed_.notify_all();
        if (duringAppend) duringAppend();
        if (lag.count() > 0) std::this_thread::sleep_for(lag);
        std::unique_lock lock(mutex_);
        if (stall) {
            changed_.wait(lock, [&] { return released_; });
            --stalled_;
        }
        received_.push_back(markerOf(chunk));
        --inFlight_;
        lock.unlock();
        changed_.notify_all();
        if (failOnCalls.count(call) > 0) throw SpeechEngineError::unavailable(failureText(call));
    }

    // Lets every stalled append (and every later one) go on.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            stallEveryCall = false;
            stallOnCalls.clear();
        }
        changed_.notify_all();
    }

    // Appends waiting for release() now.
    int stalled() const {
        std::lock_guard lock(mutex_);
        return stalled_;
    }

    std::vector<int> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int maxInFlight() const {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }
    int inFlight() const {
        std::lock_guard lock(mutex_);
        return inFlight_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int calls_ = 0;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    int stalled_ = 0;
    std::vector<int> received_;
};

} // namespace vell::test
