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
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>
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

int NativeGrammarRuntime::threadCount(int processors, int idleProcessors) noexcept {
    return std::clamp(idleProcessors, 1, threadCount(processors));
}

std::optional<NativeGrammarRuntime::ProcessorTimes> NativeGrammarRuntime::processorTimes() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const bool masked = sched_getaffinity(0, sizeof usable, &usable) == 0;
    std::ifstream stat("/proc/stat");
    ProcessorTimes times;
    bool found = false;
    for (std::string line; std::getline(stat, line);) {
        // "cpuN user nice system idle iowait irq softirq steal ..."; the first line sums them all.
        if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        int processor = 0;
        fields >> processor;
        if (masked && (processor < 0 || processor >= CPU_SETSIZE || !CPU_ISSET(processor, &usable))) continue;
        std::uint64_t value = 0;
        for (int column = 0; column < 8 && fields >> value; ++column) {
            times.total += value;
            if (column == 3 || column == 4) times.idle += value; // idle, iowait
        }
        found = true;
    }
    if (!found) return std::nullopt;
    return times;
}

int NativeGrammarRuntime::idleProcessors(const ProcessorTimes& before, const ProcessorTimes& after,
                                         int processors) noexcept {
    if (after.total <= before.total || after.idle < before.idle) return processors;
    const double share = double(after.idle - before.idle) / double(after.total - before.total);
    return static_cast<int>(std::lround(std::clamp(share, 0.0, 1.0) * processors));
}

int NativeGrammarRuntime::threadsForNow() {
    if (fixedThreads_) return *fixedThreads_;
    const int processors = usableProcessors();
    std::optional<ProcessorTimes> now = processorTimes();
    if (!now) return threadCount(processors);
    // Ticks are 10 ms: back-to-back corrections look at a short window of their own instead.
    constexpr std::uint64_t fewestTicksPerProcessor = 10;
    if (!sinceWork_ || now->total < sinceWork_->total + fewestTicksPerProcessor * std::uint64_t(processors)) {
        sinceWork_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = processorTimes();
        if (!now) return threadCount(processors);
    }
    return threadCount(processors, idleProcessors(*sinceWork_, *now, processors));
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
    sinceWork_ = processorTimes();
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
        session.setThreads(threadsForNow());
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
        sinceWork_ = processorTimes();
    } catch (const NativeGrammarRuntimeError&) {
        sinceWork_ = processorTimes();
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
