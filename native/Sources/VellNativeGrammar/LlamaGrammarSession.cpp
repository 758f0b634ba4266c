/*
 * Runs a GGUF language model through llama.cpp: it loads the model, renders chat messages into a
 * prompt, turns that into tokens and generates an answer. The constructor builds the model,
 * context, optional thread pool and sampler, and the other methods share them. A request goes
 * through formatChatTemplate, then tokenize with the same messages, then generate. Context memory
 * and sampler state outlive a generation, so reset has to come before the next unrelated prompt.
 * Failures are thrown as NativeGrammarRuntimeError with a case for the stage that failed.
 */
#include "LlamaGrammarSession.hpp"

#include "Base/Utf8.hpp"
#include "NativeGrammarRuntimeError.hpp"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gguf.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace vell {

namespace {

using Error = NativeGrammarRuntimeError;

// The batch is freed on every path, the error paths of decoding included.
struct BatchGuard {
    llama_batch batch;
    // Room for the given number of tokens, without embeddings, each belonging to at most one
    // sequence.
    explicit BatchGuard(int capacity) : batch(llama_batch_init(capacity, 0, 1)) {}
    ~BatchGuard() { llama_batch_free(batch); }
    BatchGuard(const BatchGuard&) = delete;
    BatchGuard& operator=(const BatchGuard&) = delete;
};

// llama.cpp's chat formatter trims message contents with isspace before it inserts them.
std::string_view asciiTrimmed(std::string_view text) {
    // The characters isspace accepts in the C locale. Text made only of these gives an empty view.
    constexpr std::string_view spaces = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

// A piece of the prompt. Template text may still be split at special tokens, content is never
// searched for them, and a token piece carries its id with no text.
struct Fragment {
    enum class Kind { templateText, content, token } kind;
    std::string text;
    llama_token token = LLAMA_TOKEN_NULL;
};

struct GgufDeleter {
    void operator()(gguf_context* context) const noexcept { gguf_free(context); }
};

} // namespace

bool LlamaGrammarSession::vocabularyRepeatsAText(const std::filesystem::path& modelPath) {
    // The first field asks for no tensor allocation, so this reads the metadata and not the
    // weights.
    const gguf_init_params params{true, nullptr};
    const std::unique_ptr<gguf_context, GgufDeleter> file(gguf_init_from_file(modelPath.c_str(), params));
    if (!file) {
        return false; // not readable as GGUF: the model load says so
    }
    const int64_t key = gguf_find_key(file.get(), "tokenizer.ggml.tokens");
    // A missing or differently typed token list counts as no repeat, which leaves the verdict to
    // the model load.
    if (key < 0 || gguf_get_kv_type(file.get(), key) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(file.get(), key) != GGUF_TYPE_STRING) {
        return false;
    }
    const std::size_t count = gguf_get_arr_n(file.get(), key);
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> renamed; // stable storage for the names llama.cpp gives empty tokens
    // This reserve is needed for correctness: the set holds views into these strings, and a short
    // string keeps its characters inside the object, so a reallocation would leave the views
    // dangling.
    renamed.reserve(count);
    seen.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view text = gguf_get_arr_str(file.get(), key, i);
        if (text.empty()) {
            // Several empty tokens are therefore no repeat: number 7 counts as "[EMPTY_7]". It
            // collides only if another token is spelled exactly like that.
            renamed.push_back("[EMPTY_" + std::to_string(i) + "]");
            text = renamed.back();
        }
        if (!seen.insert(text).second) {
            return true;
        }
    }
    return false;
}

// The destructor does not run when a constructor throws, so each failure below frees by hand what
// has been created up to that point. A new resource has to be added to the later failure paths as
// well as to the destructor.
LlamaGrammarSession::LlamaGrammarSession(const std::filesystem::path& modelPath, int threads)
    : modelPath_(modelPath) {
    // llama.cpp aborts the whole process on a vocabulary that names two tokens alike.
    if (vocabularyRepeatsAText(modelPath)) {
        throw Error(Error::Case::vocabulary);
    }
    llama_model_params modelParams = llama_model_default_params();
    modelParams.n_gpu_layers = -1;
    model_ = llama_model_load_from_file(modelPath.c_str(), modelParams);
    if (model_ == nullptr) {
        throw Error(Error::Case::modelLoad);
    }
    vocab_ = llama_model_get_vocab(model_);
    if (vocab_ == nullptr) {
        llama_model_free(model_);
        throw Error(Error::Case::modelLoad);
    }

    // The starting count, at least 1, is also the ceiling for setThreads and the size of the
    // thread pool.
    maximumThreads_ = threads_ = std::max(threads, 1);
    llama_context_params contextParams = llama_context_default_params();
    contextParams.n_ctx = contextTokens;
    // A logical batch as large as the context lets generate pass a whole prompt in one decode
    // call; llama.cpp then computes it in pieces of at most n_ubatch tokens.
    contextParams.n_batch = contextTokens;
    contextParams.n_ubatch = physicalBatch;
    contextParams.n_threads = threads_;
    contextParams.n_threads_batch = threads_;
    context_ = llama_init_from_model(model_, contextParams);
    if (context_ == nullptr) {
        llama_model_free(model_);
        throw Error(Error::Case::contextLoad);
    }
    attachThreadPool();

    sampler_ = llama_sampler_chain_init(llama_sampler_chain_default_params());
    if (sampler_ == nullptr) {
        // The context goes before the pool attached to it, and the model goes last because the
        // context refers to it. The destructor keeps the same order.
        llama_free(context_);
        if (threadPool_ != nullptr) freeThreadPool_(threadPool_);
        llama_model_free(model_);
        throw Error(Error::Case::contextLoad);
    }
    // Samplers run in the order they are added: the temperature scales the scores, then the second
    // one draws a token. Its fixed seed makes the draws repeatable after a reset.
    llama_sampler_chain_add(sampler_, llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(sampler_, llama_sampler_init_dist(0));

    const llama_token count = llama_vocab_n_tokens(vocab_);
    for (llama_token id = 0; id < count; ++id) {
        const auto attributes = llama_vocab_get_attr(vocab_, id);
        // Gathers the tokens that tokenize has to recognise as whole units in template text;
        // ordinary vocabulary is skipped.
        if ((attributes &
             (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN)) == 0) {
            continue;
        }
        const char* text = llama_vocab_get_text(vocab_, id);
        if (text != nullptr && *text != '\0') {
            specialTokens_.emplace_back(text, id);
        }
    }
    // Longest first, so that a special text contained in a longer one cannot break the longer one
    // apart. Texts of equal length stay in id order.
    std::stable_sort(specialTokens_.begin(), specialTokens_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

LlamaGrammarSession::~LlamaGrammarSession() {
    llama_sampler_free(sampler_);
    llama_free(context_);
    if (threadPool_ != nullptr) freeThreadPool_(threadPool_);
    llama_model_free(model_);
}

void LlamaGrammarSession::attachThreadPool() {
    // Without a pool of its own, ggml starts threads for every decode that spin between their
    // steps; on a busy machine a spinning thread takes the processor a descheduled one needs.
    // The CPU backend is a loaded library: its pool functions come through the backend registry.
    // Without them the context keeps ggml's own threads.
    ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_reg_t registry = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    if (registry == nullptr) return;
    auto* create = reinterpret_cast<decltype(&ggml_threadpool_new)>(
        ggml_backend_reg_get_proc_address(registry, "ggml_threadpool_new"));
    auto* release = reinterpret_cast<decltype(&ggml_threadpool_free)>(
        ggml_backend_reg_get_proc_address(registry, "ggml_threadpool_free"));
    // Both functions or neither: a pool that could not be freed again must not be created.
    if (create == nullptr || release == nullptr) return;
    ggml_threadpool_params parameters = ggml_threadpool_params_default(maximumThreads_);
    parameters.poll = 0; // idle threads wait on a condition, never spin
    threadPool_ = create(&parameters);
    if (threadPool_ == nullptr) return;
    // Stored only once a pool exists, so a non-null threadPool_ implies a usable freeThreadPool_.
    // The constructor's failure path and the destructor rely on that.
    freeThreadPool_ = release;
    // The same pool serves single-token steps and prompt batches.
    llama_attach_threadpool(context_, threadPool_, threadPool_);
}

// Changes the count for later decodes without rebuilding the pool, hence the clamp to its size.
// With a maximum of 4, a request for 9 gives 4 and a request for 0 gives 1.
void LlamaGrammarSession::setThreads(int threads) {
    threads_ = std::clamp(threads, 1, maximumThreads_);
    llama_set_n_threads(context_, threads_, threads_);
}

// Needed before each new prompt, because generate numbers its positions from 0 and expects an
// empty sequence. Resetting the sampler also puts its random draws back to the seed.
void LlamaGrammarSession::reset() {
    llama_memory_clear(llama_get_memory(context_), true);
    llama_sampler_reset(sampler_);
}

std::string
LlamaGrammarSession::formatChatTemplate(const std::vector<GrammarPromptContract::Message>& messages) const {
    std::vector<llama_chat_message> chat;
    chat.reserve(messages.size());
    for (const auto& message : messages) {
        // These are borrowed pointers into the messages, valid only while the messages stay
        // unchanged. They are read as C strings, so content ends at its first zero byte.
        chat.push_back({message.role.c_str(), message.content.c_str()});
    }
    const char* chatTemplate = llama_model_chat_template(model_, nullptr);
    if (chatTemplate == nullptr) {
        throw Error(Error::Case::template_);
    }
    // With no buffer the call just reports the number of bytes needed. The true argument adds the
    // opening of the assistant's turn, so that generation continues from there.
    const int32_t measured =
        llama_chat_apply_template(chatTemplate, chat.data(), chat.size(), true, nullptr, 0);
    if (measured <= 0) {
        throw Error(Error::Case::template_);
    }
    std::string buffer(static_cast<std::size_t>(measured) + 1, '\0');
    const int32_t written = llama_chat_apply_template(chatTemplate, chat.data(), chat.size(), true,
                                                      buffer.data(), static_cast<int32_t>(buffer.size()));
    if (written < 1) {
        throw Error(Error::Case::template_);
    }
    buffer.resize(std::min(static_cast<std::size_t>(written), buffer.size()));
    return repairUtf8(buffer);
}

// Neither adds start or end tokens nor reads special tokens in the text: a spelled-out marker
// becomes ordinary pieces. tokenize relies on both.
std::vector<llama_token> LlamaGrammarSession::tokenizePlain(const std::string& text) const {
    if (text.empty()) {
        return {};
    }
    const auto length = static_cast<int32_t>(text.size());
    // With no room for output, llama.cpp returns the needed count negated: -5 means five tokens. A
    // positive count cannot be right here and is treated as an error.
    const int32_t count = llama_tokenize(vocab_, text.data(), length, nullptr, 0, false, false);
    if (count == 0) {
        return {};
    }
    if (count > 0) {
        throw Error(Error::Case::tokenization);
    }
    std::vector<llama_token> tokens(static_cast<std::size_t>(-count), 0);
    const int32_t written = llama_tokenize(vocab_, text.data(), length, tokens.data(),
                                           static_cast<int32_t>(tokens.size()), false, false);
    if (written < 0) {
        throw Error(Error::Case::tokenization);
    }
    tokens.resize(std::min(static_cast<std::size_t>(written), tokens.size()));
    return tokens;
}

std::vector<llama_token>
LlamaGrammarSession::tokenize(const std::string& prompt,
                              const std::vector<GrammarPromptContract::Message>& messages) const {
    // Cut the prompt into the template's text and the message contents.
    std::vector<Fragment> fragments;
    // Each search starts behind the previous content, so the messages have to be in prompt order,
    // and a repeated text is found at its later place. With "<u>Hi</u>" and the content "Hi", the
    // match is at 3 and the cursor moves to 5, giving "<u>", "Hi" and "</u>".
    std::size_t cursor = 0;
    for (const auto& message : messages) {
        std::string_view content = message.content;
        auto at = prompt.find(content, cursor);
        // The content is tried as it stands first, since not every template trims it. If the
        // trimmed form is missing too, prompt and messages do not belong together.
        if (at == std::string::npos) {
            content = asciiTrimmed(content);
            at = prompt.find(content, cursor);
        }
        if (at == std::string::npos) {
            throw Error(Error::Case::template_);
        }
        // An empty content is found right at the cursor; it adds no fragment and leaves the cursor
        // where it is.
        if (content.empty()) {
            continue;
        }
        if (at > cursor) {
            fragments.push_back({Fragment::Kind::templateText, prompt.substr(cursor, at - cursor)});
        }
        fragments.push_back({Fragment::Kind::content, std::string(content)});
        cursor = at + content.size();
    }
    if (cursor < prompt.size()) {
        fragments.push_back({Fragment::Kind::templateText, prompt.substr(cursor)});
    }

    // Special tokens in the template's text, longest first, as llama.cpp's own partition does.
    for (const auto& [text, id] : specialTokens_) {
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            // Leaving content alone keeps a message that spells a control marker from ending its
            // turn or opening another one.
            if (fragments[i].kind != Fragment::Kind::templateText) {
                continue;
            }
            const auto at = fragments[i].text.find(text);
            if (at == std::string::npos) {
                continue;
            }
            // Copied before the fragment is cut short. For "A<s>B" and the special text "<s>", the
            // match at 1 gives "A", the token and "B"; the index moves on to the token, and the
            // loop's own step then reaches "B".
            std::string after = fragments[i].text.substr(at + text.size());
            fragments[i].text.resize(at);
            std::vector<Fragment> replacement;
            if (at > 0) {
                replacement.push_back(std::move(fragments[i]));
            }
            replacement.push_back({Fragment::Kind::token, {}, id});
            if (!after.empty()) {
                replacement.push_back({Fragment::Kind::templateText, std::move(after)});
            }
            fragments.erase(fragments.begin() + static_cast<std::ptrdiff_t>(i));
            fragments.insert(fragments.begin() + static_cast<std::ptrdiff_t>(i), replacement.begin(),
                             replacement.end());
            // Look again from the token: the rest may hold the same text.
            i += at > 0 ? 1 : 0;
        }
    }

    // Runs of text between special tokens are tokenised whole, so that a space prefix and merges
    // fall exactly where one call over the prompt would put them.
    std::vector<llama_token> tokens;
    // Added by hand, once, because tokenizePlain leaves it out; the end token below is handled the
    // same way.
    if (llama_vocab_get_add_bos(vocab_) && llama_vocab_bos(vocab_) != LLAMA_TOKEN_NULL) {
        tokens.push_back(llama_vocab_bos(vocab_));
    }
    std::string run;
    auto flush = [&] {
        const auto piece = tokenizePlain(run);
        tokens.insert(tokens.end(), piece.begin(), piece.end());
        run.clear();
    };
    for (const auto& fragment : fragments) {
        if (fragment.kind == Fragment::Kind::token) {
            flush();
            tokens.push_back(fragment.token);
        } else {
            // Content and neighbouring template text join into one run, so merges can cross the
            // border between them. An empty run adds no tokens.
            run += fragment.text;
        }
    }
    // The text behind the last special token has no token after it to trigger a flush.
    flush();
    if (llama_vocab_get_add_eos(vocab_) && llama_vocab_eos(vocab_) != LLAMA_TOKEN_NULL) {
        tokens.push_back(llama_vocab_eos(vocab_));
    }
    return tokens;
}

// The prompt needs at least one token, because the batch gets room for exactly its length and is
// reused for the single-token steps. It also has to fit the context's batch size, as it is decoded
// in one call.
LlamaGrammarSession::Generation LlamaGrammarSession::generate(const std::vector<llama_token>& prompt,
                                                              int budget) {
    const auto count = static_cast<int>(prompt.size());
    BatchGuard guard(count);
    llama_batch& batch = guard.batch;
    for (int i = 0; i < count; ++i) {
        batch.token[i] = prompt[static_cast<std::size_t>(i)];
        batch.pos[i] = i;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        // Scores are needed only after the last prompt token, where the answer begins.
        batch.logits[i] = i == count - 1;
    }
    batch.n_tokens = count;
    // Any non-zero result ends the generation, including the positive ones llama.cpp uses for
    // warnings such as finding no free memory slot.
    if (llama_decode(context_, batch) != 0) {
        throw Error(Error::Case::decode);
    }

    Generation generation;
    std::string bytes;
    llama_pos position = count;
    while (true) {
        // Tested before sampling, so a budget of 0 gives an empty answer marked as having used its
        // budget. An answer whose last token exactly fills the budget is marked too, as the end
        // token is never sampled.
        if (generation.generated == budget) {
            generation.budgetUsed = true;
            break;
        }
        // Picks the one row with scores: index count - 1 after the prompt, index 0 after each
        // single token.
        const llama_token token = llama_sampler_sample(sampler_, context_, batch.n_tokens - 1);
        if (llama_vocab_is_eog(vocab_, token)) {
            break;
        }
        char piece[firstPieceBytes] = {};
        int32_t written = llama_token_to_piece(vocab_, token, piece, firstPieceBytes, 0, false);
        // A negative result is the size the piece needs, so it is fetched again into a buffer of
        // that size. A token without visible text adds no bytes but still counts against the
        // budget.
        if (written < 0) {
            std::string larger(static_cast<std::size_t>(-written), '\0');
            written = llama_token_to_piece(vocab_, token, larger.data(), static_cast<int32_t>(larger.size()),
                                           0, false);
            if (written >= 1) {
                bytes.append(larger.data(), std::min(static_cast<std::size_t>(written), larger.size()));
            }
        } else if (written >= 1) {
            bytes.append(piece, std::min(static_cast<std::size_t>(written), sizeof piece));
        }

        // The sampled token goes back in as a batch of one, at the position after the last. A
        // prompt of 100 tokens fills positions 0 to 99, so the first generated token gets 100.
        batch.token[0] = token;
        batch.pos[0] = position;
        batch.n_seq_id[0] = 1;
        batch.seq_id[0][0] = 0;
        batch.logits[0] = true;
        batch.n_tokens = 1;
        generation.generated += 1;
        position += 1;
        if (llama_decode(context_, batch) != 0) {
            throw Error(Error::Case::decode);
        }
    }
    // A character may be split across tokens; only the whole answer is decoded.
    generation.text = repairUtf8(bytes);
    return generation;
}

} // namespace vell
