#pragma once

#include <cstddef>
#include <cstdint>

namespace ember {

/// Sum of `count` doubles in the fixed pairwise order the models were trained
/// with: fewer than 8 values one by one from +0.0; up to 128 values in eight
/// interleaved accumulators combined as ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)),
/// then the remainder in order; larger ranges split at half rounded down to a
/// multiple of 8.
double pairwise_sum(const double* values, size_t count);

/// The same scheme with every addition done in float.
float pairwise_sum_f32(const float* values, size_t count);

/// Shannon entropy in bits of the byte values of [bytes, bytes + count): terms
/// taken in order of each value's first occurrence, natural logarithm divided
/// by ln 2. 0 for an empty range.
double byte_entropy(const uint8_t* bytes, size_t count);

}  // namespace ember
