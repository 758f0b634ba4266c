#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Base/Uuid.hpp"

#include <string>

namespace vell {

// One of the user's word-replacement rules: the spoken variants in `source` (separated by commas)
// are replaced by `replacement`. `id` is fixed when the rule is made and identifies it in lists.
struct VellWordReplacement {
    Uuid id;
    std::string source;
    std::string replacement;

    // All three keys are required; the id is read from either letter case.
    static VellWordReplacement decode(const JsonObjectReader& reader);
    // Keys "id", "source", "replacement"; the id upper-case.
    JsonObjectWriter encode() const;

    friend bool operator==(const VellWordReplacement&, const VellWordReplacement&) = default;
};

} // namespace vell
