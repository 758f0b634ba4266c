/*
 * Leaves the key out entirely when the optional is empty, rather than writing null, and returns
 * the writer so calls can be chained.
 */
#include "Base/JsonObjectWriter.hpp"

namespace vell {

JsonObjectWriter& JsonObjectWriter::putOptionalData(std::string_view key,
                                                    const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (bytes) {
        putData(key, *bytes);
    }
    return *this;
}

JsonObjectWriter& JsonObjectWriter::putOptionalDate(std::string_view key, const std::optional<double>& date) {
    if (date) {
        putDate(key, *date);
    }
    return *this;
}

} // namespace vell
