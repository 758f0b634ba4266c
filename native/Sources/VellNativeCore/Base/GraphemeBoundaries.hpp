#pragma once

#include "Base/Utf16Range.hpp"

#include <unicode/unistr.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vell {

// The user-perceived character (extended grapheme cluster) boundaries of one text, as UTF-16
// offsets. Built once per text so that many matches can be checked cheaply.
class GraphemeBoundaries {
  public:
    explicit GraphemeBoundaries(const icu::UnicodeString& text);

    // Number of user-perceived characters.
    std::int32_t count() const noexcept { return static_cast<std::int32_t>(offsets_.size()) - 1; }
    // Every boundary in ascending order, starting with 0 and ending with the text's length.
    const std::vector<std::int32_t>& offsets() const noexcept { return offsets_; }
    // The same, taken out of a boundaries object that is no longer needed.
    std::vector<std::int32_t> takeOffsets() && noexcept { return std::move(offsets_); }

    bool isBoundary(std::int32_t offset) const noexcept;
    // True when the range lies inside the text and starts and ends on boundaries.
    bool isOnBoundaries(const Utf16Range& range) const noexcept;
    // The nearest boundary at or before / at or after the offset (clamped to the text).
    std::int32_t floor(std::int32_t offset) const noexcept;
    std::int32_t ceiling(std::int32_t offset) const noexcept;
    // The smallest range on boundaries that covers the given one (clamped to the text).
    Utf16Range widened(const Utf16Range& range) const noexcept;

  private:
    std::vector<std::int32_t> offsets_;
};

// Checks a few ranges of a long text without listing every boundary: each offset is decided
// from the short stretch of text around it, and every boundary is listed (once) only when such a
// stretch is long. The text must outlive the checker.
class GraphemeBoundaryChecker {
  public:
    explicit GraphemeBoundaryChecker(const icu::UnicodeString& text) : text_(text) {}
    bool isOnBoundaries(const Utf16Range& range);

  private:
    bool isBoundary(std::int32_t offset);
    const icu::UnicodeString& text_;
    std::optional<GraphemeBoundaries> all_;
};

} // namespace vell
