#pragma once

#include "Cleanup/GrammarPromptContract.hpp"
#include "Protocols/NativeEnhancementResponse.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vell {

class LlamaGrammarSession;

// Runs the local writing-cleanup model through llama.cpp: loads it once and keeps it, builds the
// chat prompt for each transcript, lets the model rewrite it within the token budget and judges
// the answer with the cleanup safety rules. No failure leaves as an error: every one becomes an
// outcome. Responses carry version 2 and no session or request; the worker loop fills those in.
//
// Operations run one at a time under the runtime's lock (any thread may call; a second caller
// waits), so the context's memory is never shared between two texts. The lock is held for the
// whole model operation and nothing else is taken under it.
class NativeGrammarRuntime {
  public:
    // `backendDirectory` holds ggml's backend libraries (the application folder's lib); they are
    // loaded into the process once, before the first model. Silences llama.cpp's log.
    // `fixedThreads` pins every correction to that many threads instead of following the
    // machine's load (benchmarks compare the two).
    explicit NativeGrammarRuntime(std::filesystem::path backendDirectory,
                                  std::optional<int> fixedThreads = std::nullopt);
    // Frees a loaded session but leaves llama.cpp's backend running (shutdown() frees it).
    ~NativeGrammarRuntime();
    NativeGrammarRuntime(const NativeGrammarRuntime&) = delete;
    NativeGrammarRuntime& operator=(const NativeGrammarRuntime&) = delete;

    // Loads the model ahead of use: empty text, `unchanged` when loaded, `unavailable` when the
    // file cannot be read, `failed` when it does not load.
    NativeEnhancementResponse prepare(const std::filesystem::path& modelPath);

    // Cleans up one transcript. The text comes back trimmed on every path; `applied` carries the
    // model's trimmed answer, `unchanged` an answer equal to the transcript.
    NativeEnhancementResponse correct(std::string_view text, const std::filesystem::path& modelPath,
                                      const std::vector<std::string>& vocabulary);

    // Drops the loaded model and frees llama.cpp's backend if this runtime started it.
    void shutdown();

    // Whether a model is loaded, and which file it came from.
    std::optional<std::filesystem::path> loadedModel() const;

    // Threads for a machine with `processors` usable processors: two left free, from 1 to 8.
    static int threadCount(int processors) noexcept;
    // Threads for one correction when `idleProcessors` of them were idle lately: no more than
    // those, so that no thread of the model waits at a barrier for one that was descheduled (a
    // busy machine then slows a correction in proportion, as it slows one thread); at least 1 and
    // at most threadCount(processors).
    static int threadCount(int processors, int idleProcessors) noexcept;

    // Idle and total clock ticks, summed over the processors this process may run on
    // (/proc/stat); nothing when they cannot be read.
    struct ProcessorTimes {
        std::uint64_t idle = 0;
        std::uint64_t total = 0;
    };
    static std::optional<ProcessorTimes> processorTimes();
    // How many of `processors` were idle between two readings, rounded to the nearest.
    static int idleProcessors(const ProcessorTimes& before, const ProcessorTimes& after, int processors) noexcept;
    // Threads the last correction used.
    int lastThreads() const;
    // The processors this process may run on (its affinity mask).
    static int usableProcessors() noexcept;

    // The one-message form for a chat template that refuses a system message: the system text,
    // a blank line and the first user text as one user message, then the rest. Nothing when the
    // list does not start with a system message followed by another.
    static std::optional<std::vector<GrammarPromptContract::Message>>
    withoutSystemMessage(const std::vector<GrammarPromptContract::Message>& messages);

  private:
    LlamaGrammarSession& load(const std::filesystem::path& modelPath);

    mutable std::mutex mutex_;
    std::filesystem::path backendDirectory_;
    std::unique_ptr<LlamaGrammarSession> session_;
    bool backendStarted_ = false;
    int threadsForNow();

    std::optional<int> fixedThreads_;
    int lastThreads_ = 0;
    // Read when the model last finished work, so that the next reading sees others' load alone.
    std::optional<ProcessorTimes> sinceWork_;
};

} // namespace vell
