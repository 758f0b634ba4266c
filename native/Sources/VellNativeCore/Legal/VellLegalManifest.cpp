#include "Legal/VellLegalManifest.hpp"

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonRead.hpp"

namespace vell {

VellLegalManifest VellLegalManifest::decode(std::string_view text) {
    const nlohmann::json value = parseJsonObject(text);
    const JsonObjectReader object(value);
    VellLegalManifest manifest;
    manifest.schemaVersion = object.requiredInt<std::int64_t>("schemaVersion");
    manifest.releaseApproved = object.requiredBool("releaseApproved");
    manifest.documents = object.requiredArray("documents").mapObjects(VellLegalDocument::decode);
    return manifest;
}

} // namespace vell
