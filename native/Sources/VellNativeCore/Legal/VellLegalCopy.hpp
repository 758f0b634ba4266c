#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Legal/VellLegalDocument.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vell {

// A verified copy: a manifest entry together with the full text of its file, made only after the
// file's digest matched. Consent windows show these and acceptance records store them.
struct VellLegalCopy {
    VellLegalDocument document;
    std::string text; // the whole file as UTF-8; never empty

    friend bool operator==(const VellLegalCopy&, const VellLegalCopy&) = default;

    // {"document": {...}, "text": "..."}. Throws JsonDecodingError.
    static VellLegalCopy decode(const JsonObjectReader& object);
    nlohmann::ordered_json encode() const;
};

} // namespace vell
