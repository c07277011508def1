// Helpers shared by the per-kind built-in tables (strings, numbers, objects, arrays).
#pragma once

#include "value.h"

#include <algorithm>
#include <cstddef>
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
