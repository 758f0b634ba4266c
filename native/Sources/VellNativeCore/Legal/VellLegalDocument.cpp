/*
 * Maps a manifest entry to and from a JSON object; decode and encode must use the same keys, or a
 * written entry could not be read back.
 */
#include "Legal/VellLegalDocument.hpp"

#include "Base/JsonObjectWriter.hpp"

namespace vell {

VellLegalDocument VellLegalDocument::decode(const JsonObjectReader& object) {
    VellLegalDocument document;
    document.id = object.requiredString("id");
    document.title = object.requiredString("title");
    document.version = object.requiredString("version");
    document.effectiveDate = object.requiredString("effectiveDate");
    document.filename = object.requiredString("filename");
    document.sha256 = object.requiredString("sha256");
    document.url = object.optionalString("url");
    // Required although the field defaults to false, so approval has to be stated in the manifest.
    document.approved = object.requiredBool("approved");
    return document;
}

nlohmann::ordered_json VellLegalDocument::encode() const {
    JsonObjectWriter writer;
    // The order of these calls sets the order of the keys in the output.
    writer.put("id", id)
        .put("title", title)
        .put("version", version)
        .put("effectiveDate", effectiveDate)
        .put("filename", filename)
        .put("sha256", sha256)
        .putOptional("url", url)
        .put("approved", approved);
    return std::move(writer).value();
}

} // namespace vell
