// Lattice records of the i-quant grids: rows in level coordinates, the key map and the neighbour
// lists of off-grid keys, built once per process and shared read-only by the grid-search
// quantizers; plus the best-neighbour searches and the cached search of the iq2 quantizers.

#include "nabla-quants.h"
#include "base/nabla-impl.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <omp.h>

#include <vector>

namespace {

// Turns packed code tables into rows of odd levels, then works out for each key either the row it
// names or the rows closest to it. An init call must come first: it fills a global slot whose
// pointers the get calls lend out until the matching free. For an off-grid key, a search takes the
// list that the negative map entry locates and picks the row with the least weighted error for the
// caller's values and scale. The cached search needs its own init per block of values, and passes
// near ties to the direct search so that the same float arithmetic settles them.
struct iq2_entry {
    uint64_t * grid;        // kgrid_q2xs: 8 level bytes per row
    // A value of 0 or more is the row index for that key; a negative value m locates the key's
    // list at neighbours[-m - 1].
    int *      map;         // kmap_q2xs
    // Lists lie back to back, each a count followed by that many row indices.
    uint16_t * neighbours;  // kneighbors_q2xs
};

// Same layout as iq2_entry, but with four 3-bit fields per key, so levels run from 1 to 15 instead
// of 1 to 7.
struct iq3_entry {
    uint32_t * grid;        // kgrid_q3xs: 4 level bytes per row
    int *      map;         // kmap_q3xs
    uint16_t * neighbours;  // kneighbors_q3xs
};

// Releases an entry's records (iq2_entry or iq3_entry); it can be built again afterwards.
template <typename Entry> void lattice_entry_free(Entry & e) {
    // A non-null grid is the mark of a built entry, so a second free, or a free before any init,
    // does nothing.
    if (e.grid) {
        free(e.grid);
        free(e.map);
        free(e.neighbours);
        e.grid = nullptr;
        e.map = nullptr;
        e.neighbours = nullptr;
    }
}

// Indexed by nabla_iq2_grid_slot. Static storage starts zeroed, which reads as "not built" for
// both arrays.
iq2_entry g_iq2[7];
iq3_entry g_iq3[2];

// Eight 2-bit fields all equal to 2 give 0xAAAA = 43690, so the table ends just past that key
// instead of at 65536. A row's key must stay below this size, because build_lattice writes
// map[key] without a range check.
constexpr int kMap8 = 43692;   // every 8-field key with fields <= 2, and the keys below it
// Four 3-bit fields make 12 bits, so this covers every possible key.
constexpr int kMap4 = 4096;

void * checked_alloc(size_t n, const char * what) {
    // A request for zero bytes becomes one byte, so a null result can only mean failure.
    void * p = malloc(n ? n : 1);
    if (!p) {
        NABLA_ABORT("NABLA_ASSERT(%s) failed", what);
    }
    return p;
}

// Generic lattice build over nkeys keys of ncoord fields of `bits` bits, with the level of field
// f being 2f + 1. rows[i] holds the row's levels, one byte per coordinate.
template <typename row_t>
void build_lattice(const std::vector<row_t> & rows, int ncoord, int bits, int nkeys, int depth, int ** map_out,
                   uint16_t ** neighbours_out) {
    const int nrows = (int) rows.size();
    const int fmask = (1 << bits) - 1;

    int * map = (int *) checked_alloc(sizeof(int) * nkeys, "kmap");
    // Until the lists are placed, -1 means "off the grid"; both the counting pass and the offset
    // pass rely on it.
    for (int k = 0; k < nkeys; ++k) map[k] = -1;
    for (int i = 0; i < nrows; ++i) {
        int key = 0;
        for (int j = 0; j < ncoord; ++j) {
            const int level = (int) (uint8_t) (rows[i] >> (8 * j));
            // Inverts level = 2f + 1: level 5 in coordinate 3 of a 2-bit grid gives field 2,
            // stored at bit 6. If two rows shared a key, the later one would own the map entry.
            key |= ((level - 1) / 2) << (bits * j);
        }
        map[key] = i;
    }

    // the largest squared distance between two points with levels 1..2^(bits+1)-1
    const int maxlev = 2 * fmask + 1;
    // This gives 8 * 6 * 6 = 288 for the 2-bit grids and 4 * 14 * 14 = 784 for the 3-bit ones. It
    // sizes the histogram and must stay below the 1024 entries of start.
    const int maxd2 = ncoord * (maxlev - 1) * (maxlev - 1);

    // List length per key, filled by the first parallel pass and turned into offsets before the
    // second pass writes anything.
    int * n_per_i = (int *) malloc(sizeof(int) * nkeys);
    NABLA_ASSERT(n_per_i);

    // The neighbour rows of one off-grid key, ordered by (distance, row): the rows whose distance
    // is among the `depth` smallest distinct distances. A counting sort over the small integer
    // distances gives the same order as sorting the (distance, row) pairs.
    auto neighbours_of = [&](int key, int * dist2, int * count, int * out) -> int {
        // Room for at most 8 coordinates, the larger of the two ncoord values in use.
        int point[8];
        for (int j = 0; j < ncoord; ++j) point[j] = 2 * ((key >> (bits * j)) & fmask) + 1;
        memset(count, 0, sizeof(int) * (maxd2 + 1));
        for (int i = 0; i < nrows; ++i) {
            int d2 = 0;
            for (int j = 0; j < ncoord; ++j) {
                const int diff = (int) (uint8_t) (rows[i] >> (8 * j)) - point[j];
                d2 += diff * diff;
            }
            dist2[i] = d2;
            count[d2]++;
        }
        int distinct = 0, limit = maxd2;
        for (int d = 0; d <= maxd2; ++d) {
            // The distinct counter advances only on distances that occur. With depth 2 and counts
            // of 1 at distance 4 and 3 at distance 8, the limit becomes 8 and the list holds 4
            // rows. With fewer distinct distances than depth, the limit stays at maxd2 and every
            // row is taken.
            if (count[d] && ++distinct == depth) {
                limit = d;
                break;
            }
        }
        int n = 0;
        // A null out asks for the length alone. Both modes derive the same limit, so the length
        // counted in the first pass matches what the second pass writes.
        if (out) {
            // stable by row within each distance
            int start[1024];
            int pos = 0;
            for (int d = 0; d <= limit; ++d) {
                start[d] = pos;
                pos += count[d];
            }
            for (int i = 0; i < nrows; ++i) {
                // start holds the next free position for each distance; scanning rows in ascending
                // order keeps equal distances sorted by row.
                if (dist2[i] <= limit) out[start[dist2[i]]++] = i;
            }
            n = pos;
        } else {
            for (int d = 0; d <= limit; ++d) n += count[d];
        }
        return n;
    };

    long long total = 0, n_off = 0;
#pragma omp parallel reduction(+ : total, n_off)
    {
        // Scratch space per thread: nrows distances followed by the histogram, in one block.
        int * dist2 = (int *) malloc(sizeof(int) * (nrows + maxd2 + 1));
        NABLA_ASSERT(dist2);
        int * count = dist2 + nrows;
#pragma omp for schedule(dynamic, 64)
        for (int key = 0; key < nkeys; ++key) {
            if (map[key] >= 0) {
                // Rows on the grid need no list; the map already answers for them.
                n_per_i[key] = 0;
                continue;
            }
            n_per_i[key] = neighbours_of(key, dist2, count, nullptr);
            total += n_per_i[key];
            ++n_off;
        }
        free(dist2);
    }

    // The n_off extra entries hold the count that heads each list. Row indices and counts fit 16
    // bits, as the largest grid has 2048 rows.
    uint16_t * neighbours = (uint16_t *) checked_alloc(sizeof(uint16_t) * (size_t) (total + n_off), "kneighbors");
    int * offsets = (int *) malloc(sizeof(int) * nkeys);
    NABLA_ASSERT(offsets);
    // Offsets are summed serially in key order, so the layout does not depend on how threads share
    // the keys, and each list gets its own range to write without locking.
    int running = 0;
    for (int key = 0; key < nkeys; ++key) {
        if (map[key] >= 0) {
            offsets[key] = -1;
            continue;
        }
        offsets[key] = running;
        running += n_per_i[key] + 1;
    }

#pragma omp parallel
    {
        int * dist2 = (int *) malloc(sizeof(int) * (2 * nrows + maxd2 + 1));
        NABLA_ASSERT(dist2);
        int * count = dist2 + nrows;
        // The block from the first pass grows by nrows entries, enough for a list that takes every
        // row.
        int * out = count + maxd2 + 1;
#pragma omp for schedule(dynamic, 64)
        for (int key = 0; key < nkeys; ++key) {
            if (offsets[key] < 0) continue;
            const int n = neighbours_of(key, dist2, count, out);
            const int off = offsets[key];
            // The shift by one keeps offset 0 negative: offset 0 is stored as -1 and offset 5 as
            // -6, so neither can be mistaken for a row index.
            map[key] = -(off + 1);
            neighbours[off] = (uint16_t) n;
            for (int i = 0; i < n; ++i) neighbours[off + 1 + i] = (uint16_t) out[i];
        }
        free(dist2);
    }

    free(offsets);
    free(n_per_i);
    *map_out = map;
    *neighbours_out = neighbours;
}

// Number of distinct distances kept per neighbour list. A larger depth gives longer lists, and so
// more candidates to score in each search.
int iq2_depth(int slot) {
    switch (slot) {
        case 0: case 1: return 2;
        case 3: return 1;
        default: return 3;
    }
}

// The grid row of the neighbour list nearest to xval in weighted squared distance (the first on
// ties), its levels written to L; rows hold N bytes.
template <typename Row, int N>
int find_best_neighbour(const uint16_t * neighbours, const Row * grid, const float * xval, const float * weight,
                        float scale, int8_t * L) {
    // The pointer must address the count at the head of one list, not the start of the whole
    // array.
    const int num_neighbors = neighbours[0];
    NABLA_ASSERT(num_neighbors > 0);
    float best_d2 = FLT_MAX;
    int grid_index = -1;
    for (int j = 1; j <= num_neighbors; ++j) {
        const Row row = grid[neighbours[j]];
        float d2 = 0;
        for (int i = 0; i < N; ++i) {
            // The level itself, such as 1, 3, 5 or 7, is scaled here, while L receives the field
            // (level - 1) / 2, so level 5 is written as 2.
            const float q = (float) (uint8_t) (row >> (8 * i));
            const float diff = scale * q - xval[i];
            d2 += weight[i] * diff * diff;
        }
        // The strict test keeps the earliest entry on ties, which is the one nearest in unweighted
        // distance, then the lowest row. A NaN distance never passes it, so if all are NaN the
        // assertion below fires.
        if (d2 < best_d2) {
            best_d2 = d2;
            grid_index = neighbours[j];
        }
    }
    NABLA_ASSERT(grid_index >= 0);
    const Row row = grid[grid_index];
    for (int i = 0; i < N; ++i)
        L[i] = (int8_t) (((int) (uint8_t) (row >> (8 * i)) - 1) / 2);
    return grid_index;
}

}  // namespace

extern "C" {

// Types that share a slot share its record: building or freeing one of NABLA_TYPE_IQ1_S and
// NABLA_TYPE_IQ1_M does so for the other too. Types outside the list abort.
int nabla_iq2_grid_slot(enum nabla_type type) {
    switch (type) {
        case NABLA_TYPE_IQ2_XXS:  return 0;
        case NABLA_TYPE_IQ2_XS:   return 1;
        case NABLA_TYPE_IQ1_S:
        case NABLA_TYPE_IQ1_M:    return 2;
        case NABLA_TYPE_IQ2_S:    return 3;
        case NABLA_TYPE_IQ1_XS:   return 4;
        case NABLA_TYPE_IQ1_XXS:  return 5;
        case NABLA_TYPE_IQ1_XXXS: return 6;
        default: NABLA_ABORT("fatal error");
    }
}

int nabla_iq2_grid_size(enum nabla_type type) {
    // Ordered by slot number, and must match the row count of the table chosen for that slot in
    // nabla_iq2_grid_init.
    static const int sizes[7] = {256, 512, 2048, 1024, 1024, 512, 256};
    return sizes[nabla_iq2_grid_slot(type)];
}

void nabla_iq2_grid_init(enum nabla_type type) {
    const int slot = nabla_iq2_grid_slot(type);
    const int nrows = nabla_iq2_grid_size(type);
    iq2_entry & e = g_iq2[slot];
    // Repeated calls return early. No lock is taken, so the caller has to keep calls for one slot
    // from overlapping.
    if (e.grid) {
        return;
    }
    std::vector<uint64_t> rows(nrows);
    const uint16_t * codes = nullptr;
    const uint64_t * ternary = nullptr;
    switch (slot) {
        case 0: codes = iq2xxs_grid_codes; break;
        case 1: codes = iq2xs_grid_codes; break;
        case 2: codes = iq1s_grid_codes; break;
        case 3: codes = iq2s_grid_codes; break;
        case 4: ternary = iq1_xs_grid; break;
        case 5: ternary = iq1_xxs_grid; break;
        default: ternary = iq1_xxxs_grid; break;
    }
    for (int i = 0; i < nrows; ++i) {
        uint64_t r = 0;
        for (int j = 0; j < 8; ++j) {
            int level;
            if (codes) {
                // Two bits per coordinate, lowest first: a field of 2 becomes level 5.
                level = 2 * ((codes[i] >> (2 * j)) & 3) + 1;
            } else {
                // Signed bytes -1, 0 and 1 become levels 1, 3 and 5, so ternary tables use the
                // same row format and key fields 0 to 2.
                level = 2 * (int) (int8_t) (ternary[i] >> (8 * j)) + 3;
            }
            r |= (uint64_t) level << (8 * j);
        }
        rows[i] = r;
    }
    uint64_t * grid = (uint64_t *) checked_alloc(sizeof(uint64_t) * nrows, "kgrid");
    memcpy(grid, rows.data(), sizeof(uint64_t) * nrows);
    build_lattice(rows, 8, 2, kMap8, iq2_depth(slot), &e.map, &e.neighbours);
    // Set last because grid is the "built" flag; by now map and neighbours are filled.
    e.grid = grid;
}

void nabla_iq2_grid_free(enum nabla_type type) {
    iq2_entry & e = g_iq2[nabla_iq2_grid_slot(type)];
    lattice_entry_free(e);
}

void nabla_iq3_grid_init(int grid_size) {
    NABLA_ASSERT(grid_size == 256 || grid_size == 512);
    // Slot 0 holds the 256-row grid and slot 1 the 512-row grid; init, free and get must agree on
    // this.
    iq3_entry & e = g_iq3[grid_size == 256 ? 0 : 1];
    if (e.grid) {
        return;
    }
    const uint16_t * codes = grid_size == 256 ? iq3xxs_grid_codes : iq3s_grid_codes;
    std::vector<uint32_t> rows(grid_size);
    for (int i = 0; i < grid_size; ++i) {
        uint32_t r = 0;
        // Three bits per coordinate here: a field of 5 becomes level 11.
        for (int j = 0; j < 4; ++j) r |= (uint32_t) (2 * ((codes[i] >> (3 * j)) & 7) + 1) << (8 * j);
        rows[i] = r;
    }
    uint32_t * grid = (uint32_t *) checked_alloc(sizeof(uint32_t) * grid_size, "kgrid");
    memcpy(grid, rows.data(), sizeof(uint32_t) * grid_size);
    build_lattice(rows, 4, 3, kMap4, grid_size == 256 ? 2 : 3, &e.map, &e.neighbours);
    e.grid = grid;
}

void nabla_iq3_grid_free(int grid_size) {
    NABLA_ASSERT(grid_size == 256 || grid_size == 512);
    iq3_entry & e = g_iq3[grid_size == 256 ? 0 : 1];
    lattice_entry_free(e);
}

// Before init, or after free, the three pointers are null. The caller borrows them and must not
// use them once the slot is freed.
struct nabla_iq2_lattice nabla_iq2_grid_get(enum nabla_type type) {
    const iq2_entry & e = g_iq2[nabla_iq2_grid_slot(type)];
    return {e.grid, e.map, e.neighbours};
}

struct nabla_iq3_lattice nabla_iq3_grid_get(int grid_size) {
    NABLA_ASSERT(grid_size == 256 || grid_size == 512);
    const iq3_entry & e = g_iq3[grid_size == 256 ? 0 : 1];
    return {e.grid, e.map, e.neighbours};
}

// ---------------------------------------------------------------------------------------------
// best-neighbour searches
// ---------------------------------------------------------------------------------------------

int nabla_iq2_find_best_neighbour(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                                  const float * weight, float scale, int8_t * L) {
    return find_best_neighbour<uint64_t, 8>(neighbours, grid, xval, weight, scale, L);
}

int nabla_iq3_find_best_neighbour(const uint16_t * neighbours, const uint32_t * grid, const float * xval,
                                  const float * weight, float scale, int8_t * L) {
    return find_best_neighbour<uint32_t, 4>(neighbours, grid, xval, weight, scale, L);
}

// Weighted squared error of one row, where the stored level only selects an entry of levels: level
// 3 uses levels[1]. The caller's array must therefore have an entry for each field that occurs in
// the grid.
static float iq1_d2(uint64_t row, const float * xval, const float * weight, float scale, const float * levels) {
    float d2 = 0;
    for (int i = 0; i < 8; ++i) {
        const float q = levels[((int) (uint8_t) (row >> (8 * i)) - 1) / 2];
        const float diff = scale * q - xval[i];
        d2 += weight[i] * diff * diff;
    }
    return d2;
}

// Like find_best_neighbour, but reconstructs values through levels and can widen the search to the
// first ngrid rows of the grid.
int nabla_iq1_find_best_neighbour(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                                  const float * weight, float scale, const float * levels, int8_t * L, int ngrid) {
    const int num_neighbors = neighbours[0];
    NABLA_ASSERT(num_neighbors > 0);
    float best_d2 = FLT_MAX;
    int grid_index = -1;
    for (int j = 1; j <= num_neighbors; ++j) {
        const float d2 = iq1_d2(grid[neighbours[j]], xval, weight, scale, levels);
        if (d2 < best_d2) {
            best_d2 = d2;
            grid_index = neighbours[j];
        }
    }
    // Reached when no listed row has a distance below FLT_MAX, as with NaN or overflowing input.
    // best_d2 is still FLT_MAX here, so the full scan starts afresh.
    if (grid_index < 0) {
        for (int i = 0; i < ngrid; ++i) {
            const float d2 = iq1_d2(grid[i], xval, weight, scale, levels);
            if (d2 < best_d2) {
                best_d2 = d2;
                grid_index = i;
            }
        }
    }
    if (grid_index < 0) {
        // Prints the state that led here before the assertion below stops the run.
        printf("Oops, did not find grid point\n");
        printf("Have %d neighbours\n", num_neighbors);
        for (int j = 1; j <= num_neighbors; ++j) {
            const uint64_t row = grid[neighbours[j]];
            float sumqx = 0, sumq2 = 0;
            for (int i = 0; i < 8; ++i) {
                const float q = levels[((int) (uint8_t) (row >> (8 * i)) - 1) / 2];
                sumqx += weight[i] * q * xval[i];
                sumq2 += weight[i] * q * q;
            }
            printf("    neighbour %d: sumqx = %g sumq2 = %g\n", j, (double) sumqx, (double) sumq2);
        }
    }
    NABLA_ASSERT(grid_index >= 0);
    const uint64_t row = grid[grid_index];
    for (int i = 0; i < 8; ++i) L[i] = (int8_t) (((int) (uint8_t) (row >> (8 * i)) - 1) / 2);
    return grid_index;
}

int nabla_compare_float_ascending(const void * a, const void * b) {
    const float fa = *(const float *) a;
    const float fb = *(const float *) b;
    // Comparing instead of subtracting matters because the result is an int: 0.5 - 0.25 would
    // truncate to 0 and read as equal.
    return fa < fb ? -1 : fa > fb ? 1 : 0;
}

int nabla_compare_int_pairs(const void * a, const void * b) {
    const int * pa = (const int *) a;
    const int * pb = (const int *) b;
    // Orders by the first int, then the second; comparisons avoid the overflow that subtracting
    // distant ints could cause.
    return pa[0] < pb[0] ? -1 : pa[0] > pb[0] ? 1 : pa[1] < pb[1] ? -1 : pa[1] > pb[1] ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// cached neighbour search
// ---------------------------------------------------------------------------------------------

void nabla_iq2_neighbour_cache_init(struct nabla_iq2_neighbour_cache * c, const float * x, const float * w) {
    // Marks the row sums as empty. Real keys are not negative, so the first find always fills
    // them.
    c->key = -1;
    c->S1 = c->S2 = c->S3 = c->S4 = c->S5 = c->S6 = 0;
    for (int j = 0; j < 8; ++j) {
        const double xj = x[j], wj = w[j];
        const double ax = fabs(xj), aw = fabs(wj);
        // S1 to S3 use the absolute weight and S4 to S6 the absolute weight plus one; find
        // combines them into error bounds for any scale without another pass over x.
        c->S1 += aw;
        c->S2 += ax * aw;
        c->S3 += xj * xj * aw;
        c->S4 += aw + 1;
        c->S5 += (aw + 1) * ax;
        c->S6 += (aw + 1) * xj * xj;
        for (int v = 0; v < 8; ++v) {
            // Each coordinate's share of the error, tabulated by level with the scale left out.
            // The column index is the level itself, so levels must be at most 7.
            c->A[j][v] = 2 * wj * xj * v;
            c->B[j][v] = wj * v * v;
        }
    }
}

int nabla_iq2_neighbour_cache_find(struct nabla_iq2_neighbour_cache * c, int key, const uint16_t * neighbours,
                                   const uint64_t * grid, const float * x, const float * w, float scale, int8_t * L) {
    // x and w must be those given to init, and a key must keep the same list and grid, because
    // only a change of key refreshes the stored sums.
    const int n = neighbours[0];
    const double cs = scale;
    // The largest level times the scale, hence the largest value a row can reconstruct.
    const double t = 7 * cs;
    // Expands the sum of |w| * (|x| + t)^2, an upper bound on the weighted error of any row.
    const double E1 = (t + t) * c->S2 + t * t * c->S1 + c->S3;
    const double u = t + 1;
    // The same expansion with weights and magnitudes raised by one, so it stays positive even when
    // x and w are all zero.
    const double E2 = (u + u) * c->S5 + u * u * c->S4 + c->S6;
    const double big = ldexp(1.0, 100);
    // Margin within which two scores count as tied: a relative part from E1 and a tiny absolute
    // part from E2. Dividing by the scale puts it in the units of score.
    const double tol = (E2 * ldexp(1.0, -100) + E1 * ldexp(1.0, -18)) / cs;
    // Written as a negated conjunction so that a NaN in any bound also takes the direct search.
    // The limit of 512 is the size of score below.
    if (!(n >= 1 && n <= 512 && cs > 0 && E1 < big && E2 < big && tol > 0)) {
        return nabla_iq2_find_best_neighbour(neighbours, grid, x, w, scale, L);
    }
    // QX and Q2 do not depend on the scale, so trying several scales for one key reuses them and
    // costs one multiply and one subtraction per row.
    if (c->key != key) {
        for (int k = 0; k < n; ++k) {
            const uint64_t row = grid[neighbours[1 + k]];
            double qx = 0, q2 = 0;
            for (int j = 0; j < 8; ++j) {
                const int g = (int) (uint8_t) (row >> (8 * j));
                qx += c->A[j][g];
                q2 += c->B[j][g];
            }
            c->QX[k] = qx;
            c->Q2[k] = q2;
        }
        c->key = key;
        c->best = 0;
    }
    double score[512];
    // The error is scale * (scale * Q2 - QX) plus a term common to all rows, so for a positive
    // scale this ranks rows the same way. With one coordinate, w = 1, x = 3 and scale = 1, level 3
    // scores 9 - 18 = -9 and level 5 scores 25 - 30 = -5; adding 9 gives the errors 0 and 4.
    for (int k = 0; k < n; ++k) score[k] = cs * c->Q2[k] - c->QX[k];
    int answer = -1;
    int within = 0;
    // Tests the previous winner first. It counts itself, since tol is positive, so a total of 1
    // means every other row is worse by more than tol.
    for (int k = 0; k < n; ++k) within += score[k] <= score[c->best] + tol;
    if (within == 1) {
        answer = c->best;
    } else {
        // The old winner is beaten or nearly tied, so find the true minimum and repeat the test.
        // With scores -9 and -5, tol 0.1 and best at the second, the first count is 2, then the
        // minimum -9 stands alone.
        int m = c->best;
        for (int k = 0; k < n; ++k) {
            if (score[k] < score[m]) m = k;
        }
        within = 0;
        for (int k = 0; k < n; ++k) within += score[k] <= score[m] + tol;
        if (within == 1) {
            // Remembered only for a clear win, as the first guess for the next scale with this
            // key.
            c->best = m;
            answer = m;
        }
    }
    // Two or more rows lie within tol, so the float search decides, including its rule that the
    // first wins a tie.
    if (answer < 0) {
        return nabla_iq2_find_best_neighbour(neighbours, grid, x, w, scale, L);
    }
    // answer is a position in the list, while callers get the grid row index, as from the direct
    // search.
    const int row_index = neighbours[1 + answer];
    const uint64_t row = grid[row_index];
    for (int j = 0; j < 8; ++j) L[j] = (int8_t) (((int) (uint8_t) (row >> (8 * j)) - 1) / 2);
    return row_index;
}

}  // extern "C"
