#pragma once

#include "VellNativeRecognitionWorker/VellTimedWord.hpp"

#include <span>
#include <string>
#include <vector>

namespace vell {

// The caption of one hypothesis: every confirmed word, then the words of the hypothesis.
struct VellAgreementResult {
    std::string text;
};

// Turns the overlapping caption decodes of a live session into a stable caption. A word is
// confirmed only when three decodes in a row agree on at least five leading words, the agreed
// words reach a sentence boundary (three sentence ends, the boundary after the third-from-last
// and past the fourth word) and the last three words before it were heard with confidence 0.6 or
// more. Confirmed words never change again. It also tells the caption pass where the unconfirmed
// audio begins.
//
// Plain single-threaded code: its owner serialises every call.
class VellWordAgreementEngine {
  public:
    static constexpr float minimumHypothesisConfidence = 0.15f;
    static constexpr std::size_t minimumCommonPrefix = 5;
    static constexpr int agreementsNeeded = 3;
    static constexpr std::size_t sentenceEndsNeeded = 3;
    static constexpr std::size_t smallestBoundary = 5;
    static constexpr std::size_t wordsCheckedBeforeBoundary = 3;
    static constexpr float minimumWordConfidence = 0.6f;

    // Takes one hypothesis with its decode's overall confidence; may confirm a prefix of it.
    VellAgreementResult process(std::span<const VellTimedWord> words, float confidence);

    // Forgets the session: no words, counters and times 0.
    void reset();

    // Start of the first unconfirmed word and end of the last confirmed one, in session seconds.
    double hypothesisStartTime() const noexcept { return hypothesisStartTime_; }
    double confirmedEndTime() const noexcept { return confirmedEndTime_; }
    const std::vector<VellTimedWord>& confirmed() const noexcept { return confirmed_; }

    // The number of words before the boundary after the third-from-last sentence end, or 0 when
    // there are fewer than three ends or the boundary would not be past the fourth word.
    static std::size_t confirmationBoundary(std::span<const VellTimedWord> words);

  private:
    std::string caption(std::span<const VellTimedWord> hypothesis) const;

    std::vector<VellTimedWord> confirmed_;
    std::vector<VellTimedWord> previous_;
    int consecutiveAgreements_ = 0;
    double confirmedEndTime_ = 0;
    double hypothesisStartTime_ = 0;
};

} // namespace vell
