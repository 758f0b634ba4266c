/*
 * Narrows the device list to usable candidates in their listed order, then goes from the most
 * specific rule to the least until one picks a route. Names are compared through ICU, so case and
 * accent encoding follow Unicode rather than bytes. The result depends on the arguments alone, and
 * equal ranks are settled by list order.
 */
#include "Capture/MicrophoneRoute.hpp"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/unorm.h>

namespace vell {

namespace {

// Trims Unicode white space and line breaks from both ends.
icu::UnicodeString trimmedName(const std::string& name) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end) {
        const UChar32 c = text.char32At(start);
        if (!u_isUWhiteSpace(c)) break;
        // Steps by one or two UTF-16 units, so a surrogate pair is never split.
        start += U16_LENGTH(c);
    }
    // The bound on start matters for a name made up of white space: the first loop has then
    // reached end, and the result is empty.
    while (end > start) {
        const int32_t last = text.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(text.char32At(last))) break;
        end = last;
    }
    return icu::UnicodeString(text, start, end - start);
}

// Case-insensitive equality that treats canonically equivalent spellings (composed and
// decomposed accents) as equal while still telling accented letters from plain ones.
bool equalIgnoringCase(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    // ICU functions do nothing when handed a failed status, so it must start at zero. A comparison
    // that fails counts as not equal.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t order = unorm_compare(a.getBuffer(), a.length(), b.getBuffer(), b.length(),
                                        U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT, &status);
    return U_SUCCESS(status) && order == 0;
}

} // namespace

std::optional<MicrophoneRoute> MicrophoneRoute::select(const std::vector<MicrophoneRoute>& from,
                                                       const std::optional<std::string>& preferredName,
                                                       const std::optional<std::string>& preferredUID,
                                                       const std::set<std::uint32_t>& excluding) {
    // Holds pointers into the caller's list, which must outlive this call; every return copies the
    // route out.
    std::vector<const MicrophoneRoute*> candidates;
    for (const MicrophoneRoute& route : from) {
        if (route.isAvailable && !route.isVirtual && !excluding.contains(route.id))
            candidates.push_back(&route);
    }

    if (preferredUID) {
        // When the UID matches no candidate, control goes on to the default rule below and a
        // preferred name is ignored.
        for (const MicrophoneRoute* route : candidates) {
            if (route->uid && *route->uid == *preferredUID) return *route;
        }
    } else if (preferredName) {
        const icu::UnicodeString wanted = trimmedName(*preferredName);
        // A blank name counts as no preference, so it cannot match a device whose name is empty.
        if (!wanted.isEmpty()) {
            const MicrophoneRoute* match = nullptr;
            int matches = 0;
            for (const MicrophoneRoute* route : candidates) {
                if (equalIgnoringCase(icu::UnicodeString::fromUTF8(route->name), wanted)) {
                    match = route;
                    ++matches;
                }
            }
            // Two devices with the same name cannot be told apart by name: fall through.
            if (matches == 1) return *match;
        }
    }

    if (candidates.empty()) return std::nullopt;
    const auto isDefault = std::find_if(candidates.begin(), candidates.end(),
                                        [](const MicrophoneRoute* route) { return route->isDefault; });
    // A preferred device that is missing thus leads to the default one, not to an empty result.
    if (isDefault != candidates.end()) return **isDefault;
    const auto external = std::find_if(candidates.begin(), candidates.end(),
                                       [](const MicrophoneRoute* route) { return !route->isBuiltIn; });
    if (external != candidates.end()) return **external;
    // Reached when every candidate is built in and none is the default.
    return *candidates.front();
}

} // namespace vell
