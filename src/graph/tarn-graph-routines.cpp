// Small graph routines shared by graph inputs, builders and the KV cache: block transforms,
// relative-position buckets, host row gathers and token-entry counts.
#include "tarn-graph.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

// Applies T to every run of B consecutive values of t and restores the shape of t. With B = 128, a
// 512 x 10 tensor becomes 128 x 40 for the product. The element count must be divisible by B, and
// T must be square for the final reshape to fit.
struct nabla_tensor * build_block_transform(struct nabla_context * ctx, struct nabla_tensor * t,
                                            struct nabla_tensor * T) {
    const int64_t B = T->ne[0];
    const int64_t N = nabla_nelements(t);
    struct nabla_tensor * t2 =
        nabla_is_contiguous(t) ? nabla_reshape_2d(ctx, t, B, N / B) : nabla_cont_2d(ctx, t, B, N / B);
    struct nabla_tensor * y = nabla_mul_mat(ctx, T, t2);
    // marks the product as an activation transform (read by the Hadamard check)
    nabla_mul_mat_set_flag(y, 1);
    return nabla_reshape_4d(ctx, y, t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
}

int32_t tarn_relative_position_bucket(tarn_pos x, tarn_pos y, uint64_t n_buckets, bool bidirectional) {
    const int64_t max_distance = 128;
    const int64_t nb = bidirectional ? (int64_t) (n_buckets / 2) : (int64_t) n_buckets;
    const int64_t max_exact = nb / 2;

    const int32_t rp = x - y;
    int64_t offset = 0;
    int64_t d = 0;
    // With 32 buckets, nb is 16 and max_exact is 8: a difference of -5 gives bucket 5, and +5
    // gives 16 + 5 = 21.
    if (bidirectional) {
        offset = rp > 0 ? nb : 0;
        d = std::abs((int64_t) rp);
    } else {
        // In one direction only negative differences are told apart; all others share bucket 0.
        d = -std::min<int64_t>(rp, 0);
    }
    if (d < max_exact) {
        return (int32_t) (offset + d);
    }
    // Larger distances share buckets on a logarithmic scale. In the same setting a difference of
    // 20 gives about 10.6, so bucket 16 + 10 = 26, while 200 exceeds the range and is held at 16 +
    // 15 = 31.
    float l = logf((float) ((double) d / (double) max_exact));
    l = l * (float) (nb - max_exact);
    const float v = (float) ((double) l / log((double) max_distance / (double) max_exact) + (double) max_exact);
    const int64_t large = (int64_t) floorf(v);
    return (int32_t) (offset + std::min<int64_t>(nb - 1, large));
}

// One thread per 262144 values, between 1 and 8: 128 rows of 4096 values give 2 threads, and 32
// such rows give 1.
int32_t gather_rows_host_threads(int64_t w, int64_t n) { return (int32_t) std::clamp<int64_t>((w * n) / 262144, 1, 8); }

// Writes n rows of w floats to dst, in the order of ids, and reads tab->data directly.
// can_gather_rows_host tests for the layout this needs.
void gather_rows_host(const struct nabla_tensor * tab, const int32_t * ids, int64_t n, float * dst) {
    const int64_t w = tab->ne[0];
    const int64_t n_rows = tab->ne[1];
    const size_t row_stride = tab->nb[1];
    const auto * base = (const uint8_t *) tab->data;
    nabla_to_float_t to_float = nullptr;
    if (tab->type != NABLA_TYPE_F32) {
        to_float = nabla_get_type_traits(tab->type)->to_float;
        NABLA_ASSERT(to_float != nullptr);
    }

    auto gather = [&](int64_t a0, int64_t a1) {
        for (int64_t a = a0; a < a1; a++) {
            const int32_t r = ids[a];
            NABLA_ASSERT(r >= 0 && r < tab->ne[1]);
            (void) n_rows;
            const uint8_t * src = base + (size_t) r * row_stride;
            float * out = dst + a * w;
            if (to_float != nullptr) {
                to_float(src, out, w);
            } else {
                memcpy(out, src, (size_t) w * sizeof(float));
            }
        }
    };

    const int32_t threads = gather_rows_host_threads(w, n);
    if (threads == 1) {
        gather(0, n);
        return;
    }
    // The chunk is rounded up, so late ranges can pass the end and are cut to n. With n = 5 and 4
    // threads the chunk is 2 and the last range is empty.
    const int64_t chunk = (n + threads - 1) / threads;
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (int32_t k = 1; k < threads; k++) {
        const int64_t a0 = std::min<int64_t>(k * chunk, n);
        const int64_t a1 = std::min<int64_t>((k + 1) * chunk, n);
        workers.emplace_back(gather, a0, a1);
    }
    // The calling thread takes the first chunk itself. The ranges do not overlap in dst, so no
    // lock is needed, but the workers use locals by reference and must be joined before returning.
    gather(0, std::min(chunk, n));
    for (auto & t : workers) {
        t.join();
    }
}

bool can_gather_rows_host(const struct nabla_tensor * t) {
    if (t == nullptr || t->buffer == nullptr || t->data == nullptr) {
        return false;
    }
    if (!nabla_backend_buffer_is_host(t->buffer) || t->view_src != nullptr) {
        return false;
    }
    // Values must be packed within a row and the tensor must have at most two dimensions, since
    // rows are found by nb[1] alone.
    if (t->nb[0] != nabla_type_size(t->type) || t->ne[2] != 1 || t->ne[3] != 1) {
        return false;
    }
    return t->type == NABLA_TYPE_F32 || nabla_get_type_traits(t->type)->to_float != nullptr;
}

uint32_t n_token_entries(const tarn_ubatch & ubatch) {
    // Without a type array every entry counts as a token; otherwise only type 0 does, so types 0,
    // 1, 0 give 2.
    if (ubatch.type == nullptr) {
        return ubatch.n_tokens;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        n += ubatch.type[i] == 0 ? 1 : 0;
    }
    return n;
}
