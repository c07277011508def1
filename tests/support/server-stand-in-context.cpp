/*
 * Serves logits and sampled candidates from rows that tests register by context and output index,
 * all kept in one process-wide map. Set a row before reading it; an unregistered pair yields null,
 * or a count of 0.
 */
#include "server-stand-ins.h"

#include <mutex>
#include <utility>

static std::map<std::pair<const tarn_context *, int32_t>, tarn_test::stand_in_output_row> & rows() {
    static std::map<std::pair<const tarn_context *, int32_t>, tarn_test::stand_in_output_row> r;
    return r;
}

// The returned pointer survives the insertion of other rows, since std::map does not move its
// elements; setting the same row again overwrites what it points to.
static tarn_test::stand_in_output_row * find_row(const tarn_context * ctx, int32_t i) {
    auto it = rows().find({ctx, i});
    return it == rows().end() ? nullptr : &it->second;
}

void tarn_test::stand_in_context_set_row(const tarn_context * ctx, int32_t idx, const stand_in_output_row & row) {
    rows()[{ctx, idx}] = row;
}

extern "C" {

const struct tarn_model * tarn_get_model(const struct tarn_context * ctx) {
    (void) ctx;
    return nullptr;
}

float * tarn_get_logits_ith(struct tarn_context * ctx, int32_t i) {
    auto * r = find_row(ctx, i);
    return r ? r->logits.data() : nullptr;
}

tarn_token * tarn_get_sampled_candidates_ith(struct tarn_context * ctx, int32_t i) {
    auto * r = find_row(ctx, i);
    return r && !r->candidates.empty() ? r->candidates.data() : nullptr;
}

uint32_t tarn_get_sampled_logits_count_ith(struct tarn_context * ctx, int32_t i) {
    auto * r = find_row(ctx, i);
    return r ? (uint32_t) r->logits.size() : 0;
}
}
