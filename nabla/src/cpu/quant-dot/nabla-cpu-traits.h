#pragma once
// CPU type traits: per element type, the row converter from f32, the dot-product kernel and the
// type its second operand must have. Constant data; the matrix product reads it per node.
#include "nabla.h"

#include <cstddef>
#include <cstdint>

typedef void (*nabla_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by,
                                int nrc);

// nr rows of the weight type, bx bytes apart from x on, each against the one activation row y:
// s[r] = dot(row r, y). Each s[r] equals, bit for bit, what vec_dot gives for that row alone, so
// how rows are grouped into calls (and threads) never changes a result. A matrix-vector product
// streams its weights through this, several rows per pass so that every activation load serves
// them all.
typedef void (*nabla_vec_dot_rows_t)(int n, float * s, const void * x, size_t bx, const void * y, int nr);

// nr rows of the weight type (bx bytes apart) against nc activation rows of vec_dot_type (by bytes
// apart), s[r + c * bs] = dot(row r, column c): every weight block is read once for all the
// columns, and each output equals, bit for bit, what vec_dot gives for that row and column alone.
// A step of several sequences multiplies every weight by this, at the cost of one weight pass.
typedef void (*nabla_vec_dot_cols_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by,
                                     int nr, int nc);

struct nabla_type_traits_cpu {
    nabla_from_float_t from_float;   // k floats -> k elements of the type, or null
    nabla_vec_dot_t vec_dot;         // dot product with a row of vec_dot_type, or null
    enum nabla_type vec_dot_type;
    int64_t nrows;                       // rows per vec_dot call (1), 0 where there is no kernel
    nabla_vec_dot_rows_t vec_dot_rows;   // several rows against one activation row, or null
    nabla_vec_dot_cols_t vec_dot_cols;   // several rows against a few activation rows, or null
};

// Row of the type; type must be below NABLA_TYPE_COUNT.
const struct nabla_type_traits_cpu * nabla_get_type_traits_cpu(enum nabla_type type);
