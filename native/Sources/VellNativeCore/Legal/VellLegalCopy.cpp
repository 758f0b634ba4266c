/*
 * Converts a legal copy to and from JSON, leaving the nested entry to VellLegalDocument.
 */
#include "Legal/VellLegalCopy.hpp"

#include "Base/JsonObjectWriter.hpp"

namespace vell {

VellLegalCopy VellLegalCopy::decode(const JsonObjectReader& object) {
    // Braced initialisers run left to right, so an error in "document" is thrown before "text" is
    // read.
    return VellLegalCopy{VellLegalDocument::decode(object.requiredObject("document")),
                         object.requiredString("text")};
}

nlohmann::ordered_json VellLegalCopy::encode() const {
    JsonObjectWriter writer;
    writer.put("document", document.encode()).put("text", text);
    return std::move(writer).value();
}

} // namespace vell
