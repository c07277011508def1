/*
 * Sends a flash-attention node to the one tile unit compiled for its K and V head sizes. A
 * constant table ties each size pair to a unit entry, and the route function turns a node into
 * either an index into that table or a stop record. The dispatch acts on the result: it stops on a
 * record, aborts on an index whose entry is null, and otherwise calls the entry. Routing reads
 * nothing but the node's shape, so its index does not depend on whether the entries are linked.
 */
#include "cuda-fattn-tile-route.h"

#include "base/nabla-impl.h"
#include "cuda-fattn-tile-units.h"

// The instances are compiled only for a build listing an architecture below 750, the only
// devices the selection sends to this family; elsewhere no unit is linked.
#if defined(NABLA_CUDA_TILE_FATTN)
#define TILE_UNIT(dkq, dv) nabla_cuda_fattn_tile_entry<dkq, dv>
#else
// A null entry keeps the row in place, so unit indices mean the same in both builds.
#define TILE_UNIT(dkq, dv) nullptr
#endif

namespace {

struct unit_row {
    int dkq, dv;
    const char * dv_assert;   // the check a DV mismatch stops on
    int line;                 // the line of the row, for the stop's report
    nabla_cuda_fattn_tile_unit_fn fn;
};

// The units in head-size order.
const unit_row k_units[NABLA_CUDA_FATTN_TILE_UNITS] = {
    {40, 40, "V->ne[0] == K->ne[0]", __LINE__, TILE_UNIT(40, 40)},
    {64, 64, "V->ne[0] == K->ne[0]", __LINE__, TILE_UNIT(64, 64)},
    {72, 72, "V->ne[0] == K->ne[0]", __LINE__, TILE_UNIT(72, 72)},
    {80, 80, "V->ne[0] == K->ne[0]", __LINE__, TILE_UNIT(80, 80)},
    {96, 96, "V->ne[0] == K->ne[0]", __LINE__, TILE_UNIT(96, 96)},
    {112, 112, "V->ne[0] == K->ne[0]", __LINE__, TILE_UNIT(112, 112)},
    {128, 128, "V->ne[0] == K->ne[0]", __LINE__, TILE_UNIT(128, 128)},
    {192, 128, "V->ne[0] == 128", __LINE__, TILE_UNIT(192, 128)},
    {256, 256, "V->ne[0] == K->ne[0]", __LINE__, TILE_UNIT(256, 256)},
    {320, 256, "V->ne[0] == 256", __LINE__, TILE_UNIT(320, 256)},
    {512, 512, "V->ne[0] == K->ne[0]", __LINE__, TILE_UNIT(512, 512)},
    {576, 512, "V->ne[0] == 512", __LINE__, TILE_UNIT(576, 512)},
};

}   // namespace

nabla_cuda_fattn_tile_route nabla_cuda_fattn_tile_route_of(const nabla_tensor * dst) {
    const int64_t dkq = dst->src[1]->ne[0];
    const int64_t dv = dst->src[2]->ne[0];
    for (int i = 0; i < NABLA_CUDA_FATTN_TILE_UNITS; ++i) {
        const unit_row & r = k_units[i];
        // Each K size has a single row, so the first match decides. K 192 with V 192 stops on the
        // check of the 192/128 row and does not reach the unsupported-size stop below.
        if (r.dkq != dkq) {
            continue;
        }
        if (r.dv != dv) {
            return {-1, {__FILE__, r.line, r.dv_assert, true}};
        }
        return {i, {nullptr, 0, nullptr, false}};
    }
    return {-1, {__FILE__, __LINE__, "Unsupported head size", false}};
}

nabla_cuda_fattn_tile_pair nabla_cuda_fattn_tile_unit_pair(int unit) {
    NABLA_ASSERT(unit >= 0 && unit < NABLA_CUDA_FATTN_TILE_UNITS);
    return {k_units[unit].dkq, k_units[unit].dv};
}

nabla_cuda_fattn_tile_unit_fn nabla_cuda_fattn_tile_unit_of(int unit) {
    NABLA_ASSERT(unit >= 0 && unit < NABLA_CUDA_FATTN_TILE_UNITS);
    return k_units[unit].fn;
}

void nabla_cuda_flash_attn_ext_tile(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_fattn_tile_route r = nabla_cuda_fattn_tile_route_of(dst);
    // The stop has to come before the lookup, because unit is -1 here and would fail its range
    // assert.
    if (!r.ok()) {
        nabla_cuda_fattn_stop_now(r.stop);
    }
    const nabla_cuda_fattn_tile_unit_fn fn = nabla_cuda_fattn_tile_unit_of(r.unit);
    if (fn == nullptr) {
        const nabla_cuda_fattn_tile_pair p = nabla_cuda_fattn_tile_unit_pair(r.unit);
        NABLA_ABORT("no tile flash-attention unit built for %d/%d", p.dkq, p.dv);
    }
    fn(ctx, dst);
}
