#include "Speech/RecognitionResult.hpp"

#include "Base/UnicodeText.hpp"

#include <algorithm>

namespace vell {

RecognitionResult::RecognitionResult(std::string text, bool isFinal, std::optional<std::string> rawText,
                                     std::optional<VocabularyCorrection> vocabularyCorrection,
                                     std::int64_t recognitionMilliseconds,
                                     std::int64_t vocabularyMilliseconds)
    : text_(std::move(text)), isFinal_(isFinal), rawText_(rawText ? std::move(*rawText) : text_),
      vocabularyCorrection_(vocabularyCorrection
                                ? std::move(*vocabularyCorrection)
                                : VocabularyCorrection{text_, VocabularyCorrectionOutcome::off}),
      recognitionMilliseconds_(std::max<std::int64_t>(recognitionMilliseconds, 0)),
      vocabularyMilliseconds_(std::max<std::int64_t>(vocabularyMilliseconds, 0)) {}

bool operator==(const RecognitionResult& a, const RecognitionResult& b) {
    return a.isFinal_ == b.isFinal_ && a.recognitionMilliseconds_ == b.recognitionMilliseconds_ &&
           a.vocabularyMilliseconds_ == b.vocabularyMilliseconds_ &&
           a.vocabularyCorrection_ == b.vocabularyCorrection_ &&
           UnicodeText::canonicallyEqual(a.text_, b.text_) &&
           UnicodeText::canonicallyEqual(a.rawText_, b.rawText_);
}

} // namespace vell
