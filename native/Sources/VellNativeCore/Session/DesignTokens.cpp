/*
 * Answers every question about a colour token from one constant table, using the token's enum
 * value as the row index. The enum, caseCount and the table therefore have to change together and
 * keep the same order. Lookup by name goes the other way, walking allCases and comparing each
 * token's row name.
 */
#include "Session/DesignTokens.hpp"

#include <utility>

namespace vell {

namespace {

struct TokenEntry {
    std::string_view raw;
    VellColor light;
    VellColor dark;
};

// Row n belongs to the enumerator with value n, so "surface-2" in row 2 serves surface2. Swapped
// rows still compile but give both tokens the wrong name and colours. Surplus rows do not compile,
// while a missing one leaves the last token with an empty name and opaque black. Opacity is left
// out throughout and stays at its default of 1.
constexpr std::array<TokenEntry, VellToken::caseCount> kTokens{{
    {"bg", {0.9804, 0.9765, 0.9686}, {0.0627, 0.0588, 0.0471}},
    {"surface", {1.0, 1.0, 1.0}, {0.098, 0.0941, 0.0784}},
    {"surface-2", {0.9608, 0.949, 0.9255}, {0.1294, 0.1216, 0.102}},
    {"surface-sunk", {0.9373, 0.9216, 0.8902}, {0.0431, 0.0392, 0.0314}},
    {"text", {0.1255, 0.1137, 0.0941}, {0.9686, 0.9529, 0.9216}},
    {"muted", {0.3843, 0.3647, 0.3294}, {0.7216, 0.6902, 0.6392}},
    {"faint", {0.4784, 0.451, 0.4078}, {0.5765, 0.5412, 0.4863}},
    {"border", {0.8902, 0.8667, 0.8235}, {0.1882, 0.1765, 0.1529}},
    {"border-strong", {0.7882, 0.7529, 0.698}, {0.2902, 0.2667, 0.2275}},
    {"hairline", {0.8706, 0.8431, 0.7922}, {0.1647, 0.1529, 0.1294}},
    {"accent", {0.8196, 0.5294, 0.0}, {0.9647, 0.6863, 0.1961}},
    {"accent-hover", {0.7216, 0.4667, 0.0}, {1.0, 0.7686, 0.3529}},
    {"accent-text", {1.0, 1.0, 1.0}, {0.0902, 0.0784, 0.0471}},
    {"accent-soft", {0.9922, 0.9529, 0.8784}, {0.1647, 0.1294, 0.0745}},
    {"accent-line", {0.9412, 0.8627, 0.6902}, {0.2902, 0.2275, 0.1098}},
    {"work", {0.1843, 0.5608, 0.3216}, {0.3333, 0.7686, 0.498}},
    {"work-soft", {0.9059, 0.9569, 0.9255}, {0.0863, 0.1569, 0.1137}},
    {"danger", {0.7529, 0.2235, 0.1843}, {1.0, 0.4196, 0.3686}},
    {"danger-soft", {0.9843, 0.9255, 0.9176}, {0.1725, 0.0863, 0.0784}},
    {"ok", {0.1843, 0.5608, 0.3216}, {0.3333, 0.7686, 0.498}},
    {"rec", {0.7529, 0.2235, 0.1843}, {1.0, 0.4196, 0.3686}},
    {"signal-ready", {0.702, 0.6667, 0.6118}, {0.3647, 0.3412, 0.302}},
    {"processing", {0.1843, 0.4353, 0.8157}, {0.3529, 0.6353, 0.9608}},
    {"processing-soft", {0.9098, 0.9412, 0.9882}, {0.0706, 0.1255, 0.2275}},
}};

// Expands the indices 0 to 23 into one token each. VellToken has no default constructor, so an
// array of them cannot be created first and filled in a loop.
template <std::size_t... Index>
constexpr std::array<VellToken, sizeof...(Index)> makeAllCases(std::index_sequence<Index...>) {
    return {{static_cast<VellToken::Value>(Index)...}};
}

} // namespace

const std::array<VellToken, VellToken::caseCount>& VellToken::allCases() noexcept {
    // Built at compile time with static storage, so the returned reference stays valid for the
    // whole run.
    static constexpr std::array<VellToken, caseCount> cases =
        makeAllCases(std::make_index_sequence<caseCount>());
    return cases;
}

std::optional<VellToken> VellToken::fromRawValue(std::string_view rawValue) noexcept {
    for (const VellToken token : allCases()) {
        if (token.rawValue() == rawValue) return token;
    }
    return std::nullopt;
}

std::string_view VellToken::rawValue() const noexcept {
    // The view points at a string literal, so callers may keep it after the token is gone.
    return kTokens[value_].raw;
}

VellColor VellToken::color(bool dark) const noexcept {
    return dark ? kTokens[value_].dark : kTokens[value_].light;
}

} // namespace vell
