#include "Cleanup/GrammarMeaningGuard.hpp"

#include "Base/UnicodeText.hpp"
#include "Text/TextRegex.hpp"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vell::GrammarMeaningGuard {

namespace {

using StringSet = std::unordered_set<std::string_view>;
template <typename V> using StringMap = std::unordered_map<std::string_view, V>;

const StringMap<std::string_view>& contractions() {
    static const StringMap<std::string_view> table = {
        {"can't", "can"},      {"cannot", "can"},   {"couldn't", "could"},
        {"won't", "will"},     {"shan't", "shall"}, {"shouldn't", "should"},
        {"wouldn't", "would"}, {"mustn't", "must"}, {"mightn't", "might"},
    };
    return table;
}

const StringSet& markerWords() {
    static const StringSet words = {
        "not",   "no",    "never",   "neither",  "nor",      "without",    "may",
        "might", "can",   "could",   "must",     "should",   "would",      "will",
        "shall", "maybe", "perhaps", "possibly", "probably", "definitely", "certainly",
    };
    return words;
}

const StringSet& futureContractions() {
    static const StringSet words = {"i'll", "you'll", "he'll", "she'll", "it'll", "we'll", "they'll"};
    return words;
}

const StringMap<int>& small() {
    static const StringMap<int> table = {
        {"zero", 0},     {"one", 1},      {"two", 2},        {"three", 3},     {"four", 4},
        {"five", 5},     {"six", 6},      {"seven", 7},      {"eight", 8},     {"nine", 9},
        {"ten", 10},     {"eleven", 11},  {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
        {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
        {"twenty", 20},  {"thirty", 30},  {"forty", 40},     {"fifty", 50},    {"sixty", 60},
        {"seventy", 70}, {"eighty", 80},  {"ninety", 90},
    };
    return table;
}

const StringMap<std::int64_t>& scale() {
    static const StringMap<std::int64_t> table = {
        {"hundred", 100},     {"thousand", 1000},  {"lakh", 100000},
        {"million", 1000000}, {"crore", 10000000}, {"billion", 1000000000},
    };
    return table;
}

std::optional<int> smallValue(std::string_view token) {
    const auto& table = small();
    const auto found = table.find(token);
    return found == table.end() ? std::nullopt : std::optional<int>(found->second);
}

std::optional<std::int64_t> scaleValue(std::string_view token) {
    const auto& table = scale();
    const auto found = table.find(token);
    return found == table.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
}

bool isSignWord(std::string_view token) {
    return token == "minus" || token == "negative";
}

// A user-perceived character counts as numeric or as a letter by its first scalar.
bool isNumericScalar(UChar32 c) {
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool containsNumericCharacter(const icu::UnicodeString& text) {
    for (const icu::UnicodeString& character : UnicodeText::graphemes(text)) {
        if (isNumericScalar(character.char32At(0))) {
            return true;
        }
    }
    return false;
}

bool containsNumericCharacter(std::string_view token) {
    return containsNumericCharacter(UnicodeText::fromUtf8(token));
}

bool containsLetterOrNumericCharacter(std::string_view entry) {
    for (const icu::UnicodeString& character : UnicodeText::graphemes(UnicodeText::fromUtf8(entry))) {
        if (UnicodeText::isLetterOrNumberScalar(character.char32At(0))) {
            return true;
        }
    }
    return false;
}

// The digits of a character made of one scalar with a whole, non-negative numeric value.
std::optional<std::string> wholeNumberDigits(const icu::UnicodeString& character) {
    const UChar32 c = character.char32At(0);
    if (character.length() != U16_LENGTH(c)) {
        return std::nullopt;
    }
    const double value = u_getNumericValue(c);
    if (value == U_NO_NUMERIC_VALUE || value < 0 || value >= 1e18 || std::floor(value) != value) {
        return std::nullopt;
    }
    return std::to_string(static_cast<std::uint64_t>(value));
}

bool matchesWhole(const icu::RegexPattern* pattern, const icu::UnicodeString& text) {
    if (pattern == nullptr) {
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) {
        return false;
    }
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

struct Token {
    std::string_view text;
    std::optional<int> small;
    std::optional<ExactDecimal> number;

    bool hasValue() const { return small.has_value() || number.has_value(); }
    ExactDecimal value() const { return small ? ExactDecimal(*small) : *number; }
};

bool isTensValue(const ExactDecimal& value) {
    for (int tens = 20; tens <= 90; tens += 10) {
        if (value == ExactDecimal(tens)) {
            return true;
        }
    }
    return false;
}

// Reads one spoken or written number starting at `start`, whose token has a value. Returns the
// value (without the sign word) and the position after the number.
std::pair<ExactDecimal, std::size_t> readNumber(const std::vector<Token>& tokens, std::size_t start) {
    ExactDecimal total;
    ExactDecimal current;
    std::optional<ExactDecimal> last;
    bool tookScale = false;
    std::size_t i = start;
    const auto nextIsSmallWord = [&](std::size_t at) {
        return at + 1 < tokens.size() && tokens[at + 1].small;
    };

    while (i < tokens.size()) {
        const Token& token = tokens[i];
        if (token.hasValue()) {
            const ExactDecimal v = token.value();
            if (!last) {
                current += v;
                last = v;
                ++i;
                continue;
            }
            // "twenty one" is 21; "one two" and "20 5" stay two numbers.
            if (isTensValue(*last) && token.small && *token.small > 0 && *token.small < 10) {
                current += v;
                last = v;
                ++i;
                continue;
            }
            break;
        }
        if (const auto factor = scaleValue(token.text); factor && i != start) {
            if (*factor == 100) {
                current = current * ExactDecimal(100);
            } else {
                total += current * ExactDecimal(*factor);
                current = ExactDecimal();
            }
            last.reset();
            tookScale = true;
            ++i;
            continue;
        }
        if (token.text == "-" && nextIsSmallWord(i)) {
            ++i;
            continue;
        }
        // "and" joins only after a scale word: "two hundred and five", not "one and two".
        if (token.text == "and" && nextIsSmallWord(i) && tookScale) {
            ++i;
            continue;
        }
        break;
    }

    ExactDecimal value = total + current;
    if (i + 1 < tokens.size() && tokens[i].text == "point") {
        std::string digits;
        std::size_t j = i + 1;
        while (j < tokens.size() && tokens[j].small && *tokens[j].small < 10) {
            digits.push_back(static_cast<char>('0' + *tokens[j].small));
            ++j;
        }
        if (!digits.empty()) {
            if (const auto fraction = ExactDecimal::parse("0." + digits)) {
                // The fraction goes away from zero: "-3 point five" is -3.5, not -2.5.
                value = value.isNegative() ? value - *fraction : value + *fraction;
            }
            i = j;
        }
    }
    return {value, i};
}

} // namespace

std::vector<std::string> tokens(std::string_view text) {
    static const TextRegex::Pattern pattern =
        TextRegex::compile(R"([+-]?\p{Nd}+(?:[.,]\p{Nd}+)*|[\p{L}\p{M}]+(?:'[\p{L}\p{M}]+)*|[^\s])");
    if (!pattern) {
        return {};
    }
    icu::UnicodeString lowered = UnicodeText::lowercased(UnicodeText::fromUtf8(text));
    lowered.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x2019)), icu::UnicodeString(u'\''));
    lowered = UnicodeText::nfc(lowered);
    std::vector<std::string> out;
    for (const Utf16Range& range : TextRegex::matches(pattern.get(), lowered)) {
        out.push_back(UnicodeText::toUtf8(icu::UnicodeString(lowered, range.location, range.length)));
    }
    return out;
}

std::vector<std::string> markers(const std::vector<std::string>& tokens) {
    std::vector<std::string> out;
    for (const std::string& token : tokens) {
        const std::string_view t = token;
        if (const auto found = contractions().find(t); found != contractions().end()) {
            out.emplace_back(found->second);
            out.emplace_back("not");
        } else if (t.size() >= 3 && t.substr(t.size() - 3) == "n't") {
            out.emplace_back("not");
        } else if (markerWords().contains(t)) {
            out.push_back(token);
        } else if (futureContractions().contains(t)) {
            out.emplace_back("will");
        }
    }
    return out;
}

std::optional<ExactDecimal> numeric(std::string_view token) {
    static const TextRegex::Pattern grouped = TextRegex::compile(R"(^[+-]?\d{1,3}(?:,\d{3})+(?:\.\d+)?$)");
    static const TextRegex::Pattern leadingZero = TextRegex::compile(R"(^[+-]?0\d)");
    static const TextRegex::Pattern plain = TextRegex::compile(R"(^[+-]?\d+(?:\.\d+)?$)");

    const icu::UnicodeString text = UnicodeText::fromUtf8(token);
    const std::vector<icu::UnicodeString> characters = UnicodeText::graphemes(text);
    bool anyNumeric = false;
    icu::UnicodeString digits;
    for (const icu::UnicodeString& character : characters) {
        anyNumeric = anyNumeric || isNumericScalar(character.char32At(0));
        if (const auto whole = wholeNumberDigits(character)) {
            digits += icu::UnicodeString(whole->c_str(), static_cast<std::int32_t>(whole->size()), US_INV);
        } else {
            digits += character;
        }
    }
    if (!anyNumeric) {
        return std::nullopt;
    }
    if (matchesWhole(grouped.get(), digits)) {
        digits.findAndReplace(icu::UnicodeString(u','), icu::UnicodeString());
    }
    if (matchesWhole(leadingZero.get(), digits) || !matchesWhole(plain.get(), digits)) {
        return std::nullopt;
    }
    // Only ASCII digits parse, as with a POSIX-locale number reader.
    return ExactDecimal::parse(UnicodeText::toUtf8(digits));
}

std::vector<std::string> normalizedNumbers(const std::vector<std::string>& tokenTexts, bool includeWords) {
    std::vector<Token> tokens;
    tokens.reserve(tokenTexts.size());
    for (const std::string& text : tokenTexts) {
        Token token{text, smallValue(text), std::nullopt};
        if (!token.small) {
            token.number = numeric(text);
        }
        tokens.push_back(std::move(token));
    }

    std::vector<std::string> out;
    std::size_t p = 0;
    while (p < tokens.size()) {
        bool negative = false;
        std::size_t candidate = p;
        if (isSignWord(tokens[p].text) && p + 1 < tokens.size() && tokens[p + 1].hasValue()) {
            negative = true;
            candidate = p + 1;
        }
        if (tokens[candidate].hasValue()) {
            auto [value, end] = readNumber(tokens, candidate);
            out.push_back((negative ? -value : value).plainString());
            p = end;
            continue;
        }
        const std::string& text = tokenTexts[candidate];
        if (includeWords || containsNumericCharacter(std::string_view(text)) || scaleValue(text)) {
            out.push_back(text);
        }
        p = candidate + 1;
    }
    return out;
}

bool preservesMeaningMarkers(std::string_view original, std::string_view corrected) {
    const std::vector<std::string> originalTokens = tokens(original);
    const std::vector<std::string> correctedTokens = tokens(corrected);
    if (markers(originalTokens) != markers(correctedTokens)) {
        return false;
    }
    return normalizedNumbers(originalTokens, false) == normalizedNumbers(correctedTokens, false);
}

std::string comparisonText(std::string_view text) {
    std::string out;
    for (const std::string& entry : normalizedNumbers(tokens(text), true)) {
        if (!containsLetterOrNumericCharacter(entry)) {
            continue;
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += entry;
    }
    return out;
}

} // namespace vell::GrammarMeaningGuard
