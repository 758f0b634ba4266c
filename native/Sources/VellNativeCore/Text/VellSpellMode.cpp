/*
 * Turns spelled-out dictation into a string by greedy, left-to-right table lookup. The text is
 * lowercased and cut into words, and at each position a two-word key is tried before a one-word
 * key. The result is all or nothing: a single word that matches no key discards the characters
 * gathered so far.
 */
#include "Text/VellSpellMode.hpp"

#include "Base/UnicodeText.hpp"

#include <unordered_map>
#include <utility>

namespace vell::VellSpellMode {

namespace {

// Spoken token (lower case) to the character it stands for; built once, read-only afterwards.
const std::unordered_map<std::string, char>& tokenTable() {
    static const std::unordered_map<std::string, char> table = [] {
        const std::pair<const char*, char> pairs[] = {
            {"a", 'A'},    {"b", 'B'},        {"bee", 'B'},        {"c", 'C'},     {"cee", 'C'},
            {"d", 'D'},    {"dee", 'D'},      {"e", 'E'},          {"f", 'F'},     {"ef", 'F'},
            {"g", 'G'},    {"gee", 'G'},      {"h", 'H'},          {"aitch", 'H'}, {"i", 'I'},
            {"j", 'J'},    {"jay", 'J'},      {"k", 'K'},          {"kay", 'K'},   {"l", 'L'},
            {"el", 'L'},   {"m", 'M'},        {"em", 'M'},         {"n", 'N'},     {"en", 'N'},
            {"o", 'O'},    {"p", 'P'},        {"pee", 'P'},        {"q", 'Q'},     {"queue", 'Q'},
            {"cue", 'Q'},  {"r", 'R'},        {"ar", 'R'},         {"s", 'S'},     {"ess", 'S'},
            {"t", 'T'},    {"tee", 'T'},      {"u", 'U'},          {"v", 'V'},     {"vee", 'V'},
            {"w", 'W'},    {"double u", 'W'}, {"x", 'X'},          {"ex", 'X'},    {"y", 'Y'},
            {"why", 'Y'},  {"z", 'Z'},        {"zee", 'Z'},        {"zed", 'Z'},   {"zero", '0'},
            {"oh", '0'},   {"one", '1'},      {"two", '2'},        {"three", '3'}, {"four", '4'},
            {"five", '5'}, {"six", '6'},      {"seven", '7'},      {"eight", '8'}, {"nine", '9'},
            {"dash", '-'}, {"hyphen", '-'},   {"underscore", '_'}, {"dot", '.'},   {"period", '.'},
            {"at", '@'},
        };
        // Adding or removing a token means changing this count too. A repeated token would still
        // count here, but emplace keeps its first character and ignores the later one.
        static_assert(std::size(pairs) == 66);
        std::unordered_map<std::string, char> built;
        for (const auto& [token, character] : pairs)
            built.emplace(token, character);
        return built;
    }();
    return table;
}

// The pointer refers into the static table, so it stays valid after the call; null means the key
// is no token.
const char* lookup(const icu::UnicodeString& key) {
    // Keys compare by canonical equivalence: the table holds NFC text.
    const auto& table = tokenTable();
    const auto found = table.find(UnicodeText::toUtf8(UnicodeText::nfc(key)));
    return found == table.end() ? nullptr : &found->second;
}

} // namespace

std::optional<std::string> format(std::string_view text) {
    const std::vector<icu::UnicodeString> words =
        UnicodeText::letterOrNumberWords(UnicodeText::lowercased(UnicodeText::fromUtf8(text)));
    // A text that yields no words gives nullopt, so a returned string is never empty.
    if (words.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < words.size();) {
        // The pair must come first because "double" alone is no token. For "double u x dot",
        // "double u" gives W and skips two words, "x dot" is no key so "x" gives X, and the last
        // word gives the dot: "WX.".
        if (i + 1 < words.size()) {
            icu::UnicodeString pair = words[i];
            pair.append(u' ').append(words[i + 1]);
            if (const char* character = lookup(pair)) {
                out.push_back(*character);
                i += 2;
                continue;
            }
        }
        const char* character = lookup(words[i]);
        if (character == nullptr) return std::nullopt;
        out.push_back(*character);
        i += 1;
    }
    return out;
}

} // namespace vell::VellSpellMode
