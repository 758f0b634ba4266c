/*
 * Tests the clipboard snapshot as data, as one line of JSON and as traffic between two processes.
 * Helpers build repeatable snapshots, among them one that fills the item, type and byte limits at
 * once. The tests check the budget, then that encode() and decode() agree in whole, in pieces and
 * with other spacing, and finally send lines through the pipes of a child process. There a line
 * must be ended by a line feed and stay within maximumWireBytes.
 */
#include "Base/Base64.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Protocols/ClipboardSnapshot.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>

namespace vell {
namespace {

using Item = ClipboardSnapshot::Item;
using Bytes = std::vector<std::uint8_t>;

// The same seed gives the same bytes on each run, so a failure can be repeated. Each byte is the
// low eight bits of one generator value.
Bytes bytesOf(std::size_t size, std::uint32_t seed = 1) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// The default of zero bytes per type lets a test go over the type limit without touching the byte
// limit.
Item itemWithTypes(std::size_t types, std::size_t bytesPerType = 0) {
    Item item;
    for (std::size_t t = 0; t < types; ++t) {
        item.values["type." + std::to_string(t)] = Bytes(bytesPerType, 0x41);
    }
    return item;
}

// 16 items, 32 types each with 64-byte names, and exactly 2 MiB of random data in all.
ClipboardSnapshot fullSnapshot() {
    ClipboardSnapshot snapshot;
    std::size_t remaining = ClipboardSnapshot::maximumBytes;
    for (std::size_t i = 0; i < ClipboardSnapshot::maximumItems; ++i) {
        Item item;
        for (std::size_t t = 0; t < ClipboardSnapshot::maximumTypesPerItem; ++t) {
            std::string name = "org.example.type-" + std::to_string(i) + "-" + std::to_string(t) + "/";
            // Padding comes after the slash that ends the two numbers, so names stay distinct:
            // 1-1/ and 1-11/ cannot run together. The slash also makes the encoder escape
            // something in each name.
            name.resize(64, 'x');
            // Slots still to fill, this one included: 16 * 32 = 512 at the start and 1 at the end.
            // Dividing what remains by it gives 4096 bytes each for 2 MiB, and the last slot takes
            // whatever is left, so the total is exact for other limits too.
            const std::size_t slots =
                (ClipboardSnapshot::maximumItems - i) * ClipboardSnapshot::maximumTypesPerItem - t;
            const std::size_t size = remaining / slots;
            // The type index stays below 100, so no two slots share a seed.
            item.values[name] = bytesOf(size, static_cast<std::uint32_t>(i * 100 + t));
            remaining -= size;
        }
        snapshot.items.push_back(std::move(item));
    }
    return snapshot;
}

std::size_t totalBytes(const ClipboardSnapshot& snapshot) {
    std::size_t total = 0;
    for (const Item& item : snapshot.items)
        for (const auto& [type, bytes] : item.values)
            total += bytes.size();
    return total;
}

TEST(ClipboardSnapshot, BudgetBoundsAreInclusive) {
    EXPECT_TRUE(ClipboardSnapshot().isWithinBudget());
    // An item without types is allowed and still counts towards the 16 items.
    EXPECT_TRUE(ClipboardSnapshot({Item{}}).isWithinBudget());
    EXPECT_TRUE(ClipboardSnapshot(std::vector<Item>(16)).isWithinBudget());
    EXPECT_FALSE(ClipboardSnapshot(std::vector<Item>(17)).isWithinBudget());
    EXPECT_TRUE(ClipboardSnapshot(std::vector<Item>(16, itemWithTypes(32, 10))).isWithinBudget());
    EXPECT_FALSE(ClipboardSnapshot({itemWithTypes(33)}).isWithinBudget());

    const auto withTypeName = [](std::string name) {
        return ClipboardSnapshot({Item{{{std::move(name), Bytes{1}}}}});
    };
    EXPECT_TRUE(withTypeName(std::string(256, 'a')).isWithinBudget());
    EXPECT_FALSE(withTypeName(std::string(257, 'a')).isWithinBudget());
    std::string twoByteNames;
    // The name limit is in UTF-8 bytes, not characters: 128 two-byte letters make exactly 256
    // bytes, and one more makes 258.
    for (int i = 0; i < 128; ++i)
        twoByteNames += "\u00E9";
    EXPECT_TRUE(withTypeName(twoByteNames).isWithinBudget());
    EXPECT_FALSE(withTypeName(twoByteNames + "\u00E9").isWithinBudget());

    const std::size_t max = ClipboardSnapshot::maximumBytes;
    // A full load of bytes passes despite its type name, so names do not count towards the byte
    // total.
    EXPECT_TRUE(ClipboardSnapshot({Item{{{"a", Bytes(max)}}}}).isWithinBudget());
    EXPECT_FALSE(ClipboardSnapshot({Item{{{"a", Bytes(max + 1)}}}}).isWithinBudget());
    // The total runs over all items together. The same type name in two items is two values, and
    // both are counted.
    EXPECT_TRUE(ClipboardSnapshot({Item{{{"a", Bytes(max - 1)}}}, Item{{{"a", Bytes(1)}}}}).isWithinBudget());
    EXPECT_FALSE(
        ClipboardSnapshot({Item{{{"a", Bytes(max - 1)}}}, Item{{{"b", Bytes(2)}}}}).isWithinBudget());
    // The halves add up to the maximum plus one, which shows that types within one item are added
    // up as well.
    EXPECT_FALSE(
        ClipboardSnapshot({Item{{{"a", Bytes(max / 2)}, {"b", Bytes(max / 2 + 1)}}}}).isWithinBudget());
}

TEST(ClipboardSnapshot, EncodesItemsAsBase64ValuesWithoutVersion) {
    const ClipboardSnapshot snapshot(
        {Item{{{"text/plain", {'h', 'i'}}, {"image/png", {0x89, 0x50}}}}, Item{}});
    // Types come out in sorted order, not the order given, and slashes are escaped as \/. An item
    // without types is written with an empty object, so the number of items survives.
    EXPECT_EQ(snapshot.encode(),
              R"({"items":[{"values":{"image\/png":"iVA=","text\/plain":"aGk="}},{"values":{}}]})");
    EXPECT_EQ(ClipboardSnapshot().encode(), R"({"items":[]})");
}

// The line is written in pieces as it is encoded: they join into the whole Base64 of each value
// whatever its size against the encoder's blocks, none is over 64 KiB, and the size announced
// beforehand is the line's.
TEST(ClipboardSnapshot, PiecesJoinIntoTheLineItsSizeAnnounced) {
    std::vector<ClipboardSnapshot> snapshots = {ClipboardSnapshot(), fullSnapshot()};
    // The sizes lie around 36,864 bytes, which is divisible by three and becomes 49,152 Base64
    // characters without padding. One byte less or more needs padding, which may appear only at
    // the end of a value; 110,593 is three such blocks and one byte.
    for (const std::size_t size : {0u, 1u, 36'863u, 36'864u, 36'865u, 110'593u, 2'097'152u}) {
        const Bytes bytes = bytesOf(size, static_cast<std::uint32_t>(size));
        const ClipboardSnapshot single({Item{{{"a/b", bytes}}}});
        EXPECT_EQ(single.encode(), R"({"items":[{"values":{"a\/b":")" + Base64::encode(bytes) + "\"}}]}");
        snapshots.push_back(single);
    }
    for (const ClipboardSnapshot& snapshot : snapshots) {
        std::string joined;
        std::size_t largest = 0;
        // Each piece is copied at once, so the test does not depend on how long the view stays
        // valid after the callback.
        snapshot.encode([&](std::string_view piece) {
            joined += piece;
            largest = std::max(largest, piece.size());
        });
        EXPECT_EQ(joined, snapshot.encode());
        // The announced size must match to the byte, as a sender may rely on it before a single
        // piece exists.
        EXPECT_EQ(snapshot.encodedSize(), joined.size());
        EXPECT_LE(largest, 65'536u);
        EXPECT_EQ(ClipboardSnapshot::decode(joined), snapshot);
    }
}

TEST(ClipboardSnapshot, DecodesWhatItEncodesWhateverTheKeyOrder) {
    const ClipboardSnapshot snapshot(
        {Item{{{"text/plain;charset=utf-8", {'x'}}, {"UTF8_STRING", {}}, {"caf\u00E9", bytesOf(1000)}}},
         Item{}, Item{{{"text/plain;charset=utf-8", {'y'}}}}});
    EXPECT_EQ(ClipboardSnapshot::decode(snapshot.encode()), snapshot);
    // Keys that are not known are skipped at both levels, and b before a makes no difference to
    // the result.
    EXPECT_EQ(
        ClipboardSnapshot::decode(R"({"extra":1,"items":[{"values":{"b":"Yg==","a":"YQ=="},"more":[]}]})"),
        ClipboardSnapshot({Item{{{"a", {'a'}}, {"b", {'b'}}}}}));
}

TEST(ClipboardSnapshot, CompactLinesDecodeAsTheSameJsonWithWhiteSpace) {
    // Each line in the writer's compact form, read by the quick path where it can, must give what
    // the general reader gives for the same JSON spread out with white space.
    const std::string_view lines[] = {
        R"({"items":[]})",
        R"({"items":[{"values":{}},{"values":{}}]})",
        R"({"items":[{"values":{"text\/plain":"aGk=","a":""}},{"values":{"b":"Yg=="}}]})",
        R"({"items":[{"values":{"q\"uote\\back":"YQ=="}}]})",
        R"({"items":[{"values":{"\u0041":"YQ==","caf\u00e9":"Yg=="}}]})",
        R"({"items":[{"values":{"a":"YQ==","a":"Yg=="}}]})",
    };
    for (std::string_view line : lines) {
        std::string spaced;
        bool inString = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            spaced.push_back(line[i]);
            // An escaped character is copied along with its backslash, so an escaped quote does
            // not end the string and no space is put inside a name or value.
            if (line[i] == '\\') {
                spaced.push_back(line[++i]);
            } else if (line[i] == '"') {
                inString = !inString;
            } else if (!inString) {
                // Outside strings these lines hold only punctuation, so a gap after any of those
                // characters leaves the JSON valid. A number or literal in a new line would be
                // torn apart here.
                spaced += "\n ";
            }
        }
        EXPECT_EQ(ClipboardSnapshot::decode(line), ClipboardSnapshot::decode(spaced)) << line;
    }
    // Comparing the two readings cannot show an error they share, so one escaped name is also
    // checked against its expected value.
    EXPECT_EQ(ClipboardSnapshot::decode(R"({"items":[{"values":{"q\"uote\\back":"YQ=="}}]})"),
              ClipboardSnapshot({Item{{{"q\"uote\\back", {'a'}}}}}));
}

TEST(ClipboardSnapshot, RefusesMissingKeysWrongTypesAndBadBase64) {
    // The Base64 reader is strict: absent padding and a space inside the value are both errors.
    // Text after the closing brace is refused too, and syntax errors and wrong types end in the
    // same exception type.
    const std::string_view lines[] = {
        R"({})",
        R"({"items":null})",
        R"({"items":{}})",
        R"({"items":[{}]})",
        R"({"items":[{"values":null}]})",
        R"({"items":[{"values":[]}]})",
        R"({"items":[1]})",
        R"({"items":[{"values":{"a":"not base64!"}}]})",
        R"({"items":[{"values":{"a":"YQ"}}]})",
        R"({"items":[{"values":{"a":"Y Q=="}}]})",
        R"({"items":[{"values":{"a":1}}]})",
        R"({"items":[{"values":{"a":null}}]})",
        R"([])",
        R"({"items":[]} x)",
    };
    for (std::string_view line : lines) {
        EXPECT_THROW(ClipboardSnapshot::decode(line), JsonDecodingError) << line;
    }
}

TEST(ClipboardSnapshot, AFullSnapshotCrossesARealPipeWithinTheLineLimit) {
    const ClipboardSnapshot snapshot = fullSnapshot();
    // These checks must hold for the test to mean anything: a smaller snapshot would cross the
    // pipe without coming near the limits.
    ASSERT_EQ(totalBytes(snapshot), ClipboardSnapshot::maximumBytes);
    ASSERT_EQ(snapshot.items.size(), 16u);
    ASSERT_TRUE(snapshot.isWithinBudget());
    const std::string line = snapshot.encode();
    // Base64 turns each 4096-byte value into 5464 characters, 2,797,568 for all 512, before names
    // and punctuation are added.
    EXPECT_LE(line.size(), ClipboardSnapshot::maximumWireBytes);

    ChildProcess::Options options;
    options.executable = std::string(VELL_TEST_BIN_DIR) + "/VellSnapshotPeer";
    options.pipeStandardInput = true;
    options.pipeStandardOutput = true;
    ChildProcess peer(std::move(options));
    WorkerPipeIO::configure(peer.standardInput());
    WorkerPipeIO::configure(peer.standardOutput());

    // One absolute deadline covers writing, reading and the exit, so the steps share the 60
    // seconds.
    const double deadline = uptimeNow() + 60.0;
    WorkerPipeIO::write(line + "\n", peer.standardInput(), deadline);
    WorkerLineReader reader(peer.standardOutput());
    const std::string reply = reader.readLine(deadline, ClipboardSnapshot::maximumWireBytes);
    // The reply has the length of the line without its line feed, so readLine() returns it with
    // the terminator removed.
    EXPECT_EQ(reply.size(), line.size());
    EXPECT_EQ(ClipboardSnapshot::decode(reply), snapshot);
    const auto ended = peer.waitForExit(deadline);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 0);
}

TEST(ClipboardSnapshot, APeerRefusesALineOverTheWireLimit) {
    ChildProcess::Options options;
    options.executable = std::string(VELL_TEST_BIN_DIR) + "/VellSnapshotPeer";
    options.pipeStandardInput = true;
    options.pipeStandardOutput = true;
    ChildProcess peer(std::move(options));
    WorkerPipeIO::configure(peer.standardInput());
    WorkerPipeIO::configure(peer.standardOutput());

    const double deadline = uptimeNow() + 60.0;
    // Written whole: the peer gives up at the limit and the rest may meet a closed pipe.
    try {
        // One byte over the limit, not counting the line feed. The content is not JSON, but the
        // length is what is being tested.
        WorkerPipeIO::write(std::string(ClipboardSnapshot::maximumWireBytes + 1, 'x') + "\n",
                            peer.standardInput(), deadline);
    } catch (const WorkerPipeIO::Failure& failure) {
        // Either the write succeeds or it finds the pipe closed. Another failure, such as running
        // out of time, must not pass for a refusal.
        EXPECT_EQ(failure.errorCase(), WorkerPipeIO::FailureCase::closed);
    }
    const auto ended = peer.waitForExit(deadline);
    ASSERT_TRUE(ended.has_value());
    // The exit status is the sign of the refusal; the peer in the test above ends with 0.
    EXPECT_EQ(ended->status, 1);
}

} // namespace
} // namespace vell
