#include "Speech/VocabularyCorrection.hpp"

#include "Speech/UnicodeTextUnits.hpp"

namespace vell {

bool operator==(const VocabularyCorrection& a, const VocabularyCorrection& b) {
    return a.outcome == b.outcome && UnicodeTextUnits::canonicallyEquivalent(a.text, b.text);
}

} // namespace vell
