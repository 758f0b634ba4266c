// The hot loops are built for AVX2 with FMA and F16C (arch=haswell) and for the baseline, and
// picked when the program loads: the release runs on machines other than the one that built it.
#include "MLVectorKernels.hpp"

#include <bit>
#include <cstring>

// ThreadSanitizer cannot run the load-time resolver of a cloned function (it runs before the
// sanitizer is set up), so its builds use the baseline loop only.
#if defined(__SANITIZE_THREAD__)
#define VELL_HOT_LOOP
#else
#define VELL_HOT_LOOP __attribute__((target_clones("arch=haswell", "default")))
#endif

namespace vell {

namespace {

constexpr size_t lanes = 8;

// fp16 bits to fp32 without branches, so the loop vectorizes: the exponent is rebased by a
// multiplication (which also handles subnormals), infinities and NaN get the full exponent.
inline float halfBitsToFloat(uint32_t h) {
    const uint32_t magnitude = h & 0x7fffu;
    const float scaled = std::bit_cast<float>(magnitude << 13) * 0x1p112f;
    const uint32_t special = magnitude >= 0x7c00u ? 0x7f800000u : 0u;
    return std::bit_cast<float>(std::bit_cast<uint32_t>(scaled) | ((h & 0x8000u) << 16) | special);
}

inline float sumLanes(const float (&acc)[lanes]) {
    float total = 0;
    for (float a : acc)
        total += a;
    return total;
}

} // namespace

VELL_HOT_LOOP float dotHalfRow(const float* x, const unsigned char* halfBytes, size_t n) {
    float acc[lanes] = {};
    size_t k = 0;
    for (; k + lanes <= n; k += lanes) {
        uint16_t h[lanes];
        std::memcpy(h, halfBytes + k * 2, sizeof h);
        for (size_t l = 0; l < lanes; ++l)
            acc[l] += x[k + l] * halfBitsToFloat(h[l]);
    }
    for (; k < n; ++k) {
        uint16_t h;
        std::memcpy(&h, halfBytes + k * 2, 2);
        acc[0] += x[k] * halfBitsToFloat(h);
    }
    return sumLanes(acc);
}

VELL_HOT_LOOP float dotInt8Row(const float* x, const unsigned char* bytes, size_t n) {
    const auto* q = reinterpret_cast<const int8_t*>(bytes);
    float acc[lanes] = {};
    size_t k = 0;
    for (; k + lanes <= n; k += lanes)
        for (size_t l = 0; l < lanes; ++l)
            acc[l] += x[k + l] * static_cast<float>(q[k + l]);
    for (; k < n; ++k)
        acc[0] += x[k] * static_cast<float>(q[k]);
    return sumLanes(acc);
}

VELL_HOT_LOOP float dotUint8Row(const float* x, const unsigned char* bytes, size_t n) {
    float acc[lanes] = {};
    size_t k = 0;
    for (; k + lanes <= n; k += lanes)
        for (size_t l = 0; l < lanes; ++l)
            acc[l] += x[k + l] * static_cast<float>(bytes[k + l]);
    for (; k < n; ++k)
        acc[0] += x[k] * static_cast<float>(bytes[k]);
    return sumLanes(acc);
}

VELL_HOT_LOOP float dotPackedRow(const float* x, const unsigned char* bytes, size_t size, size_t first,
                                 size_t n, unsigned bits, const float* table) {
    const unsigned mask = (1u << bits) - 1;
    float acc[lanes] = {};
    for (size_t k = 0; k < n; ++k) {
        const size_t bit = (first + k) * bits;
        const size_t byte = bit / 8;
        // A field crosses into the next byte only for 3- and 6-bit indices; the last byte has
        // no successor to read.
        const unsigned next = byte + 1 < size ? bytes[byte + 1] : 0u;
        const unsigned word = bytes[byte] | (next << 8);
        acc[k % lanes] += x[k] * table[(word >> (bit % 8)) & mask];
    }
    return sumLanes(acc);
}

} // namespace vell
