#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vell {

// Scores a recognised text against the text actually spoken: an edit distance over words or
// characters divided by the length of the reference. Not used during a dictation.
struct SpeechEvaluation {
    static double wordErrorRate(std::string_view expected, std::string_view actual);
    static double characterErrorRate(std::string_view expected, std::string_view actual);

    // Lower-cased, then split into runs of letters and numbers.
    static std::vector<std::string> words(std::string_view text);
    // Upper-cased; letters, numbers and "@", ".", "_", "-" kept, one user-perceived character each.
    static std::vector<std::string> spellingCharacters(std::string_view text);
};

} // namespace vell
