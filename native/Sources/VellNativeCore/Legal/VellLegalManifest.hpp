#pragma once

#include "Legal/VellLegalDocument.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vell {

// The decoded "manifest.json" of the Legal folder.
struct VellLegalManifest {
    std::int64_t schemaVersion = 0; // only 1 is usable
    bool releaseApproved = false;   // not acted on by the store; the library marks review copies
    std::vector<VellLegalDocument> documents;

    friend bool operator==(const VellLegalManifest&, const VellLegalManifest&) = default;

    // Decodes the JSON text; checks shape only, not the schema version. Throws JsonDecodingError.
    static VellLegalManifest decode(std::string_view text);
};

} // namespace vell
