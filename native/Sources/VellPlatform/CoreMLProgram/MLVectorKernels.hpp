#pragma once

#include <cstddef>
#include <cstdint>

namespace vell {

// Dot products of an fp32 vector with one stored weight row, read straight from its bytes. A
// one-row product is bound by reading the weight, so converting it on the fly beats expanding it
// into a tile first. Each sums in eight fp32 lanes.
float dotHalfRow(const float* x, const unsigned char* halfBytes, size_t n);
// The plain integer dot product of x with int8 or uint8 values; the caller applies scale and
// zero point.
float dotInt8Row(const float* x, const unsigned char* bytes, size_t n);
float dotUint8Row(const float* x, const unsigned char* bytes, size_t n);
// sum x[k] * table[index k] over n indices of `bits` bits (1 to 8) packed low bit first in a
// stream of `size` bytes, starting at index `first` of the stream. Serves palettes, and 4-bit
// integers through a table of their values.
float dotPackedRow(const float* x, const unsigned char* bytes, size_t size, size_t first, size_t n,
                   unsigned bits, const float* table);

// The softmax of an attention row: masks out the keys whose flag is 0 (n contiguous flags);
// the largest value (NaN ignored, -infinity when n is 0); row[c] = exp(row[c] - top), returning
// their sum.
void maskRow(float* row, const uint8_t* allowed, size_t n);
float rowMaximum(const float* row, size_t n);
double expShiftSum(float* row, size_t n, float top);

// One query row against `count` rows of n values (a decoder step's attention): out[c] = scale *
// dot(x, row c); and out[k] = sum over c of weights[c] * row c [k].
void scaledRowDots(const float* x, const float* rows, size_t n, size_t count, float scale, float* out);
void weightedRowSum(const float* weights, const float* rows, size_t n, size_t count, float* out);

// out[k] = (q[k] - offset) * scale over n stored int8 or uint8 values: a tile of an 8-bit weight
// before an sgemm.
void scaleInt8Run(const unsigned char* bytes, size_t n, float offset, float scale, float* out);
void scaleUint8Run(const unsigned char* bytes, size_t n, float offset, float scale, float* out);

// n stored fp16 values as fp32: a tile of an fp16 weight before an sgemm.
void halfRunToFloat(const unsigned char* halfBytes, size_t n, float* out);

// Rounds n values in place to the nearest fp16 value (to even; beyond the range to infinity),
// kept as fp32; and whether n values are all fp16 values already (NaN counts as not).
void roundToHalfRun(float* values, size_t n);
bool isHalfRun(const float* values, size_t n);

} // namespace vell
