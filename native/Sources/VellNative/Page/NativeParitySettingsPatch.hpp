#pragma once

#include "Store/VellWordReplacement.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The page's settings patch: the lists it sends as the settings keep them. Free of the
// controller, so the readers can run on their own.
struct NativeParitySettingsPatch {
    // Comma-separated terms: trimmed, empty and over-long ones dropped, duplicates by folded case
    // and diacritics dropped (first spelling kept), at most `maximum`, in input order.
    static std::vector<std::string> normalizedVocabulary(std::string_view text, std::size_t maximum);
    // The page's rules: items without string "source" and "replacement", with an unusable source,
    // an empty or over-long replacement, or a folded source seen before are dropped; at most 10,000.
    static std::vector<VellWordReplacement> normalizedWordReplacements(const nlohmann::json& items);
    static constexpr std::size_t vocabularyLimit = 10'000;
    static constexpr std::size_t wordReplacementLimit = 10'000;
    static constexpr std::int32_t vocabularyTermLength = 80;
    static constexpr std::int32_t replacementSourceLength = 500;
    static constexpr std::int32_t replacementTextLength = 160;
};

} // namespace vell
