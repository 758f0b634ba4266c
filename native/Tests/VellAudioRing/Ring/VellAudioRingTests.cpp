/*
 * Tests the ring's C interface by pushing known samples and comparing what a pop returns. Pushes
 * take separate channel arrays or buffer lists, and either way a frame comes out as one float, the
 * mean of its channels. A push stores the whole block and answers 1, or stores nothing, answers 0
 * and raises an overflow flag that lasts until a clear. Most tests run on one thread with tiny
 * rings, so the expected values can be worked out by hand; the last runs a producer against a
 * consumer.
 */
#include "VellAudioRing/VellAudioRing.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

struct RingDeleter {
    void operator()(VellRing* ring) const { vell_ring_destroy(ring); }
};
using Ring = std::unique_ptr<VellRing, RingDeleter>;

Ring makeRing(std::uint64_t capacity) {
    return Ring(vell_ring_create(capacity));
}

// Empties the ring as a side effect, so the checks after it start from no stored frames. One pop
// of at most 64 frames is enough because its callers' rings hold 8 or fewer.
std::vector<float> popAll(VellRing* ring) {
    std::vector<float> out(64);
    out.resize(vell_ring_pop(ring, out.data(), out.size()));
    return out;
}

int pushMono(VellRing* ring, const std::vector<float>& samples) {
    const float* channels[] = {samples.data()};
    return vell_ring_push(ring, channels, 1, samples.size());
}

TEST(VellAudioRingTest, PushIsAllOrNothingAndOverflowStaysUntilClear) {
    Ring ring = makeRing(8);
    ASSERT_TRUE(ring);
    EXPECT_EQ(pushMono(ring.get(), {1, 2, 3}), 1);
    EXPECT_EQ(pushMono(ring.get(), {4, 5, 6, 7, 8}), 1); // exactly the free space
    EXPECT_EQ(vell_ring_overflowed(ring.get()), 0);
    EXPECT_EQ(pushMono(ring.get(), {9}), 0);
    EXPECT_EQ(vell_ring_overflowed(ring.get()), 1);
    EXPECT_EQ(popAll(ring.get()), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));

    EXPECT_EQ(pushMono(ring.get(), {10, 11}), 1); // fits again; the flag stays
    EXPECT_EQ(vell_ring_overflowed(ring.get()), 1);
    // Two of the 8 frames are taken, so 6 are free and 7 do not fit.
    EXPECT_EQ(pushMono(ring.get(), std::vector<float>(7, 1.0f)), 0); // one frame too many: nothing stored
    EXPECT_EQ(popAll(ring.get()), (std::vector<float>{10, 11}));

    // Leaves a frame waiting, so that the clear has a sample to drop as well as the flag.
    EXPECT_EQ(pushMono(ring.get(), {12}), 1);
    vell_ring_clear(ring.get());
    EXPECT_EQ(vell_ring_overflowed(ring.get()), 0);
    EXPECT_TRUE(popAll(ring.get()).empty());
}

TEST(VellAudioRingTest, ZeroFramesZeroChannelsAndZeroMaximum) {
    Ring ring = makeRing(4);
    const float one[] = {1};
    const float* channels[] = {one};
    EXPECT_EQ(vell_ring_push(ring.get(), channels, 1, 0), 1);
    EXPECT_EQ(vell_ring_overflowed(ring.get()), 0);
    EXPECT_TRUE(popAll(ring.get()).empty());
    // A frame without channels has no mean: the push is refused and flagged like one that lacks
    // room.
    EXPECT_EQ(vell_ring_push(ring.get(), channels, 0, 1), 0);
    EXPECT_EQ(vell_ring_overflowed(ring.get()), 1);

    EXPECT_EQ(pushMono(ring.get(), {5}), 1);
    // The -1 shows that a pop of at most 0 frames writes nothing; the 5 must still be there for
    // the next pop.
    float out = -1;
    EXPECT_EQ(vell_ring_pop(ring.get(), &out, 0), 0u);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(vell_ring_pop(ring.get(), &out, 1), 1u);
    EXPECT_EQ(out, 5);
}

TEST(VellAudioRingTest, PopAcrossTheEndOfStorageKeepsOrder) {
    Ring ring = makeRing(5);
    EXPECT_EQ(pushMono(ring.get(), {1, 2, 3, 4}), 1);
    float three[3];
    EXPECT_EQ(vell_ring_pop(ring.get(), three, 3), 3u);
    // One of the 5 places is still taken by the 4, so these four frames fill the ring exactly.
    EXPECT_EQ(pushMono(ring.get(), {5, 6, 7, 8}), 1); // wraps in storage
    EXPECT_EQ(popAll(ring.get()), (std::vector<float>{4, 5, 6, 7, 8}));
}

TEST(VellAudioRingTest, ChannelArraysMixToTheirMean) {
    Ring ring = makeRing(8);
    const float left[] = {1, 0.5f}, right[] = {3, -0.5f}, third[] = {2, 3};
    const float* channels[] = {left, right, third};
    // Frame 0 is (1 + 3 + 2) / 3 = 2 and frame 1 is (0.5 - 0.5 + 3) / 3 = 1.
    EXPECT_EQ(vell_ring_push(ring.get(), channels, 3, 2), 1);
    EXPECT_EQ(popAll(ring.get()), (std::vector<float>{2, 1}));
}

TEST(VellAudioRingTest, BufferListsMixEveryChannelOfEveryBuffer) {
    Ring ring = makeRing(8);
    // A mono stream and an interleaved stereo stream: (a + b + c) / 3 per frame.
    const float mono[] = {3, 6};
    const float stereo[] = {6, 0, 0, 3};
    VellAudioBufferList list{};
    list.count = 2;
    list.buffers[0] = {1, sizeof mono, mono};
    list.buffers[1] = {2, sizeof stereo, stereo};
    // Frame 1 is (6 + 0 + 3) / 3 = 3. Averaging each buffer first would give (6 + 1.5) / 2 = 3.75,
    // so this frame tells the two ways apart.
    EXPECT_EQ(vell_ring_push_buffers(ring.get(), &list, 2), 1);
    EXPECT_EQ(popAll(ring.get()), (std::vector<float>{3, 3}));
    EXPECT_EQ(vell_ring_push_buffers(ring.get(), &list, 0), 1);
    EXPECT_TRUE(popAll(ring.get()).empty());
    EXPECT_EQ(vell_ring_overflowed(ring.get()), 0);
}

TEST(VellAudioRingTest, BufferListsThatCannotBeReadAreRefusedWhole) {
    static const float samples[64] = {1};
    const VellAudioBuffer good{1, 8, samples};
    struct Case {
        const char* what;
        std::uint32_t count;
        std::vector<VellAudioBuffer> buffers;
        std::uint64_t frames;
    };
    // Each case breaks one rule and keeps the others, so the refusal has a single cause. For
    // example, 2 channels of 2 frames need 16 bytes and get 12, while 33 channels need 132 and get
    // 256.
    const std::vector<Case> cases = {
        {"no buffers", 0, {}, 1},
        {"33 buffers", 33, {}, 1},
        {"buffer without data", 1, {{1, 8, nullptr}}, 1},
        {"buffer with 0 channels", 1, {{0, 8, samples}}, 1},
        {"buffer with 33 channels", 1, {{33, 256, samples}}, 1},
        {"too few bytes for the frames", 1, {{2, 12, samples}}, 2},
        {"33 channels in total", 2, {{32, 256, samples}, {1, 8, samples}}, 1},
        {"more frames than free space", 1, {{1, 256, samples}}, 9},
    };
    for (const Case& c : cases) {
        // The flag outlasts a refusal, so a shared ring would let one case pass on the flag of an
        // earlier one.
        Ring ring = makeRing(8);
        VellAudioBufferList list{};
        list.count = c.count;
        for (std::size_t i = 0; i < c.buffers.size(); ++i)
            list.buffers[i] = c.buffers[i];
        if (c.count == 33) // a count no list can hold: the buffers are never looked at
            for (auto& buffer : list.buffers)
                buffer = good;
        EXPECT_EQ(vell_ring_push_buffers(ring.get(), &list, c.frames), 0) << c.what;
        EXPECT_EQ(vell_ring_overflowed(ring.get()), 1) << c.what;
        EXPECT_TRUE(popAll(ring.get()).empty()) << c.what;
    }
    Ring ring = makeRing(8);
    EXPECT_EQ(vell_ring_push_buffers(ring.get(), nullptr, 1), 0);
    EXPECT_EQ(vell_ring_overflowed(ring.get()), 1);
}

// One producer and one consumer thread with random block sizes: every value arrives once and
// in order (run under ThreadSanitizer too).
TEST(VellAudioRingTest, ProducerAndConsumerThreadsSeeEveryValueOnceInOrder) {
    constexpr std::uint32_t total = 1'000'000; // floats represent every integer up to here exactly
    Ring ring = makeRing(4096);
    std::thread producer([&] {
        std::mt19937 random(1);
        std::vector<float> left(700), right(700);
        std::uint32_t next = 0;
        while (next < total) {
            const std::uint32_t frames = std::min<std::uint32_t>(random() % 700 + 1, total - next);
            for (std::uint32_t i = 0; i < frames; ++i) {
                // The two channels lie half below and half above the value, so their mean is the
                // value itself. Halves are still exact in a float at this size.
                left[i] = static_cast<float>(next + i) - 0.5f;
                right[i] = static_cast<float>(next + i) + 0.5f;
            }
            const float* channels[] = {left.data(), right.data()};
            // Only a stored block moves next on. After a refusal the same values are built again,
            // perhaps in a block of another size, so none is skipped or sent twice.
            if (vell_ring_push(ring.get(), channels, 2, frames))
                next += frames;
            else
                std::this_thread::yield();
        }
    });
    std::mt19937 random(2);
    std::vector<float> out(900);
    std::uint32_t expected = 0;
    bool inOrder = true;
    while (expected < total && inOrder) {
        // Asks for 1 to 900 frames, never more than out can hold.
        const std::uint64_t n = vell_ring_pop(ring.get(), out.data(), random() % 900 + 1);
        if (n == 0) std::this_thread::yield();
        for (std::uint64_t i = 0; i < n && inOrder; ++i)
            inOrder = out[i] == static_cast<float>(expected++);
    }
    producer.join();
    // The count has already moved past the value that failed to match, hence "before".
    EXPECT_TRUE(inOrder) << "wrong value before " << expected;
    EXPECT_EQ(expected, total);
    // With the producer joined, a leftover frame here would be a value delivered twice.
    EXPECT_EQ(vell_ring_pop(ring.get(), out.data(), out.size()), 0u);
}

} // namespace
