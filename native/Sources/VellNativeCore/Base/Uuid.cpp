/*
 * Generates identifiers through libuuid and converts them to and from their 36-character text.
 * Parsing and printing share one layout: 32 hex digits for 16 bytes, with hyphens at text
 * positions 8, 13, 18 and 23.
 */
#include "Base/Uuid.hpp"

#include <uuid/uuid.h>

namespace vell {

Uuid Uuid::random() {
    uuid_t raw;
    uuid_generate_random(raw);
    Bytes bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = raw[i];
    }
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
    if (text.size() != 36) {
        return std::nullopt;
    }
    Bytes bytes{};
    std::size_t out = 0;
    // Holds the first digit of a pair, with -1 meaning none is pending. "3F" stores 3, then writes
    // (3 << 4) | 15 = 63.
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return std::nullopt;
            }
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            // The length check leaves 36 - 4 = 32 digits, so out ends at exactly 16.
            bytes[out++] = static_cast<std::uint8_t>((high << 4) | v);
            high = -1;
        }
    }
    return Uuid(bytes);
}

std::string Uuid::string() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte indexes, not text positions: four bytes make eight digits, which puts the first
        // hyphen at position 8.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += kDigits[bytes_[i] >> 4];
        out += kDigits[bytes_[i] & 0xF];
    }
    return out;
}

} // namespace vell
