#pragma once
// The twelve units of the tile flash-attention family: per head-size pair an entry (the soft-cap
// variant, then the ncols2 of the node), per (pair, ncols2, soft cap) a launcher (the ncols1 of
// the node, the device's configuration word, the common launcher), and the kernel table the link
// test reads. Launchers and kernels live in the instance units, one per (pair, ncols2).
#include "core/cuda-context.h"
#include "cuda-fattn-kernel-args.h"
#include "nabla.h"

template <int DKQ, int DV, int ncols2, bool use_logit_softcap>
void nabla_cuda_fattn_tile_launch(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

template <int DKQ, int DV, int ncols2>
nabla_cuda_fattn_kernel_t nabla_cuda_fattn_tile_kernel(int ncols1, bool use_logit_softcap);

// The entry of a pair: the soft-cap variant (any logit soft cap that does not compare equal to
// zero, NaN too), the ncols2 of the node's tiling, and its launcher; "fatal error" for a node
// without one.
template <int DKQ, int DV> void nabla_cuda_fattn_tile_entry(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// Whether this build carries the family's instances: only a build listing an architecture below
// 750 does (no other device is sent to it).
bool nabla_cuda_fattn_tile_family_built();

// The kernel of (DKQ, DV, ncols1, ncols2, soft cap), null for a combination no unit builds (every
// one where the family is not built).
nabla_cuda_fattn_kernel_t nabla_cuda_fattn_tile_kernel_of(int dkq, int dv, int ncols1, int ncols2,
                                                          bool use_logit_softcap);
