#pragma once

#include "Base/JsonObjectReader.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vell {

// One entry of the legal manifest: which text file holds a document, in which version, with
// which digest, and whether this build may show it.
struct VellLegalDocument {
    std::string id;
    std::string title;
    std::string version;       // non-empty to be usable; acceptances compare id and version
    std::string effectiveDate; // display text, not parsed; non-empty to be usable
    std::string filename;      // a bare file name inside the Legal folder
    std::string sha256;        // 64 lower-case hexadecimal digits
    std::optional<std::string> url;
    bool approved = false;

    friend bool operator==(const VellLegalDocument&, const VellLegalDocument&) = default;

    // Keys "id", "title", "version", "effectiveDate", "filename", "sha256", "url" (optional),
    // "approved". Throws JsonDecodingError.
    static VellLegalDocument decode(const JsonObjectReader& object);
    // The same keys in that order; "url" left out when there is none.
    nlohmann::ordered_json encode() const;
};

} // namespace vell
