#include "Base/LargeJsonDocument.hpp"

#include "Base/HugePages.hpp"

namespace vell {

std::optional<simdjson::dom::element> LargeJsonDocument::parse(std::string_view text, bool padded) {
    static_assert(kJsonParsePadding >= simdjson::SIMDJSON_PADDING);
    // simdjson's depth limit is the deepest nesting it takes, as ours is.
    if (parser_.allocate(text.size(), kMaxJsonDepth) != simdjson::SUCCESS) return std::nullopt;
    if (document_.allocate(text.size()) != simdjson::SUCCESS) return std::nullopt;
    // Strings are copied out of the text into this buffer: most of a history's bytes.
    adviseHugePages(document_.string_buf.get(), text.size());
    simdjson::dom::element root;
    if (parser_.parse_into_document(document_, text.data(), text.size(), !padded).get(root) !=
        simdjson::SUCCESS)
        return std::nullopt;
    return root;
}

} // namespace vell
