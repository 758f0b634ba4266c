#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// One update on offer: a signed archive of a whole application folder.
struct UpdateItem {
    std::string version;                 // dotted numbers, compared with the running copy's version
    std::string displayVersion;          // what the user is shown
    std::string url;                     // https address of the archive
    std::int64_t length = 0;             // the archive's exact size in bytes
    std::vector<std::uint8_t> signature; // Ed25519 over the archive's bytes
};

// The signed feed: an envelope {"feed": Base64 of the feed's bytes, "signature": Base64 of the
// Ed25519 signature of those bytes}. The feed's bytes are JSON {"items": [UpdateItem...]} and are
// parsed only after the signature holds. Pure functions; any thread.
namespace UpdateFeed {

inline constexpr std::size_t publicKeyBytes = 32;
inline constexpr std::size_t maximumEnvelopeBytes = 1 << 20;

// True when `signature` is a valid Ed25519 signature of `message` by `publicKey`.
bool verifySignature(std::span<const std::uint8_t> publicKey, std::string_view message,
                     std::span<const std::uint8_t> signature);

// The items of a verified envelope. Throws UpdateError feedNotTrusted when the envelope's
// signature does not hold for `publicKey`, feedMalformed for anything else that is wrong.
std::vector<UpdateItem> verifiedItems(std::string_view envelope, std::span<const std::uint8_t> publicKey);

// Compares dotted version numbers ("1.10" > "1.9", "1.0" == "1"); none when either is not
// made of decimal numbers separated by dots.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// The newest item whose version is above `runningVersion`; never an equal or older one, and
// never one whose version cannot be compared.
std::optional<UpdateItem> newestAbove(const std::vector<UpdateItem>& items, std::string_view runningVersion);

} // namespace UpdateFeed

} // namespace vell
