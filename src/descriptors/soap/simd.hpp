#pragma once
// Vector types and helpers of the SOAP hot path: two doubles per register on every x86-64 processor,
// four with AVX2, eight with AVX-512.
#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace korvex {

using Double2 = double __attribute__((vector_size(16)));

inline Double2 load2(const double* p) {
    Double2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

using Int2 = int64_t __attribute__((vector_size(16)));
// Four lanes, for code compiled for AVX2 only.
using Double4 = double __attribute__((vector_size(32)));
using Int4 = int64_t __attribute__((vector_size(32)));
// Eight lanes, for code compiled for AVX-512 only.
using Double8 = double __attribute__((vector_size(64)));
using Int8 = int64_t __attribute__((vector_size(64)));

// The widest vector's lanes: arrays padded to a multiple of it can be read whole vectors at a time.
constexpr int kMaxLanes = 8;

inline int64_t whole_vectors(int64_t count) { return (count + kMaxLanes - 1) / kMaxLanes * kMaxLanes; }

// Scratch whose eight-lane loads and stores never straddle two cache lines.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(size_t count) { return static_cast<T*>(::operator new(count * sizeof(T), kAlignment)); }
    void deallocate(T* p, size_t) { ::operator delete(p, kAlignment); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const CacheLineAllocator<U>&) const { return false; }
};

using AlignedDoubles = std::vector<double, CacheLineAllocator<double>>;

// The lane-generic helpers are always inlined, so four-lane vectors never cross a call boundary and
// the warning about their calling convention does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <class Vector>
inline __attribute__((always_inline)) Vector load_lanes(const double* p) {
    Vector v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class Vector>
inline __attribute__((always_inline)) void store_lanes(double* p, const Vector& v) {
    std::memcpy(p, &v, sizeof v);
}

// {p[0], p[1], p[0], p[1], ...} across all lanes. The wide forms are one broadcast instruction; like
// exp_table_lookup they are not always_inline, and the flattened kernels inline them.
template <class Vector>
inline __attribute__((always_inline)) Vector repeat_pair(const double* p) {
    return load2(p);
}

template <>
__attribute__((target("avx2"))) inline Double4 repeat_pair<Double4>(const double* p) {
    return (Double4)_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p));
}

template <>
__attribute__((target("avx512f,avx512dq"))) inline Double8 repeat_pair<Double8>(const double* p) {
    return (Double8)_mm512_maskz_broadcast_f64x2(0xff, _mm_loadu_pd(p));
}

// Stores lanes [begin, end) of v at p + begin ... p + end - 1 and nothing else.
template <class Vector>
inline __attribute__((always_inline)) void store_lane_range(double* p, const Vector& v, int begin, int end) {
    for (int lane = begin; lane < end; ++lane) p[lane] = v[lane];
}

template <>
__attribute__((target("avx512f"))) inline void store_lane_range<Double8>(double* p, const Double8& v, int begin,
                                                                         int end) {
    const __mmask8 lanes = static_cast<__mmask8>(((1u << end) - 1u) & ~((1u << begin) - 1u));
    _mm512_mask_storeu_pd(p, lanes, (__m512d)v);
}

template <>
__attribute__((target("avx2"))) inline void store_lane_range<Double4>(double* p, const Double4& v, int begin,
                                                                      int end) {
    const Int4 lane = {0, 1, 2, 3};
    _mm256_maskstore_pd(p, (__m256i)((lane >= begin) & (lane < end)), (__m256d)v);
}

// 2^(j/64) for j = 0 ... 63.
struct ExpTable {
    double values[64];
    ExpTable();
};
extern const ExpTable kExpTable;

// table = kExpTable.values[index] in every lane (by reference: no vector crosses a call by value).
template <class Vector, class Integers>
inline __attribute__((always_inline)) void exp_table_lookup(const Integers& index, Vector& table) {
    for (int lane = 0; lane < static_cast<int>(sizeof(Vector) / sizeof(double)); ++lane)
        table[lane] = kExpTable.values[index[lane]];
}

// Four lanes in one gather instruction. Not always_inline, since its generic callers are compiled without
// AVX2: the AVX2 kernels are flattened, which inlines it there.
template <>
__attribute__((target("avx2"))) inline void exp_table_lookup<Double4, Int4>(const Int4& index, Double4& table) {
    table = (Double4)_mm256_i64gather_pd(kExpTable.values, (__m256i)index, 8);
}

template <>
__attribute__((target("avx512f"))) inline void exp_table_lookup<Double8, Int8>(const Int8& index, Double8& table) {
    table = (Double8)_mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, (__m512i)index, kExpTable.values, 8);
}

// v where `keep` is set, +0 elsewhere.
template <class Vector, class Integers>
inline __attribute__((always_inline)) Vector kept_lanes(const Vector& v, const Integers& keep) {
    Integers bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= keep;
    Vector result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

// exp of arguments <= 0, within about one ulp of the C library's exp: reduction by ln(2)/64 with a
// 64-entry table of 2^(j/64) and a degree-6 Taylor polynomial on |r| <= ln(2)/128. Arguments below
// -708 give 0. Each lane sees the same operations whatever the vector width, so two and four lanes
// give identical bits unless the caller allows FMA. Always inlined so that it takes the instruction set
// of its caller.
template <class Vector, class Integers>
inline __attribute__((always_inline)) Vector exp_nonpositive_lanes(const Vector& x) {
    constexpr double kScale = 92.332482616893656;                   // 64 / ln 2
    constexpr double kStepHigh = 6.93147180369123816490e-01 / 64;  // ln(2)/64, trailing bits zero
    constexpr double kStepLow = 1.90821492927058770002e-10 / 64;
    constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    // Lanes below the floor are computed at the floor (one max instruction) and cleared at the end.
    const Vector floor = Vector{} - 708.0;
    const Integers keep = x >= floor;
    const Vector v = x < floor ? floor : x;
    const Vector shifted = v * kScale + kRound;
    const Vector k = shifted - kRound;
    const Vector r = (v - k * kStepHigh) - k * kStepLow;
    Vector p = r * (1.0 / 720.0) + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    Integers bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const Integers steps = bits - 0x4338000000000000LL;
    const Integers scale_bits = ((steps >> 6) + 1023) << 52;
    Vector scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    Vector table;
    exp_table_lookup<Vector, Integers>(steps & 63, table);
    return kept_lanes<Vector, Integers>(table * p * scale, keep);
}

#pragma GCC diagnostic pop

// The widest vectors this processor runs: eight lanes need AVX-512 F, DQ and VL, four need AVX2. Every
// kernel gives the same bits at each width: lanes never mix, and nothing is contracted into FMA (see
// CMakeLists), so each operation rounds as on the two-lane baseline.
enum class LaneWidth { two = 2, four = 4, eight = 8 };

// The cap on the width every later call uses (eight: none). The C++ tests lower it to run the narrower
// paths on a wide processor and compare their bits.
inline std::atomic<int>& lane_cap() {
    static std::atomic<int> cap{8};
    return cap;
}

inline LaneWidth widest_lanes() {
    static const LaneWidth supported = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512vl"))
            return LaneWidth::eight;
        return __builtin_cpu_supports("avx2") ? LaneWidth::four : LaneWidth::two;
    }();
    const int cap = lane_cap().load(std::memory_order_relaxed);
    return static_cast<int>(supported) <= cap ? supported : (cap >= 4 ? LaneWidth::four : LaneWidth::two);
}

#define KORVEX_TARGET_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl"), flatten))
#define KORVEX_TARGET_AVX2 __attribute__((target("avx2"), flatten))

}  // namespace korvex
