// Helpers shared by the per-kind built-in tables (strings, numbers, objects, arrays).
#pragma once

#include "value.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace jinja {

using builtin_list = std::vector<std::pair<std::string, func_handler>>;

// Table from a (name, function) list; the first of a repeated name wins.
func_builtins make_builtin_table(builtin_list list);

// Concatenated text of a value's string form.
std::string value_text(const value & v);

// New String of one part, marked input exactly when every part of `source` is input.
value mk_string_inherited(std::string text, const string_parts & source);

// Refuses strings longer than the render's string limit (the default limit without a context).
void check_builtin_string_size(const func_args & args, size_t bytes);
// Refuses arrays longer than the render's array limit.
void check_builtin_array_size(const func_args & args, size_t items);

// Start, stop and step of a slice or range call.
struct int_range {
    int64_t start = 0;
    int64_t stop  = 0;
    int64_t step  = 1;
};

// The Integer arguments from position `first` on, read as (stop) or (start, stop[, step]); the
// caller has checked how many there are.
inline int_range range_arguments(const func_args & args, size_t first) {
    int_range r;
    if (args.count() == first + 1) {
        r.stop = args.args[first]->as_int();
    } else {
        r.start = args.args[first]->as_int();
        r.stop  = args.args[first + 1]->as_int();
        if (args.count() == first + 3) {
            r.step = args.args[first + 2]->as_int();
        }
    }
    return r;
}

// The slice arguments after the subject, with start and stop clamped to a sequence of n items;
// negative positions count from the end. Refuses a zero step.
inline int_range slice_arguments(const func_args & args, int64_t n) {
    int_range r = range_arguments(args, 1);
    if (r.step == 0) {
        throw raised_exception("slice step cannot be zero");
    }
    if (r.step > 0) {
        r.start = r.start < 0 ? std::max<int64_t>(r.start + n, 0) : std::min(r.start, n);
        r.stop  = r.stop < 0 ? std::max<int64_t>(r.stop + n, 0) : std::min(r.stop, n);
    } else {
        r.start = r.start < 0 ? std::max<int64_t>(r.start + n, 0) : std::min(r.start, n - 1);
        r.stop  = r.stop < -1 ? std::max<int64_t>(r.stop + n, -1) : std::min(r.stop, n - 1);
    }
    return r;
}

// Calls f(i) for every position i of the slice r that lies inside a sequence of n items, in order.
template <typename F> void for_each_slice_position(const int_range & r, int64_t n, F && f) {
    // 128-bit position: a huge step cannot overflow
    for (__int128 i = r.start; r.step > 0 ? i < r.stop : i > r.stop; i += r.step) {
        if (i >= 0 && i < n) {
            f((size_t) i);
        }
    }
}

// Stable merge sort that stays memory-safe whatever the comparison answers: the value ordering is
// not a strict weak order across kinds or with NaN, which std::sort may not be given.
template <typename T, typename Less> void merge_sort_values(std::vector<T> & items, Less less) {
    const size_t n = items.size();
    if (n < 2) {
        return;
    }
    std::vector<T> buf(n);
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n);
            const size_t hi  = std::min(lo + 2 * width, n);
            size_t       i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // take from the right only when it is strictly less: keeps equal keys in order
                if (less(items[j], items[i])) {
                    buf[k++] = items[j++];
                } else {
                    buf[k++] = items[i++];
                }
            }
            while (i < mid) {
                buf[k++] = items[i++];
            }
            while (j < hi) {
                buf[k++] = items[j++];
            }
        }
        items.swap(buf);
    }
}

} // namespace jinja
