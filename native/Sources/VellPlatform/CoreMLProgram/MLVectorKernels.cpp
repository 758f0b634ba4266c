// The hot loops are built for AVX2 with FMA and F16C (arch=haswell) and for the baseline, and
// picked at run time (never -march=native): the release runs on machines other than the one that
// built it.
#include "MLVectorKernels.hpp"
#include "MLTensor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>
#include <limits>

// ThreadSanitizer cannot run the load-time resolver of a cloned function (it runs before the
// sanitizer is set up), so its builds use the baseline loop only.
#if defined(VELL_THREAD_SANITIZER)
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

// The three dot products the compiler does not vectorize on its own, written for AVX2 with FMA
// and F16C, and chosen over the baseline loops once, on first use, when the processor has them.
namespace {

bool hasHaswellFeatures() {
    __builtin_cpu_init();
    // F16C from CPUID itself: clang 14 (the fuzz tree's compiler) does not know it as a name.
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
}

__attribute__((target("avx2,fma,f16c"))) inline float sumVector(__m256 v) {
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

__attribute__((target("avx2,fma,f16c"))) float dotHalfRowHaswell(const float* x,
                                                                 const unsigned char* halfBytes, size_t n) {
    // Four independent sums: with two, the multiply-add latency held a core to half the rate
    // it can convert halves at.
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        const auto* h = reinterpret_cast<const __m128i*>(halfBytes + k * 2);
        _mm_prefetch(reinterpret_cast<const char*>(halfBytes + k * 2 + 1024), _MM_HINT_T0);
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), _mm256_cvtph_ps(_mm_loadu_si128(h)), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 8), _mm256_cvtph_ps(_mm_loadu_si128(h + 1)), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 16), _mm256_cvtph_ps(_mm_loadu_si128(h + 2)), acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 24), _mm256_cvtph_ps(_mm_loadu_si128(h + 3)), acc3);
    }
    acc0 = _mm256_add_ps(acc0, acc2);
    acc1 = _mm256_add_ps(acc1, acc3);
    for (; k + 16 <= n; k += 16) {
        const __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(halfBytes + k * 2));
        const __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(halfBytes + k * 2 + 16));
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), _mm256_cvtph_ps(h0), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 8), _mm256_cvtph_ps(h1), acc1);
    }
    float total = sumVector(_mm256_add_ps(acc0, acc1));
    for (; k < n; ++k) {
        uint16_t h;
        std::memcpy(&h, halfBytes + k * 2, 2);
        total += x[k] * halfBitsToFloat(h);
    }
    return total;
}

__attribute__((target("avx2,fma,f16c"))) float dotInt8RowHaswell(const float* x, const unsigned char* bytes,
                                                                 size_t n) {
    __m256 acc = _mm256_setzero_ps();
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i q = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + k)));
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), _mm256_cvtepi32_ps(q), acc);
    }
    float total = sumVector(acc);
    for (; k < n; ++k)
        total += x[k] * static_cast<float>(static_cast<int8_t>(bytes[k]));
    return total;
}

__attribute__((target("avx2,fma,f16c"))) float dotUint8RowHaswell(const float* x, const unsigned char* bytes,
                                                                  size_t n) {
    __m256 acc = _mm256_setzero_ps();
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i q = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + k)));
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), _mm256_cvtepi32_ps(q), acc);
    }
    float total = sumVector(acc);
    for (; k < n; ++k)
        total += x[k] * static_cast<float>(bytes[k]);
    return total;
}

__attribute__((target("avx2,fma,f16c"))) void halfRunToFloatHaswell(const unsigned char* halfBytes, size_t n,
                                                                    float* out) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8)
        _mm256_storeu_ps(
            out + k, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halfBytes + k * 2))));
    for (; k < n; ++k) {
        uint16_t h;
        std::memcpy(&h, halfBytes + k * 2, 2);
        out[k] = halfToFloat(h);
    }
}

__attribute__((target("avx2,fma,f16c"))) void roundToHalfRunHaswell(float* values, size_t n) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(values + k), _MM_FROUND_TO_NEAREST_INT);
        _mm256_storeu_ps(values + k, _mm256_cvtph_ps(h));
    }
    for (; k < n; ++k)
        values[k] = halfToFloat(floatToHalf(values[k]));
}

__attribute__((target("avx2,fma,f16c"))) bool isHalfRunHaswell(const float* values, size_t n) {
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 v = _mm256_loadu_ps(values + k);
        const __m256 back = _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
        if (_mm256_movemask_ps(_mm256_cmp_ps(v, back, _CMP_EQ_OQ)) != 0xff) return false;
    }
    for (; k < n; ++k)
        if (!(halfToFloat(floatToHalf(values[k])) == values[k])) return false;
    return true;
}

void halfRunToFloatBaseline(const unsigned char* halfBytes, size_t n, float* out) {
    for (size_t k = 0; k < n; ++k) {
        uint16_t h;
        std::memcpy(&h, halfBytes + k * 2, 2);
        out[k] = halfToFloat(h);
    }
}

void roundToHalfRunBaseline(float* values, size_t n) {
    for (size_t k = 0; k < n; ++k)
        values[k] = halfToFloat(floatToHalf(values[k]));
}

bool isHalfRunBaseline(const float* values, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (!(halfToFloat(floatToHalf(values[k])) == values[k])) return false;
    return true;
}

float dotHalfRowBaseline(const float* x, const unsigned char* halfBytes, size_t n) {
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

float dotInt8RowBaseline(const float* x, const unsigned char* bytes, size_t n) {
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

float dotUint8RowBaseline(const float* x, const unsigned char* bytes, size_t n) {
    float acc[lanes] = {};
    size_t k = 0;
    for (; k + lanes <= n; k += lanes)
        for (size_t l = 0; l < lanes; ++l)
            acc[l] += x[k + l] * static_cast<float>(bytes[k + l]);
    for (; k < n; ++k)
        acc[0] += x[k] * static_cast<float>(bytes[k]);
    return sumLanes(acc);
}

} // namespace

float dotHalfRow(const float* x, const unsigned char* halfBytes, size_t n) {
    static const auto chosen = hasHaswellFeatures() ? dotHalfRowHaswell : dotHalfRowBaseline;
    return chosen(x, halfBytes, n);
}

float dotInt8Row(const float* x, const unsigned char* bytes, size_t n) {
    static const auto chosen = hasHaswellFeatures() ? dotInt8RowHaswell : dotInt8RowBaseline;
    return chosen(x, bytes, n);
}

float dotUint8Row(const float* x, const unsigned char* bytes, size_t n) {
    static const auto chosen = hasHaswellFeatures() ? dotUint8RowHaswell : dotUint8RowBaseline;
    return chosen(x, bytes, n);
}

void halfRunToFloat(const unsigned char* halfBytes, size_t n, float* out) {
    static const auto chosen = hasHaswellFeatures() ? halfRunToFloatHaswell : halfRunToFloatBaseline;
    chosen(halfBytes, n, out);
}

void roundToHalfRun(float* values, size_t n) {
    static const auto chosen = hasHaswellFeatures() ? roundToHalfRunHaswell : roundToHalfRunBaseline;
    chosen(values, n);
}

bool isHalfRun(const float* values, size_t n) {
    static const auto chosen = hasHaswellFeatures() ? isHalfRunHaswell : isHalfRunBaseline;
    return chosen(values, n);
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

VELL_HOT_LOOP void maskRow(float* row, const uint8_t* allowed, size_t n) {
    for (size_t c = 0; c < n; ++c)
        row[c] = allowed[c] != 0 ? row[c] : -std::numeric_limits<float>::infinity();
}

VELL_HOT_LOOP float rowMaximum(const float* row, size_t n) {
    float top[lanes];
    std::fill(top, top + lanes, -std::numeric_limits<float>::infinity());
    size_t c = 0;
    for (; c + lanes <= n; c += lanes)
        for (size_t l = 0; l < lanes; ++l)
            top[l] = std::max(top[l], row[c + l]);
    for (; c < n; ++c)
        top[0] = std::max(top[0], row[c]);
    return *std::max_element(top, top + lanes);
}

// glibc's vector exponential (libmvec), eight lanes for AVX2.
extern "C" __attribute__((target("avx2"))) __m256 _ZGVdN8v_expf(__m256);

namespace {

__attribute__((target("avx2,fma,f16c"))) double expShiftSumHaswell(float* row, size_t n, float top) {
    const __m256 shift = _mm256_set1_ps(top);
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    size_t c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m256 e = _ZGVdN8v_expf(_mm256_sub_ps(_mm256_loadu_ps(row + c), shift));
        _mm256_storeu_ps(row + c, e);
        low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
    }
    alignas(32) double sums[4];
    _mm256_store_pd(sums, _mm256_add_pd(low, high));
    double sum = sums[0] + sums[1] + sums[2] + sums[3];
    for (; c < n; ++c) {
        row[c] = std::exp(row[c] - top);
        sum += row[c];
    }
    return sum;
}

double expShiftSumBaseline(float* row, size_t n, float top) {
    double sums[lanes] = {};
    size_t c = 0;
    for (; c + lanes <= n; c += lanes)
        for (size_t l = 0; l < lanes; ++l) {
            row[c + l] = std::exp(row[c + l] - top);
            sums[l] += row[c + l];
        }
    for (; c < n; ++c) {
        row[c] = std::exp(row[c] - top);
        sums[0] += row[c];
    }
    double sum = 0;
    for (double part : sums)
        sum += part;
    return sum;
}

} // namespace

double expShiftSum(float* row, size_t n, float top) {
    // Exponentials are most of a long attention's softmax; eight at a time where AVX2 runs.
    static const auto chosen = hasHaswellFeatures() ? expShiftSumHaswell : expShiftSumBaseline;
    return chosen(row, n, top);
}

VELL_HOT_LOOP void scaledRowDots(const float* x, const float* rows, size_t n, size_t count, float scale,
                                 float* out) {
    for (size_t c = 0; c < count; ++c) {
        const float* row = rows + c * n;
        float acc[lanes] = {};
        size_t k = 0;
        for (; k + lanes <= n; k += lanes)
            for (size_t l = 0; l < lanes; ++l)
                acc[l] += x[k + l] * row[k + l];
        for (; k < n; ++k)
            acc[0] += x[k] * row[k];
        out[c] = scale * sumLanes(acc);
    }
}

VELL_HOT_LOOP void weightedRowSum(const float* weights, const float* rows, size_t n, size_t count,
                                  float* out) {
    std::fill(out, out + n, 0.0f);
    for (size_t c = 0; c < count; ++c) {
        const float w = weights[c];
        const float* row = rows + c * n;
        for (size_t k = 0; k < n; ++k)
            out[k] += w * row[k];
    }
}

VELL_HOT_LOOP void scaleInt8Run(const unsigned char* bytes, size_t n, float offset, float scale, float* out) {
    const auto* q = reinterpret_cast<const int8_t*>(bytes);
    for (size_t k = 0; k < n; ++k)
        out[k] = (static_cast<float>(q[k]) - offset) * scale;
}

VELL_HOT_LOOP void scaleUint8Run(const unsigned char* bytes, size_t n, float offset, float scale,
                                 float* out) {
    for (size_t k = 0; k < n; ++k)
        out[k] = (static_cast<float>(bytes[k]) - offset) * scale;
}

} // namespace vell
