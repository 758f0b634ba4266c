#pragma once

#include "Base/VellError.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// A tokenizer's files describe something this tokenizer does not build, or are malformed; or a
// request names an id the vocabulary does not have. what() names the key path at fault.
class TokenizerError : public VellError {
  public:
    using VellError::VellError;
};

using TokenId = std::int32_t;

// A byte-level BPE tokenizer of the GPT-2 family (Whisper's among them), built from the decoded
// "tokenizer_config.json" and "tokenizer.json".
//
// Building is strict: it takes a "BPE" model (vocabulary and ranked merges), the ByteLevel
// pre-tokenizer and decoder, added tokens and a known tokenizer class, and refuses anything else
// (another component, a duplicate or out-of-range id, a merge naming a token the vocabulary lacks)
// rather than build part of a tokenizer. A post-processing template is accepted and never
// applied: callers build their own prompts.
//
// Immutable once built: every operation is const and may be called from any number of threads.
class PretrainedTokenizer {
  public:
    // Throws TokenizerError, naming the file and key path, when the files do not describe a
    // tokenizer this class builds.
    PretrainedTokenizer(const nlohmann::json& tokenizerConfig, const nlohmann::json& tokenizerData);
    ~PretrainedTokenizer();
    PretrainedTokenizer(PretrainedTokenizer&&) noexcept;
    PretrainedTokenizer& operator=(PretrainedTokenizer&&) noexcept;

    // Added tokens are matched whole first (leftmost, longest); the text between them is split by
    // the GPT-2 pattern and each piece merged by rank. Ill-formed UTF-8 in `text` is read as
    // U+FFFD.
    std::vector<TokenId> encode(std::string_view text) const;

    // The tokens' bytes joined, with each ill-formed UTF-8 sequence (such as a character whose
    // last bytes are in a later token) shown as U+FFFD, one per maximal ill-formed subpart.
    // Throws TokenizerError for an id the vocabulary does not have.
    std::string decode(std::span<const TokenId> ids) const;

    // Exact lookups over the vocabulary and the added tokens.
    std::optional<TokenId> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(TokenId id) const;

  private:
    struct Model;
    std::unique_ptr<const Model> model_;
};

} // namespace vell
