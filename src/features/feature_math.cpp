/*
 * Provides sums and byte entropy whose last bits matter as well as their value. Floating-point
 * addition is not associative, so the order of additions here is part of the result. For entropy,
 * entropy_from_counts finds the order in which byte values first occur, and entropy_in_order adds
 * the terms in that order.
 */
#include "features/feature_math.hpp"

#include <cmath>

#include "features/internal/byte_counts.hpp"

namespace ember {
namespace {

/// ln 2 rounded to double; dividing by it (rather than calling log2) is part
/// of the trained values.
constexpr double kLn2 = 0.6931471805599453;

constexpr size_t kBlock = 8;
constexpr size_t kLeafMax = 128;

template <class T>
T pairwise(const T* v, size_t n) {
  if (n < kBlock) {
    T sum = T(0);
    for (size_t i = 0; i < n; ++i) sum += v[i];
    return sum;
  }
  if (n <= kLeafMax) {
    T r[kBlock];
    for (size_t j = 0; j < kBlock; ++j) r[j] = v[j];
    // With n = 20, `whole` is 16: values 0 to 15 go through the eight accumulators and the last 4
    // are added singly.
    const size_t whole = n - n % kBlock;
    size_t i = kBlock;
    for (; i < whole; i += kBlock) {
      for (size_t j = 0; j < kBlock; ++j) r[j] += v[i + j];
    }
    T sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += v[i];
    return sum;
  }
  // For n = 200, half is 100, rounded down to 96, leaving 104 for the right side. Since n exceeds
  // 128 here, neither side is empty.
  size_t half = n / 2;
  half -= half % kBlock;
  return pairwise(v, half) + pairwise(v + half, n - half);
}

}  // namespace

double pairwise_sum(const double* values, size_t count) { return pairwise(values, count); }

float pairwise_sum_f32(const float* values, size_t count) { return pairwise(values, count); }

double byte_entropy(const uint8_t* bytes, size_t count) {
  return internal::entropy_from_counts(internal::count_bytes(bytes, count), bytes, count);
}

namespace internal {

// `counts` must belong to exactly this range, since the walk stops once as many values are found
// as it has nonzero entries. `walked`, when given, receives the number of bytes examined.
double entropy_from_counts(const ByteCounts& counts, const uint8_t* bytes, size_t count,
                           size_t* walked) {
  if (walked) *walked = 0;
  if (count == 0) return 0.0;
  size_t distinct = 0;
  for (uint64_t c : counts) distinct += c != 0;

  // Walk only until every distinct value has been met once.
  bool seen[256] = {};
  uint8_t order[256];
  size_t found = 0;
  size_t i = 0;
  for (; i < count && found < distinct; ++i) {
    const uint8_t b = bytes[i];
    if (seen[b]) continue;
    seen[b] = true;
    order[found++] = b;
  }
  if (walked) *walked = i;
  return entropy_in_order(counts, order, found, count);
}

// Each listed value needs a nonzero count, as log(0) times 0 would turn the sum into NaN. Two
// values with equal counts have p = 0.5 and add 0.5 each, giving 1 bit.
double entropy_in_order(const ByteCounts& counts, const uint8_t* values, size_t distinct,
                        size_t total) {
  const double n = static_cast<double>(total);
  double entropy = 0.0;
  for (size_t k = 0; k < distinct; ++k) {
    const double p = static_cast<double>(counts[values[k]]) / n;
    entropy = entropy - (std::log(p) / kLn2) * p;
  }
  return entropy;
}

}  // namespace internal
}  // namespace ember
