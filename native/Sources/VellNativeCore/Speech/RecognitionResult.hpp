#pragma once

#include "Speech/VocabularyCorrection.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vell {

// The text of one recognition pass: a partial caption (isFinal false) or a final result.
class RecognitionResult {
  public:
    // An absent rawText becomes text; an absent correction holds text with outcome off;
    // negative millisecond counts become 0.
    RecognitionResult(std::string text, bool isFinal, std::optional<std::string> rawText = std::nullopt,
                      std::optional<VocabularyCorrection> vocabularyCorrection = std::nullopt,
                      std::int64_t recognitionMilliseconds = 0, std::int64_t vocabularyMilliseconds = 0);

    const std::string& text() const noexcept { return text_; }
    bool isFinal() const noexcept { return isFinal_; }
    const std::string& rawText() const noexcept { return rawText_; }
    const VocabularyCorrection& vocabularyCorrection() const noexcept { return vocabularyCorrection_; }
    std::int64_t recognitionMilliseconds() const noexcept { return recognitionMilliseconds_; }
    std::int64_t vocabularyMilliseconds() const noexcept { return vocabularyMilliseconds_; }

    // Every field; texts under canonical equivalence, like the correction they carry.
    friend bool operator==(const RecognitionResult& a, const RecognitionResult& b);

  private:
    std::string text_;
    bool isFinal_;
    std::string rawText_;
    VocabularyCorrection vocabularyCorrection_;
    std::int64_t recognitionMilliseconds_;
    std::int64_t vocabularyMilliseconds_;
};

} // namespace vell
