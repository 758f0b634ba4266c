/*
 * Answers speech decodes from a test's script and lets the test watch and pause code that decodes
 * on another thread. The order of use is to load a model set, make a recognizer, load the set into
 * it and then decode; a recognizer throws if it decodes before that load. Recognizers hand their
 * decodes back to the runtime that made them, so the script, the counters and the holds sit
 * together under one mutex. A single condition variable announces both started calls and changed
 * holds.
 */
#pragma once

#include "VellPlatform/SpeechRuntime/ParakeetRuntime.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vell::test {

// Stands in for the Parakeet runtime, whose models cannot exist here. Decodes answer from a
// script (results or failures, then a fallback), and decodes and model-set loads can be held
// until the test releases them. Records every decoded buffer, every load and every recognizer
// made and cleaned up. Decoder states count the decodes they have been through.
class ScriptedParakeetRuntime final : public ParakeetRuntime {
  public:
    struct DecodeCall {
        int recognizer = 0;
        std::vector<float> samples;
        double sampleRate = 0;
        // Copied before the decode advances the state, so a fresh state is recorded with 0 and the
        // same state on its next decode with 1.
        ParakeetDecoderState state; // as it came in
    };

    static constexpr int layerCount = 2;

    // --- script ---
    void setModelSetPresent(bool present) {
        std::lock_guard guard(mutex_);
        present_ = present;
    }
    void scriptResult(ParakeetDecodeResult result) {
        std::lock_guard guard(mutex_);
        // The result is captured by value, so the entry stays valid however long it waits in the
        // queue.
        script_.push_back([result](const DecodeCall&) { return result; });
    }
    void scriptText(std::string text) { scriptResult({std::move(text), 0.9f, std::nullopt}); }
    void scriptFailure(std::string message) {
        std::lock_guard guard(mutex_);
        // A failure takes one place in the queue like a result does, and throws only when a decode
        // reaches it.
        script_.push_back(
            [message](const DecodeCall&) -> ParakeetDecodeResult { throw SpeechRuntimeError(message); });
    }
    void setFallback(ParakeetDecodeResult result) {
        std::lock_guard guard(mutex_);
        fallback_ = std::move(result);
    }
    void failModelSetLoads(bool fail) {
        std::lock_guard guard(mutex_);
        failLoads_ = fail;
    }
    void failRecognizerLoads(bool fail) {
        std::lock_guard guard(mutex_);
        failRecognizerLoads_ = fail;
    }
    // Held calls wait inside the runtime until released.
    void holdDecodes(bool hold) {
        std::lock_guard guard(mutex_);
        holdDecodes_ = hold;
        // Waiting decodes sleep until notified, so without this a release would go unseen.
        changed_.notify_all();
    }
    void holdModelSetLoads(bool hold) {
        std::lock_guard guard(mutex_);
        holdLoads_ = hold;
        changed_.notify_all();
    }
    // Runs inside every decode, before it is held or answered.
    void onDecode(std::function<void(const DecodeCall&)> hook) {
        std::lock_guard guard(mutex_);
        onDecode_ = std::move(hook);
    }

    // --- observation ---
    bool waitForDecodesStarted(std::size_t count, double seconds = 30) {
        std::unique_lock guard(mutex_);
        // The count runs from construction, not from this call: after two decodes, waiting for 3
        // waits for one more. Returns false if the time runs out first.
        return changed_.wait_for(guard, std::chrono::duration<double>(seconds),
                                 [&] { return decodesStarted_ >= count; });
    }
    bool waitForModelSetLoadsStarted(int count, double seconds = 30) {
        std::unique_lock guard(mutex_);
        // Loads are counted before they are held, so this can return true while the load is still
        // waiting, which lets a test act in the middle of it.
        return changed_.wait_for(guard, std::chrono::duration<double>(seconds),
                                 [&] { return loads_ >= count; });
    }
    std::vector<DecodeCall> decodes() const {
        std::lock_guard guard(mutex_);
        return decodes_;
    }
    int modelSetLoads() const {
        std::lock_guard guard(mutex_);
        return loads_;
    }
    int recognizersMade() const {
        std::lock_guard guard(mutex_);
        return made_;
    }
    int recognizersCleanedUp() const {
        std::lock_guard guard(mutex_);
        return cleanedUp_;
    }
    int recognizerModelLoads() const {
        std::lock_guard guard(mutex_);
        return recognizerLoads_;
    }

    // --- ParakeetRuntime ---
    bool hasModelSet(const std::filesystem::path&, const ParakeetModelVariant& variant) override {
        std::lock_guard guard(mutex_);
        // Only this one variant is ever reported as present; another variant gives false even when
        // the model set is set as present.
        return present_ && variant == ParakeetModelVariant{2, true};
    }

    std::shared_ptr<const ParakeetModelSet> loadModelSet(const std::filesystem::path&,
                                                         const ParakeetModelVariant&) override {
        std::unique_lock guard(mutex_);
        ++loads_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return !holdLoads_; });
        // Checked after the hold, so a test can still decide the outcome of a load that is already
        // waiting. A failed load stays counted.
        if (failLoads_) throw SpeechRuntimeError("scripted model-set load failure");
        return std::make_shared<ParakeetModelSet>();
    }

    std::shared_ptr<ParakeetRecognizer> makeRecognizer() override {
        std::lock_guard guard(mutex_);
        // Ids start at 1. The recognizer keeps a reference to this runtime, which must therefore
        // outlive it.
        return std::make_shared<Recognizer>(*this, ++made_);
    }

    // The values start as a single 0, the element that decode counts up.
    ParakeetDecoderState makeDecoderState(int layers) override { return {layers, {0}}; }

  private:
    class Recognizer final : public ParakeetRecognizer {
      public:
        Recognizer(ScriptedParakeetRuntime& runtime, int id) : runtime_(runtime), id_(id) {}
        void loadModels(std::shared_ptr<const ParakeetModelSet> models) override {
            std::lock_guard guard(runtime_.mutex_);
            // Misuse throws std::logic_error, unlike the scripted failures, which throw
            // SpeechRuntimeError, so a test can tell a wrong call order from a planned failure.
            // Misuse is not counted as a load.
            if (!models || cleaned_) throw std::logic_error("no models or used after clean-up");
            ++runtime_.recognizerLoads_;
            // Thrown before loaded_ is set, so after a failed load the recognizer still reports 0
            // layers and refuses to decode.
            if (runtime_.failRecognizerLoads_) throw SpeechRuntimeError("scripted recognizer load failure");
            loaded_ = true;
        }
        int decoderLayerCount() override { return loaded_ ? layerCount : 0; }
        ParakeetDecodeResult decode(std::span<const float> samples, double sampleRate,
                                    ParakeetDecoderState& state) override {
            if (!loaded_ || cleaned_) throw std::logic_error("decode without models or after clean-up");
            // The runtime's decode locks the mutex itself; std::mutex is not recursive, so it must
            // not be held here.
            return runtime_.decode(id_, samples, sampleRate, state);
        }
        void cleanUp() noexcept override {
            std::lock_guard guard(runtime_.mutex_);
            // Repeated clean-ups count once, so the total can be compared with the number of
            // recognizers made.
            if (!cleaned_) ++runtime_.cleanedUp_;
            cleaned_ = true;
        }

      private:
        ScriptedParakeetRuntime& runtime_;
        const int id_;
        bool loaded_ = false;
        bool cleaned_ = false;
    };

    // Works in three steps: record the call and announce it, run the hook, then wait for the hold
    // and take an answer. The lock is dropped between the steps.
    ParakeetDecodeResult decode(int recognizer, std::span<const float> samples, double sampleRate,
                                ParakeetDecoderState& state) {
        DecodeCall call{recognizer, std::vector<float>(samples.begin(), samples.end()), sampleRate, state};
        std::function<ParakeetDecodeResult(const DecodeCall&)> answer;
        std::function<void(const DecodeCall&)> hook;
        {
            std::unique_lock guard(mutex_);
            decodes_.push_back(call);
            ++decodesStarted_;
            changed_.notify_all();
            hook = onDecode_;
        }
        // Runs on a copy and without the lock, so the hook may itself call the script and
        // observation methods without deadlocking.
        if (hook) hook(call);
        {
            std::unique_lock guard(mutex_);
            changed_.wait(guard, [&] { return !holdDecodes_; });
            // The answer is chosen after the hold ends, so results scripted during a hold still
            // count. With "a" and "b" scripted, the first two decodes to get here take them and a
            // third gets the fallback. Among concurrent decodes this order can differ from the
            // recorded one.
            if (!script_.empty()) {
                answer = std::move(script_.front());
                script_.pop_front();
            } else {
                const ParakeetDecodeResult fallback = fallback_;
                answer = [fallback](const DecodeCall&) { return fallback; };
            }
        }
        // Happens before the answer runs, so a decode that ends in a scripted failure advances the
        // state too. A state without values is left alone.
        if (!state.values.empty()) state.values[0] += 1;
        return answer(call);
    }

    mutable std::mutex mutex_;
    // Shared by waiters with different conditions, hence notify_all: notify_one could wake one
    // whose condition is still false and leave the right one asleep.
    std::condition_variable changed_;
    bool present_ = true;
    bool failLoads_ = false;
    bool failRecognizerLoads_ = false;
    bool holdDecodes_ = false;
    bool holdLoads_ = false;
    std::deque<std::function<ParakeetDecodeResult(const DecodeCall&)>> script_;
    ParakeetDecodeResult fallback_{"", 0.0f, std::nullopt};
    std::function<void(const DecodeCall&)> onDecode_;
    std::vector<DecodeCall> decodes_;
    std::size_t decodesStarted_ = 0;
    int loads_ = 0;
    int made_ = 0;
    int cleanedUp_ = 0;
    int recognizerLoads_ = 0;
};

} // namespace vell::test
