#include "NativeGrammarRuntime.hpp"

#include "Cleanup/GrammarSafetyContract.hpp"
#include "LlamaGrammarSession.hpp"
#include "NativeGrammarRuntimeError.hpp"
#include "Base/UnicodeText.hpp"

#include <ggml-backend.h>
#include <llama.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

namespace vell {

namespace {

void discardLlamaLog(ggml_log_level, const char*, void*) {}

NativeEnhancementResponse response(std::string text, GrammarCorrectionOutcome outcome) {
    return NativeEnhancementResponse(std::move(text), outcome, 2, std::nullopt, std::nullopt);
}

// Readable by this process and not a folder.
bool isReadableFile(const std::filesystem::path& path) {
    std::error_code error;
    return ::access(path.c_str(), R_OK) == 0 && !std::filesystem::is_directory(path, error);
}

} // namespace

NativeGrammarRuntime::NativeGrammarRuntime(std::filesystem::path backendDirectory, std::optional<int> fixedThreads)
    : backendDirectory_(std::move(backendDirectory)), fixedThreads_(fixedThreads) {
    llama_log_set(discardLlamaLog, nullptr);
}

NativeGrammarRuntime::~NativeGrammarRuntime() = default;

int NativeGrammarRuntime::threadCount(int processors) noexcept {
    return std::min(std::max(processors - 2, 1), 8);
}

int NativeGrammarRuntime::threadCount(int processors, int othersRunning) noexcept {
    const int idle = processors - std::max(othersRunning, 0);
    return std::clamp(idle, 1, threadCount(processors));
}

std::optional<int> NativeGrammarRuntime::runnableTasks() {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        constexpr std::string_view key = "procs_running ";
        if (!line.starts_with(key)) continue;
        int count = 0;
        const char* begin = line.data() + key.size();
        const auto [end, error] = std::from_chars(begin, line.data() + line.size(), count);
        if (error != std::errc() || end == begin || count < 1) return std::nullopt;
        return count;
    }
    return std::nullopt;
}

int NativeGrammarRuntime::lastThreads() const {
    std::lock_guard lock(mutex_);
    return lastThreads_;
}

int NativeGrammarRuntime::usableProcessors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(CPU_COUNT(&set), 1);
    }
    return static_cast<int>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
}

std::optional<std::vector<GrammarPromptContract::Message>>
NativeGrammarRuntime::withoutSystemMessage(const std::vector<GrammarPromptContract::Message>& messages) {
    if (messages.size() < 2 || messages[0].role != "system") {
        return std::nullopt;
    }
    std::vector<GrammarPromptContract::Message> folded;
    folded.push_back({"user", messages[0].content + "\n\n" + messages[1].content});
    folded.insert(folded.end(), messages.begin() + 2, messages.end());
    return folded;
}

std::optional<std::filesystem::path> NativeGrammarRuntime::loadedModel() const {
    std::lock_guard lock(mutex_);
    if (!session_) {
        return std::nullopt;
    }
    return session_->modelPath();
}

LlamaGrammarSession& NativeGrammarRuntime::load(const std::filesystem::path& modelPath) {
    if (session_) {
        if (session_->modelPath() == modelPath) {
            return *session_;
        }
        // Another model was asked for: free this one before loading that one.
        session_.reset();
    }
    if (!backendStarted_) {
        // ggml's backends are separate libraries; they must be in the process before any model.
        static std::once_flag backendsLoaded;
        std::call_once(backendsLoaded,
                       [this] { ggml_backend_load_all_from_path(backendDirectory_.c_str()); });
        llama_backend_init();
        backendStarted_ = true;
    }
    session_ = std::make_unique<LlamaGrammarSession>(modelPath, fixedThreads_.value_or(threadCount(usableProcessors())));
    return *session_;
}

NativeEnhancementResponse NativeGrammarRuntime::prepare(const std::filesystem::path& modelPath) {
    std::lock_guard lock(mutex_);
    if (!isReadableFile(modelPath)) {
        return response("", GrammarCorrectionOutcome::unavailable);
    }
    try {
        load(modelPath);
        return response("", GrammarCorrectionOutcome::unchanged);
    } catch (const NativeGrammarRuntimeError&) {
        return response("", GrammarCorrectionOutcome::failed);
    }
}

NativeEnhancementResponse NativeGrammarRuntime::correct(std::string_view text,
                                                        const std::filesystem::path& modelPath,
                                                        const std::vector<std::string>& vocabulary) {
    std::lock_guard lock(mutex_);
    std::string trimmed = UnicodeText::trimmed(text);
    if (auto outcome = GrammarSafetyContract::eligibility(trimmed)) {
        return response(std::move(trimmed), *outcome);
    }
    if (!isReadableFile(modelPath)) {
        return response(std::move(trimmed), GrammarCorrectionOutcome::unavailable);
    }

    LlamaGrammarSession::Generation generation;
    try {
        LlamaGrammarSession& session = load(modelPath);
        // The load is read for each correction: it is what the machine does now that counts.
        session.setThreads(fixedThreads_.value_or(
            threadCount(usableProcessors(), runnableTasks().value_or(1) - 1)));
        lastThreads_ = session.threads();
        const auto pair = GrammarPromptContract::messages(trimmed, vocabulary);
        std::vector<GrammarPromptContract::Message> messages(pair.begin(), pair.end());
        const int budget = GrammarSafetyContract::tokenBudget(trimmed);

        session.reset();
        std::string prompt;
        try {
            prompt = session.formatChatTemplate(messages);
        } catch (const NativeGrammarRuntimeError&) {
            auto folded = withoutSystemMessage(messages);
            if (!folded) {
                throw;
            }
            messages = std::move(*folded);
            prompt = session.formatChatTemplate(messages);
        }
        const auto tokens = session.tokenize(prompt, messages);
        if (static_cast<int>(tokens.size()) >= LlamaGrammarSession::contextTokens - budget) {
            throw NativeGrammarRuntimeError(NativeGrammarRuntimeError::Case::promptTooLong);
        }
        if (tokens.empty()) {
            throw NativeGrammarRuntimeError(NativeGrammarRuntimeError::Case::tokenization);
        }
        generation = session.generate(tokens, budget);
    } catch (const NativeGrammarRuntimeError&) {
        return response(std::move(trimmed), GrammarCorrectionOutcome::failed);
    }

    std::string answer = UnicodeText::trimmed(generation.text);
    if (generation.budgetUsed || answer.empty() || !GrammarSafetyContract::accepts(trimmed, answer)) {
        return response(std::move(trimmed), GrammarCorrectionOutcome::rejected);
    }
    if (UnicodeText::canonicallyEqual(answer, trimmed)) {
        return response(std::move(answer), GrammarCorrectionOutcome::unchanged);
    }
    return response(std::move(answer), GrammarCorrectionOutcome::applied);
}

void NativeGrammarRuntime::shutdown() {
    std::lock_guard lock(mutex_);
    session_.reset();
    if (backendStarted_) {
        llama_backend_free();
        backendStarted_ = false;
    }
}

} // namespace vell
