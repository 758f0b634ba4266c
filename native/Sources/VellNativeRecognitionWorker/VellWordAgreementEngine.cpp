#include "VellNativeRecognitionWorker/VellWordAgreementEngine.hpp"

#include "Base/UnicodeText.hpp"

#include <algorithm>

namespace vell {
namespace {

bool endsSentence(const std::string& text) {
    if (text.empty()) return false;
    const std::vector<icu::UnicodeString> characters = UnicodeText::graphemes(UnicodeText::fromUtf8(text));
    if (characters.empty()) return false;
    const icu::UnicodeString& last = characters.back();
    return last == u"." || last == u"!" || last == u"?" || last == u";";
}

std::size_t commonPrefix(std::span<const VellTimedWord> a, std::span<const VellTimedWord> b) {
    const std::size_t limit = std::min(a.size(), b.size());
    std::size_t length = 0;
    while (length < limit && a[length].normalized == b[length].normalized)
        ++length;
    return length;
}

} // namespace

std::size_t VellWordAgreementEngine::confirmationBoundary(std::span<const VellTimedWord> words) {
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < words.size(); ++i)
        if (endsSentence(words[i].text)) ends.push_back(i);
    if (ends.size() < sentenceEndsNeeded) return 0;
    const std::size_t boundary = ends[ends.size() - sentenceEndsNeeded] + 1;
    return boundary >= smallestBoundary ? boundary : 0;
}

VellAgreementResult VellWordAgreementEngine::process(std::span<const VellTimedWord> words, float confidence) {
    const std::size_t n = words.size();
    if (n == 0) return {caption({})};

    const auto unconfirmed = [&] {
        hypothesisStartTime_ = words.front().startTime;
        return VellAgreementResult{caption(words)};
    };

    if (previous_.empty()) {
        previous_.assign(words.begin(), words.end());
        return unconfirmed();
    }
    if (confidence < minimumHypothesisConfidence) {
        previous_.assign(words.begin(), words.end());
        consecutiveAgreements_ = 0;
        return unconfirmed();
    }
    const std::size_t prefix = commonPrefix(words, previous_);
    previous_.assign(words.begin(), words.end());
    if (prefix < minimumCommonPrefix) {
        consecutiveAgreements_ = 0;
        return unconfirmed();
    }
    ++consecutiveAgreements_;
    if (consecutiveAgreements_ < agreementsNeeded) return unconfirmed();

    const std::size_t boundary = confirmationBoundary(words.first(std::min(n, prefix)));
    if (boundary == 0) return unconfirmed();
    const std::size_t count = std::min(n, boundary);
    for (std::size_t i = count - wordsCheckedBeforeBoundary; i < count; ++i)
        if (words[i].confidence < minimumWordConfidence) return unconfirmed();

    confirmed_.insert(confirmed_.end(), words.begin(), words.begin() + static_cast<std::ptrdiff_t>(count));
    const std::span<const VellTimedWord> rest = words.subspan(count);
    confirmedEndTime_ = words[count - 1].endTime;
    hypothesisStartTime_ = rest.empty() ? confirmedEndTime_ : rest.front().startTime;
    previous_.assign(rest.begin(), rest.end());
    consecutiveAgreements_ = rest.empty() ? 0 : 1;
    return {caption(rest)};
}

void VellWordAgreementEngine::reset() {
    confirmed_.clear();
    previous_.clear();
    consecutiveAgreements_ = 0;
    confirmedEndTime_ = 0;
    hypothesisStartTime_ = 0;
}

std::string VellWordAgreementEngine::caption(std::span<const VellTimedWord> hypothesis) const {
    std::string text;
    const auto add = [&text](const VellTimedWord& word) {
        if (!text.empty()) text.push_back(' ');
        text += word.text;
    };
    for (const VellTimedWord& word : confirmed_)
        add(word);
    for (const VellTimedWord& word : hypothesis)
        add(word);
    return text;
}

} // namespace vell
