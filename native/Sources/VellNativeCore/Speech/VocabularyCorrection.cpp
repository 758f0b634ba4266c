/*
 * Compares two correction results; the cheap outcome check comes first and can spare the text
 * comparison.
 */
#include "Speech/VocabularyCorrection.hpp"

#include "Base/UnicodeText.hpp"

namespace vell {

bool operator==(const VocabularyCorrection& a, const VocabularyCorrection& b) {
    return a.outcome == b.outcome && UnicodeText::canonicallyEqual(a.text, b.text);
}

} // namespace vell
