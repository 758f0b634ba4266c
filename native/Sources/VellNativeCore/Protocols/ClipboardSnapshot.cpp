/*
 * Turns a clipboard snapshot into one compact JSON line and back, and checks it against the size
 * limits. Writing goes through a single streaming routine that hands text to a callback in pieces;
 * the string form collects those pieces into a buffer sized beforehand. Reading first tries a
 * strict scanner that knows just the compact form, then falls back to the general JSON reader,
 * which accepts more and reports the errors. The writer, the size calculation and the strict
 * scanner all spell out the same punctuation, so a format change has to reach all three. Neither
 * reading nor writing applies the limits; callers ask for that check separately.
 */
#include "Protocols/ClipboardSnapshot.hpp"

#include "Base/Base64.hpp"
#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace vell {

bool ClipboardSnapshot::isWithinBudget() const noexcept {
    if (items.size() > maximumItems) {
        return false;
    }
    // Stays at or below maximumBytes through the whole loop, so the subtraction below cannot wrap
    // around.
    std::size_t total = 0;
    for (const Item& item : items) {
        if (item.values.size() > maximumTypesPerItem) {
            return false;
        }
        for (const auto& [type, bytes] : item.values) {
            if (type.size() > maximumTypeIdentifierBytes) {
                return false;
            }
            // Compared before adding, so the sum cannot overflow.
            if (bytes.size() > maximumBytes - total) {
                return false;
            }
            total += bytes.size();
        }
    }
    return true;
}

// Built as text rather than as a JSON tree: a full snapshot is 2.8 MB of Base64, and a tree
// would copy and escape-scan it twice. Type names still go through the JSON writer, so their
// escaping is the wire's ("/" as "\/", ill-formed UTF-8 as U+FFFD).
void ClipboardSnapshot::encode(const std::function<void(std::string_view)>& sink) const {
    constexpr std::size_t kPieceBytes = 65536;
    // A multiple of 3, so that the blocks' Base64 joins into the whole's; 48 KiB of Base64.
    constexpr std::size_t kBlockBytes = 36864;
    std::string piece;
    piece.reserve(kPieceBytes + 1024);
    // The view given to the sink points into piece, which is cleared right after, so a sink must
    // use or copy the text before it returns.
    const auto flush = [&] {
        if (!piece.empty()) sink(piece);
        piece.clear();
    };
    piece += "{\"items\":[";
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0) piece += ',';
        piece += "{\"values\":{";
        bool first = true;
        for (const auto& [type, bytes] : items[index].values) {
            if (!first) piece += ',';
            first = false;
            piece += writeJson(nlohmann::ordered_json(type));
            piece += ":\"";
            const std::span<const std::uint8_t> all(bytes);
            // An empty value skips this loop and is written as "".
            for (std::size_t at = 0; at < all.size(); at += kBlockBytes) {
                // A full block is 36,864 / 3 * 4 = 49,152 characters, so this flushes once piece
                // holds more than 16,384. The test assumes a full block even for a short last one.
                // Names and punctuation are added without a test, which is what the extra 1,024
                // reserved bytes are for.
                if (piece.size() + kBlockBytes / 3 * 4 > kPieceBytes) flush();
                // Base64 goes in without JSON escaping: its alphabet has no quote or backslash,
                // and "/" stays a single character here, unlike in type names. encodedSize()
                // counts on that.
                Base64::appendEncoded(piece, all.subspan(at, std::min(kBlockBytes, all.size() - at)));
            }
            piece += '"';
        }
        piece += "}}";
    }
    piece += "]}";
    flush();
}

// Follows encode() step by step without encoding any data. One item with type "a" and 4 bytes
// gives 12 + 13 + 3 + 3 + 8 = 39 characters.
std::size_t ClipboardSnapshot::encodedSize() const {
    std::size_t size = std::string_view("{\"items\":[]}").size();
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0) ++size;
        size += std::string_view("{\"values\":{}}").size();
        bool first = true;
        for (const auto& [type, bytes] : items[index].values) {
            if (!first) ++size;
            first = false;
            // Names are run through the JSON writer because escaping can lengthen them. Padded
            // Base64 takes 4 characters for each started group of 3 bytes: 0 bytes give 0, 1 gives
            // 4, 4 give 8.
            size += writeJson(nlohmann::ordered_json(type)).size() + std::string_view(":\"\"").size() +
                    (bytes.size() + 2) / 3 * 4;
        }
    }
    return size;
}

std::string ClipboardSnapshot::encode() const {
    std::string line;
    line.reserve(encodedSize());
    encode([&line](std::string_view piece) { line += piece; });
    return line;
}

namespace {

// Reads the compact form encode() writes without building a JSON tree. Anything it does not
// recognise exactly (white space, other keys, escapes other than \/ \" \\, non-ASCII names, a
// repeated name, bad Base64) gives nullopt, and the general reader decides, with its errors.
class CompactSnapshotReader {
  public:
    // Keeps only a view, so the line must outlive the reader.
    explicit CompactSnapshotReader(std::string_view line) : line_(line) {}

    std::optional<ClipboardSnapshot> read() {
        ClipboardSnapshot snapshot;
        if (!literal("{\"items\":[")) return std::nullopt;
        // The empty array is handled apart, so that inside the loop a comma must be followed by
        // another item; "[a,]" is refused.
        if (!literal("]")) {
            do {
                auto item = readItem();
                if (!item) return std::nullopt;
                snapshot.items.push_back(std::move(*item));
            } while (literal(","));
            if (!literal("]")) return std::nullopt;
        }
        // Text after the last brace, even a newline, sends the line to the general reader.
        if (!literal("}") || position_ != line_.size()) return std::nullopt;
        return snapshot;
    }

  private:
    // Moves position_ only on a match, so callers can test for alternatives in turn. position_
    // never passes the end of the line, so substr() cannot throw, and a remainder that is too
    // short compares unequal.
    bool literal(std::string_view text) {
        if (line_.substr(position_, text.size()) != text) return false;
        position_ += text.size();
        return true;
    }

    std::optional<ClipboardSnapshot::Item> readItem() {
        ClipboardSnapshot::Item item;
        if (!literal("{\"values\":{")) return std::nullopt;
        if (!literal("}")) {
            do {
                auto type = readName();
                // The repeat has to be caught here, since emplace() below would silently keep the
                // first value.
                if (!type || item.values.contains(*type) || !literal(":\"")) return std::nullopt;
                // Base64 contains no quote, so the next one ends the value. An escape inside the
                // value leaves a backslash that the Base64 decoder refuses.
                const std::size_t end = line_.find('"', position_);
                if (end == std::string_view::npos) return std::nullopt;
                auto bytes = Base64::decode(line_.substr(position_, end - position_));
                if (!bytes) return std::nullopt;
                position_ = end + 1;
                item.values.emplace(std::move(*type), std::move(*bytes));
            } while (literal(","));
            if (!literal("}")) return std::nullopt;
        }
        if (!literal("}")) return std::nullopt;
        return item;
    }

    std::optional<std::string> readName() {
        if (!literal("\"")) return std::nullopt;
        std::string name;
        while (position_ < line_.size()) {
            // Unsigned, so that bytes from 0x80 up compare as such below even where char is
            // signed.
            const auto c = static_cast<unsigned char>(line_[position_++]);
            if (c == '"') return name;
            if (c == '\\') {
                if (position_ >= line_.size()) return std::nullopt;
                const char escaped = line_[position_++];
                if (escaped != '/' && escaped != '"' && escaped != '\\') return std::nullopt;
                name.push_back(escaped);
            } else if (c < 0x20 || c >= 0x80) {
                return std::nullopt;
            } else {
                name.push_back(static_cast<char>(c));
            }
        }
        // The line ended before the closing quote.
        return std::nullopt;
    }

    std::string_view line_;
    std::size_t position_ = 0;
};

} // namespace

ClipboardSnapshot ClipboardSnapshot::fromJson(const JsonObjectReader& object) {
    return ClipboardSnapshot(object.requiredArray("items").mapObjects([](const JsonObjectReader& element) {
        const JsonObjectReader values = element.requiredObject("values");
        Item item;
        for (const auto& [type, encoded] : values.json().items()) {
            item.values[type] = JsonRead::data(encoded, values.keyPath(type));
        }
        return item;
    }));
}

ClipboardSnapshot ClipboardSnapshot::decode(std::string_view line) {
    // Success here skips the JSON tree. A failure carries no reason, so the line is read again
    // from the start below, and any exception comes from there.
    if (auto snapshot = CompactSnapshotReader(line).read()) return std::move(*snapshot);
    const nlohmann::json value = parseJsonObject(line);
    return fromJson(JsonObjectReader(value));
}

} // namespace vell
