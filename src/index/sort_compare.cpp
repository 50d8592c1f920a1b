// The sort comparison of index rebuilds and table sorts, and an in-place
// sort of fixed-size records (no scratch memory: a rebuild's memory is the
// record buffer alone).
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "io/coding.h"
#include "zeldbf/index.h"

namespace zel {

namespace {
int32_t g_key_length = 0;
int32_t g_numeric = 0;

}  // namespace

void set_sort_key_length(int32_t length) { g_key_length = length < 0 ? 0 : length; }
void set_sort_numeric_mode(int32_t on) { g_numeric = on; }
int32_t sort_key_length() { return g_key_length; }
int32_t sort_numeric_mode() { return g_numeric; }

int32_t compare_sort_entries(const void* a, const void* b) {
    const auto* ka = static_cast<const unsigned char*>(a) + 4;
    const auto* kb = static_cast<const unsigned char*>(b) + 4;
    if (g_numeric) {
        double x = io::decode_f64(ka), y = io::decode_f64(kb);
        if (x < y) return -1;
        if (x > y) return 1;
        return 0;
    }
    return std::memcmp(ka, kb, static_cast<size_t>(g_key_length));
}

namespace {
struct Records {
    unsigned char* base;
    size_t size;
    int32_t (*cmp)(const void*, const void*);
    unsigned char* at(size_t i) const { return base + i * size; }
    bool less(size_t i, size_t j) const { return cmp(at(i), at(j)) < 0; }
    // Through a small buffer: a byte at a time, the swaps cost more than
    // the comparisons.
    void swap(size_t i, size_t j) const {
        unsigned char* x = at(i);
        unsigned char* y = at(j);
        unsigned char t[64];
        for (size_t done = 0; done < size; done += sizeof t) {
            const size_t n = std::min(sizeof t, size - done);
            std::memcpy(t, x + done, n);
            std::memcpy(x + done, y + done, n);
            std::memcpy(y + done, t, n);
        }
    }
};

void sift_down(const Records& r, size_t lo, size_t root, size_t n) {
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && r.less(lo + child, lo + child + 1)) ++child;
        if (!r.less(lo + root, lo + child)) return;
        r.swap(lo + root, lo + child);
        root = child;
    }
}

void heap_sort(const Records& r, size_t lo, size_t n) {
    for (size_t i = n / 2; i-- > 0;) sift_down(r, lo, i, n);
    for (size_t end = n; end-- > 1;) {
        r.swap(lo, lo + end);
        sift_down(r, lo, 0, end);
    }
}

void insertion_sort(const Records& r, size_t lo, size_t hi) {
    for (size_t i = lo + 1; i < hi; ++i)
        for (size_t j = i; j > lo && r.less(j, j - 1); --j) r.swap(j, j - 1);
}

size_t median_of_three(const Records& r, size_t a, size_t b, size_t c) {
    if (r.less(b, a)) std::swap(a, b);
    if (r.less(c, b)) {
        b = c;
        if (r.less(b, a)) b = a;
    }
    return b;
}

// Quicksort with a median of three, the smaller side first, heap sort when
// the partitions degrade. In a large range the middle record is first
// replaced by the median of three medians spread over the range: in a table
// appended in a few ascending runs (the same keys again and again) the
// first, middle and last records are near the lowest key, and a pivot from
// them alone splits off a few records at a time.
void intro_sort(const Records& r, size_t lo, size_t hi, int budget) {
    while (hi - lo > 16) {
        if (budget-- == 0) {
            heap_sort(r, lo, hi - lo);
            return;
        }
        size_t mid = lo + (hi - lo) / 2;
        if (hi - lo > 128) {
            const size_t d = (hi - lo) / 8;
            size_t m = median_of_three(r, median_of_three(r, lo, lo + d, lo + 2 * d),
                                       median_of_three(r, mid - d, mid, mid + d),
                                       median_of_three(r, hi - 1 - 2 * d, hi - 1 - d, hi - 1));
            if (m != mid) r.swap(m, mid);
        }
        if (r.less(mid, lo)) r.swap(mid, lo);
        if (r.less(hi - 1, lo)) r.swap(hi - 1, lo);
        if (r.less(hi - 1, mid)) r.swap(hi - 1, mid);
        r.swap(mid, hi - 2);  // the pivot waits at hi - 2
        const size_t pivot = hi - 2;
        size_t i = lo, j = hi - 2;
        for (;;) {
            while (r.less(++i, pivot)) {}
            while (j > lo && r.less(pivot, --j)) {}
            if (i >= j) break;
            r.swap(i, j);
        }
        r.swap(i, pivot);
        if (i - lo < hi - i - 1) {
            intro_sort(r, lo, i, budget);
            lo = i + 1;
        } else {
            intro_sort(r, i + 1, hi, budget);
            hi = i;
        }
    }
    insertion_sort(r, lo, hi);
}
}  // namespace

void sort_fixed_records(void* base, size_t count, size_t size,
                        int32_t (*compare)(const void*, const void*)) {
    if (count < 2 || size == 0) return;
    Records r{static_cast<unsigned char*>(base), size, compare};
    int budget = 0;
    for (size_t n = count; n > 1; n >>= 1) budget += 2;
    intro_sort(r, 0, count, budget);
}

}  // namespace zel
