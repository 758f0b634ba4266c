/*
 * Reads and writes one replacement rule under the same three keys, so decode accepts what encode
 * produces; neither adds checks of its own on the texts.
 */
#include "Store/VellWordReplacement.hpp"

namespace vell {

VellWordReplacement VellWordReplacement::decode(const JsonObjectReader& reader) {
    VellWordReplacement rule;
    rule.id = reader.requiredUuid("id");
    rule.source = reader.requiredString("source");
    rule.replacement = reader.requiredString("replacement");
    return rule;
}

JsonObjectWriter VellWordReplacement::encode() const {
    JsonObjectWriter writer;
    writer.put("id", id).put("source", source).put("replacement", replacement);
    return writer;
}

} // namespace vell
