#pragma once

#include "Base/JsonObjectReader.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// What the user had on a clipboard, saved by the clipboard worker before a paste so that the
// application can put it back. It may hold passwords and other secrets: it crosses only the
// worker's private pipe, and nothing here formats or logs its content.
struct ClipboardSnapshot {
    struct Item {
        // Each type the item offers (its clipboard type name) and that type's bytes.
        std::map<std::string, std::vector<std::uint8_t>> values;

        friend bool operator==(const Item&, const Item&) = default;
    };

    // Pasteboard data summed over every type of every item.
    static constexpr std::size_t maximumBytes = 2'097'152;
    // The longest snapshot line: the worker writes none longer and the application reads with it.
    static constexpr std::size_t maximumWireBytes = 3'145'728;
    static constexpr std::size_t maximumItems = 16;
    static constexpr std::size_t maximumTypesPerItem = 32;
    // UTF-8 bytes of one type name.
    static constexpr std::size_t maximumTypeIdentifierBytes = 256;

    ClipboardSnapshot() = default;
    explicit ClipboardSnapshot(std::vector<Item> items) : items(std::move(items)) {}

    // In clipboard order.
    std::vector<Item> items;

    // All bounds hold, each inclusive: at most 16 items, 32 types per item, 256-byte type names and
    // 2 MiB of data in all. An empty snapshot and an item without types are within budget.
    bool isWithinBudget() const noexcept;

    friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;

    // {"items":[{"values":{"type":"<Base64>"}}]}, compact, no version, no newline.
    std::string encode() const;
    // The same text handed to `sink` in pieces of about 64 KiB, so that a full snapshot can be
    // written out without first existing as one 2.8 MB string; encodedSize() is its length.
    void encode(const std::function<void(std::string_view)>& sink) const;
    std::size_t encodedSize() const;
    // Throws JsonDecodingError without "items", an item without "values", or a value that is not
    // strict Base64. Does not check the budget.
    static ClipboardSnapshot fromJson(const JsonObjectReader& object);
    static ClipboardSnapshot decode(std::string_view line);
};

} // namespace vell
