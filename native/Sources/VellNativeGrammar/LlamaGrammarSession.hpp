#pragma once

#include "Cleanup/GrammarPromptContract.hpp"

#include <llama.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vell {

// One loaded cleanup model with its context and sampler chain. Owned by NativeGrammarRuntime and
// used only under its lock, one call at a time; nothing here is thread-safe. The destructor frees
// the sampler chain, the context and the model, in that order. Failures throw
// NativeGrammarRuntimeError.
class LlamaGrammarSession {
  public:
    static constexpr int contextTokens = 4096;
    static constexpr int physicalBatch = 512;
    static constexpr float temperature = 0.2f;
    static constexpr int firstPieceBytes = 32;

    // Loads the model file; a vocabulary that repeats a token's text is refused before llama.cpp
    // reads it. The runtime has started llama.cpp's backend and loaded its backend
    // libraries before the first call. Whatever was created before a failure is freed here.
    // `threads` is the most any decode will use (setThreads chooses fewer); they come from one pool
    // that lives as long as the session and whose idle threads sleep rather than spin.
    LlamaGrammarSession(const std::filesystem::path& modelPath, int threads);
    ~LlamaGrammarSession();
    LlamaGrammarSession(const LlamaGrammarSession&) = delete;
    LlamaGrammarSession& operator=(const LlamaGrammarSession&) = delete;

    // Whether the GGUF file's vocabulary gives two tokens the same text (an empty text counts
    // under the name llama.cpp gives it). False for a file that is not readable as GGUF.
    static bool vocabularyRepeatsAText(const std::filesystem::path& modelPath);

    const std::filesystem::path& modelPath() const noexcept { return modelPath_; }
    const llama_vocab* vocab() const noexcept { return vocab_; }

    // Threads for the decodes from now on, from 1 to the session's most.
    void setThreads(int threads);
    int threads() const noexcept { return threads_; }
    int maximumThreads() const noexcept { return maximumThreads_; }

    // Empties the context's memory and puts the sampler chain back in its initial state, so that
    // nothing of an earlier text reaches the next one.
    void reset();

    // The model's own chat template applied to the messages, with the model's turn opened.
    std::string formatChatTemplate(const std::vector<GrammarPromptContract::Message>& messages) const;

    // The prompt's tokens. Control tokens are recognised only in the template's own text: the
    // message contents (found in the prompt in order) are tokenised as plain text, so a dictation
    // that spells "<end_of_turn>" cannot end its turn. Otherwise the same tokens as one
    // llama_tokenize call over the whole prompt with special parsing.
    std::vector<llama_token> tokenize(const std::string& prompt,
                                      const std::vector<GrammarPromptContract::Message>& messages) const;

    struct Generation {
        std::string text; // every piece's bytes, repaired as UTF-8 once at the end
        int generated = 0;
        bool budgetUsed = false;
    };
    // Decodes the prompt in one call, then samples until an end-of-generation token or `budget`
    // tokens. The caller has reset the session and checked the prompt against the budget.
    Generation generate(const std::vector<llama_token>& prompt, int budget);

  private:
    void attachThreadPool();
    std::vector<llama_token> tokenizePlain(const std::string& text) const;

    std::filesystem::path modelPath_;
    llama_model* model_ = nullptr;
    llama_context* context_ = nullptr;
    const llama_vocab* vocab_ = nullptr;
    llama_sampler* sampler_ = nullptr;
    ggml_threadpool* threadPool_ = nullptr;
    void (*freeThreadPool_)(ggml_threadpool*) = nullptr;
    int maximumThreads_ = 1;
    int threads_ = 1;
    // Control, user-defined and unknown tokens with their texts, longest first, as llama.cpp
    // matches them.
    std::vector<std::pair<std::string, llama_token>> specialTokens_;
};

} // namespace vell
