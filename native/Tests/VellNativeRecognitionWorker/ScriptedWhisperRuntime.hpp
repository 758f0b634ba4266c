/*
 * Builds fake Whisper runtimes that share one script, so a test can set the answers in one place
 * and read back what was constructed, loaded and transcribed. The test takes the factory from the
 * script and passes it on; each runtime built keeps the script alive and consults it when called.
 * The tokenizer, the multilingual flag and the loaded state belong to the single runtime.
 * Counters, recorded calls and the load hold are guarded by the script's mutex.
 */
#pragma once

#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"
#include "VellPlatform/SpeechRuntime/WhisperRuntime.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vell::test {

// Stands in for the Whisper runtime, whose compiled models cannot exist here. One script serves
// every runtime its factory builds: the widths the "loaded" decoder and encoder report, the
// language table, the transcription results, failures of construction, and a hold that keeps
// model loads waiting until the test releases them. Loading calls the configuration's tokenizer
// hook as the runtime does, after `beforeTokenizerHook`.
class ScriptedWhisperScript : public std::enable_shared_from_this<ScriptedWhisperScript> {
  public:
    struct TranscribeCall {
        std::vector<float> samples;
        WhisperDecodingOptions options;
    };

    // Read when a runtime is asked, so a later change shows in runtimes already loaded. An empty
    // value makes a loaded runtime report no width, as an unloaded one does.
    std::optional<int> logitsWidth = 51'865;
    std::optional<int> embeddingWidth = 768;
    std::vector<std::string> languageCodes;
    std::vector<WhisperTranscriptionResult> results;
    std::function<void()> beforeTokenizerHook;
    // Counts down with each failure: at 2, the next two constructions throw and the third
    // succeeds.
    int failConstructions = 0; // the next this many constructions throw

    // --- observed (under the mutex) ---
    int constructions() const {
        std::lock_guard guard(mutex_);
        return constructions_;
    }
    int loads() const {
        std::lock_guard guard(mutex_);
        return loads_;
    }
    std::vector<WhisperRuntimeConfiguration> configurations() const {
        std::lock_guard guard(mutex_);
        return configurations_;
    }
    std::vector<TranscribeCall> transcribeCalls() const {
        std::lock_guard guard(mutex_);
        return transcribeCalls_;
    }

    void holdLoads(bool hold) {
        {
            std::lock_guard guard(mutex_);
            holdLoads_ = hold;
        }
        // Notified after the lock is released, so a woken load does not at once block on the
        // mutex.
        changed_.notify_all();
    }

    WhisperRuntimeFactory factory() {
        // Needs the script to be owned by a std::shared_ptr already, otherwise this throws
        // std::bad_weak_ptr. The captured pointer keeps the script alive as long as the factory.
        auto self = shared_from_this();
        return [self](const WhisperRuntimeConfiguration& configuration) -> std::unique_ptr<WhisperRuntime> {
            {
                std::lock_guard guard(self->mutex_);
                ++self->constructions_;
                // Recorded before the failure check, so failed constructions appear in both the
                // count and the configurations.
                self->configurations_.push_back(configuration);
                if (self->failConstructions > 0) {
                    --self->failConstructions;
                    throw SpeechRuntimeError("scripted construction failure");
                }
            }
            return std::make_unique<Runtime>(self, configuration);
        };
    }

  private:
    class Runtime final : public WhisperRuntime {
      public:
        Runtime(std::shared_ptr<ScriptedWhisperScript> script, WhisperRuntimeConfiguration configuration)
            : script_(std::move(script)), configuration_(std::move(configuration)) {}

        void loadModels(bool) override {
            {
                std::unique_lock lock(script_->mutex_);
                // Counted before the wait, so a test can poll loads() to learn that a held load
                // has begun.
                ++script_->loads_;
                script_->changed_.wait(lock, [this] { return !script_->holdLoads_; });
            }
            // Set before the hooks run, so that a hook asking this runtime for its widths gets the
            // scripted ones. The lock is already released here, which lets the hooks call the
            // script's own methods without deadlocking.
            loaded_ = true;
            if (script_->beforeTokenizerHook) script_->beforeTokenizerHook();
            if (configuration_.tokenizerHook) configuration_.tokenizerHook(*this);
        }
        std::optional<std::filesystem::path> modelFolder() const override {
            return configuration_.modelFolder;
        }
        std::optional<int> logitsWidth() const override {
            return loaded_ ? script_->logitsWidth : std::nullopt;
        }
        std::optional<int> embeddingWidth() const override {
            return loaded_ ? script_->embeddingWidth : std::nullopt;
        }
        void setMultilingual(bool multilingual) override { multilingual_ = multilingual; }
        bool isMultilingual() const override { return multilingual_; }
        void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override {
            tokenizer_ = std::move(tokenizer);
        }
        std::shared_ptr<const WhisperTokenizer> tokenizer() const override { return tokenizer_; }
        // Unlike the widths, available before the models are loaded.
        std::vector<std::string> languageCodes() const override { return script_->languageCodes; }
        std::vector<WhisperTranscriptionResult> transcribe(std::span<const float> samples,
                                                           const WhisperDecodingOptions& options) override {
            std::lock_guard guard(script_->mutex_);
            // The samples are copied because a span does not own them and the caller's buffer may
            // be gone when the test looks.
            script_->transcribeCalls_.push_back({{samples.begin(), samples.end()}, options});
            // The results are not used up: each call gets the full list, whatever its samples and
            // options.
            return script_->results;
        }

      private:
        std::shared_ptr<ScriptedWhisperScript> script_;
        WhisperRuntimeConfiguration configuration_;
        bool loaded_ = false;
        bool multilingual_ = false;
        std::shared_ptr<const WhisperTokenizer> tokenizer_;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holdLoads_ = false;
    int constructions_ = 0;
    int loads_ = 0;
    std::vector<WhisperRuntimeConfiguration> configurations_;
    std::vector<TranscribeCall> transcribeCalls_;
};

} // namespace vell::test
