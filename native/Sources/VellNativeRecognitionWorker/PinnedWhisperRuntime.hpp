#pragma once

#include "Models/PinnedModelFile.hpp"
#include "VellPlatform/SpeechRuntime/WhisperRuntime.hpp"
#include "VellPlatform/Tokenizer/PretrainedTokenizer.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// Profile identifier to its pinned files.
using WhisperPacks = std::map<std::string, std::vector<PinnedModelFile>>;

// What a reviewed Whisper folder holds, by profile.
struct WhisperReviewedDimensions {
    int logitsWidth = 0;
    int embeddingWidth = 0;
    WhisperTokenId endOfText = 0;
    WhisperTokenId firstTimestamp = 0;
};

// Nothing for a profile that is not reviewed.
std::optional<WhisperReviewedDimensions> whisperReviewedDimensions(std::string_view profileID);

// The Whisper tokenizer of one pinned folder, checked against its profile: every special token
// must round-trip exactly and sit at the profile's ids, "Ġ" must be 220, and at least 99 language
// tokens must lie between the end of text and the first timestamp.
class PinnedWhisperTokenizer final : public WhisperTokenizer {
  public:
    static constexpr std::size_t minimumLanguageTokens = 99;

    // Verifies "config.json", "tokenizer.json" and "tokenizer_config.json" of the profile's pack
    // in that order (their errors pass unchanged; an unknown profile or a file the pack lacks is
    // PinnedModelError::invalidResponse), then builds the tokenizer from the last two. Any
    // failure to read, parse, build or check them is invalidFile("tokenizer.json").
    static std::shared_ptr<const PinnedWhisperTokenizer>
    load(const std::string& profileID, const std::filesystem::path& directory,
         const std::vector<std::string>& languageCodes, const WhisperPacks& packs, std::stop_token stop = {});

    // Throws invalidFile("tokenizer.json") when a check fails, invalidResponse for a profile that
    // is not reviewed. `languageCodes` is the runtime's table; a code without a token is skipped.
    PinnedWhisperTokenizer(PretrainedTokenizer local, const std::string& profileID,
                           const std::vector<std::string>& languageCodes);

    std::vector<WhisperTokenId> encode(std::string_view text) const override;
    std::string decode(std::span<const WhisperTokenId> ids) const override;
    std::optional<WhisperTokenId> tokenToId(std::string_view token) const override;
    std::optional<std::string> idToToken(WhisperTokenId id) const override;
    const WhisperSpecialTokens& specialTokens() const override { return specialTokens_; }
    // Ascending, distinct.
    const std::vector<WhisperTokenId>& languageTokens() const override { return languageTokens_; }

    // Groups the ids into words: by character for the languages written without spaces (as the
    // dominant language of the decoded text says), else at spaces, punctuation and special ids.
    // Ids that end inside a character wait for the ids that complete it.
    WhisperWordSplit splitToWordTokens(std::span<const WhisperTokenId> ids) const override;

  private:
    PretrainedTokenizer local_;
    WhisperSpecialTokens specialTokens_;
    std::vector<WhisperTokenId> languageTokens_;
};

// A Whisper runtime that works only from the verified files of one model folder: nothing is
// downloaded, and its tokenizer is the pinned one, installed after the decoder and encoder
// dimensions are checked against the profile.
//
// Threads: loaded by one thread; afterwards transcribe() is serialised by its holder.
class PinnedWhisperRuntime {
    struct PrivateTag {};

  public:
    // Verifies every pinned file of the profile (errors pass unchanged), builds the runtime with
    // downloads, prewarm and loading at construction off, and loads the models. The runtime's own
    // errors, and those of the tokenizer check, pass unchanged.
    static std::shared_ptr<PinnedWhisperRuntime> load(const std::string& profileID,
                                                      const std::filesystem::path& directory,
                                                      const WhisperRuntimeFactory& factory,
                                                      const WhisperPacks& packs, std::stop_token stop = {});

    explicit PinnedWhisperRuntime(PrivateTag, WhisperPacks packs);
    PinnedWhisperRuntime(const PinnedWhisperRuntime&) = delete;
    PinnedWhisperRuntime& operator=(const PinnedWhisperRuntime&) = delete;

    const std::optional<std::string>& reviewedProfileID() const noexcept { return reviewedProfileID_; }
    WhisperRuntime& runtime() noexcept { return *runtime_; }

    std::vector<WhisperTranscriptionResult> transcribe(std::span<const float> samples,
                                                       const WhisperDecodingOptions& options);

  private:
    // Runs inside the runtime's model loading in place of its own tokenizer loading.
    void loadTokenizer(WhisperRuntime& runtime);

    const WhisperPacks packs_;
    std::unique_ptr<WhisperRuntime> runtime_;
    std::optional<std::string> reviewedProfileID_;
    std::stop_token stop_;
};

} // namespace vell
