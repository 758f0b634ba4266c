#include "Text/GraphemeBoundaries.hpp"

#include <unicode/brkiter.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>

namespace vell {

namespace {

// One character iterator per thread: grapheme rules do not depend on the locale, and reusing
// the iterator avoids loading its rules for every text.
icu::BreakIterator* threadCharacterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) created.reset();
        return created;
    }();
    return iterator.get();
}

} // namespace

GraphemeBoundaries::GraphemeBoundaries(const icu::UnicodeString& text) {
    const std::int32_t length = text.length();
    offsets_.reserve(static_cast<std::size_t>(length) + 1);
    if (icu::BreakIterator* iterator = threadCharacterIterator()) {
        iterator->setText(text);
        for (std::int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next())
            offsets_.push_back(at);
        // The iterator aliases the text it walks: leave it on a string that outlives it.
        static const icu::UnicodeString kEmpty;
        iterator->setText(kEmpty);
    } else {
        // Without break rules, fall back to code points so that a surrogate pair is never split.
        offsets_.push_back(0);
        for (std::int32_t at = 0; at < length;) {
            at +=
                U16_IS_LEAD(text.charAt(at)) && at + 1 < length && U16_IS_TRAIL(text.charAt(at + 1)) ? 2 : 1;
            offsets_.push_back(at);
        }
    }
    if (offsets_.empty() || offsets_.front() != 0) offsets_.insert(offsets_.begin(), 0);
    if (offsets_.back() != length) offsets_.push_back(length);
}

bool GraphemeBoundaries::isBoundary(std::int32_t offset) const noexcept {
    return std::binary_search(offsets_.begin(), offsets_.end(), offset);
}

bool GraphemeBoundaries::isOnBoundaries(const Utf16Range& range) const noexcept {
    return range.location >= 0 && range.length >= 0 && isBoundary(range.location) && isBoundary(range.end());
}

std::int32_t GraphemeBoundaries::floor(std::int32_t offset) const noexcept {
    auto it = std::upper_bound(offsets_.begin(), offsets_.end(), offset);
    return it == offsets_.begin() ? offsets_.front() : *(it - 1);
}

std::int32_t GraphemeBoundaries::ceiling(std::int32_t offset) const noexcept {
    auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
    return it == offsets_.end() ? offsets_.back() : *it;
}

Utf16Range GraphemeBoundaries::widened(const Utf16Range& range) const noexcept {
    const std::int32_t start = floor(range.location);
    const std::int32_t end = ceiling(range.end());
    return {start, std::max(0, end - start)};
}

} // namespace vell
