#include "Base/GraphemeBoundaries.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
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

// Code units below U+0300 that are whole characters on their own for the break rules: ASCII and
// the Latin letters and symbols after it whose break class is Other and that are no pictographs.
// Between two of them there is always a boundary (except inside CR LF), and no rule looks back
// across one of them.
constexpr char16_t kSimpleLimit = 0x300;

const std::array<bool, kSimpleLimit>& simpleUnits() {
    static const std::array<bool, kSimpleLimit> table = [] {
        std::array<bool, kSimpleLimit> built{};
        for (char16_t unit = 0; unit < kSimpleLimit; ++unit)
            built[unit] =
                unit < 0x80 || (u_getIntPropertyValue(unit, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_OTHER &&
                                !u_hasBinaryProperty(unit, UCHAR_EXTENDED_PICTOGRAPHIC));
        return built;
    }();
    return table;
}

bool isSimpleUnit(char16_t unit) {
    return unit < kSimpleLimit && simpleUnits()[unit];
}

// True when there is a boundary after units[at] that no context changes: units[at] is simple and
// so is the next one (not CR then LF), or the text ends.
bool certainBreakAfter(const char16_t* units, std::int32_t length, std::int32_t at) {
    return isSimpleUnit(units[at]) && (at + 1 == length || (isSimpleUnit(units[at + 1]) &&
                                                            !(units[at] == u'\r' && units[at + 1] == u'\n')));
}

} // namespace

GraphemeBoundaries::GraphemeBoundaries(const icu::UnicodeString& text) {
    const std::int32_t length = text.length();
    offsets_.reserve(static_cast<std::size_t>(length) + 1);
    offsets_.push_back(0);
    const char16_t* units = text.getBuffer();
    icu::BreakIterator* iterator = threadCharacterIterator();
    if (iterator == nullptr || units == nullptr) {
        // Without break rules, fall back to code points so that a surrogate pair is never split.
        for (std::int32_t at = 0; at < length;) {
            at +=
                U16_IS_LEAD(text.charAt(at)) && at + 1 < length && U16_IS_TRAIL(text.charAt(at + 1)) ? 2 : 1;
            offsets_.push_back(at);
        }
        return;
    }
    // Only the stretches that hold other characters need the break rules, each from the boundary
    // before it to the first simple unit followed by another one (or the end); they give the same
    // boundaries there as on the whole text.
    const auto& simple = simpleUnits();
    const auto isSimple = [&](std::int32_t at) { return units[at] < kSimpleLimit && simple[units[at]]; };
    const auto certainBreakAfter = [&](std::int32_t at) {
        return at + 1 == length || (isSimple(at + 1) && !(units[at] == u'\r' && units[at + 1] == u'\n'));
    };
    std::int32_t at = 0;
    while (at < length) {
        if (isSimple(at) && certainBreakAfter(at)) {
            offsets_.push_back(++at);
            continue;
        }
        std::int32_t end = at + 1;
        while (end < length && !(isSimple(end - 1) && certainBreakAfter(end - 1)))
            ++end;
        const icu::UnicodeString stretch(false, units + at, end - at); // aliases the text
        iterator->setText(stretch);
        for (std::int32_t next = iterator->next(); next != icu::BreakIterator::DONE; next = iterator->next())
            if (next > 0 && at + next <= end) offsets_.push_back(at + next);
        if (offsets_.back() != end) offsets_.push_back(end);
        at = end;
    }
    // The iterator aliases the text it walks: leave it on a string that outlives it.
    static const icu::UnicodeString kEmpty;
    iterator->setText(kEmpty);
}

bool GraphemeBoundaryChecker::isOnBoundaries(const Utf16Range& range) {
    return range.location >= 0 && range.length >= 0 && range.end() <= text_.length() &&
           isBoundary(range.location) && isBoundary(range.end());
}

bool GraphemeBoundaryChecker::isBoundary(std::int32_t offset) {
    if (all_) return all_->isBoundary(offset);
    const char16_t* units = text_.getBuffer();
    const std::int32_t length = text_.length();
    if (offset == 0 || offset == length) return true;
    if (units == nullptr || offset < 0 || offset > length) return false;
    // The stretch around the offset between two certain boundaries, as the constructor cuts it.
    constexpr std::int32_t kLongest = 256;
    std::int32_t start = offset;
    while (start > 0 && !certainBreakAfter(units, length, start - 1) && offset - start < kLongest)
        --start;
    if (start == offset) return true;
    std::int32_t end = offset;
    while (end < length && !certainBreakAfter(units, length, end - 1) && end - offset < kLongest)
        ++end;
    icu::BreakIterator* iterator = threadCharacterIterator();
    const bool bounded = (start == 0 || certainBreakAfter(units, length, start - 1)) &&
                         (end == length || certainBreakAfter(units, length, end - 1));
    if (iterator == nullptr || !bounded) {
        all_.emplace(text_);
        return all_->isBoundary(offset);
    }
    const icu::UnicodeString stretch(false, units + start, end - start); // aliases the text
    iterator->setText(stretch);
    const bool boundary = iterator->isBoundary(offset - start);
    static const icu::UnicodeString kEmpty;
    iterator->setText(kEmpty);
    return boundary;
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
