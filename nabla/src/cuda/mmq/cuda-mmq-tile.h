#pragma once
// The tile geometry of the quantized tile kernels on tensor-core devices: 128 weight rows by J
// columns, 8 warps of 32 lanes, each warp owning 16x8 sub-tiles of which each lane holds rows
// l / 4 and l / 4 + 8, columns 2 (l mod 4) and the next. Narrow tiles give each warp 16 rows and
// every column; from J 48 on warp pairs share 32 rows and alternate 8-column groups.
#include "base/nabla-host-device.h"
#include "nabla.h"

#include <cstdint>

#define MMQ_TILE_ROWS 128
#define MMQ_NWARPS    8
#define MMQ_ROW_WORDS 76   // weight-tile row pitch in 32-bit words
#define MMQ_Y_WORDS   36   // words of one 128-value activation block
#define MMQ_KSTEP     256

NABLA_HOST_DEVICE constexpr int mmq_warp_row_tiles(int J) { return J < 48 ? 1 : 2; }
NABLA_HOST_DEVICE constexpr int mmq_warp_col_tiles(int J) { return J < 48 ? J / 8 : J / 16; }

// First row of the warp's r-th 16-row sub-tile.
NABLA_HOST_DEVICE constexpr int mmq_warp_row0(int J, int warp, int r) {
    return J < 48 ? 16 * warp : 32 * (warp / 2) + 16 * r;
}

// First column of the warp's n-th 8-column sub-tile.
NABLA_HOST_DEVICE constexpr int mmq_warp_col0(int J, int warp, int n) {
    return J < 48 ? 8 * n : 8 * (2 * n + warp % 2);
}

// Row and column of accumulator element e (0..3) of a lane within its 16x8 sub-tile.
NABLA_HOST_DEVICE constexpr int mmq_acc_row(int lane, int e) { return lane / 4 + 8 * (e / 2); }
NABLA_HOST_DEVICE constexpr int mmq_acc_col(int lane, int e) { return 2 * (lane % 4) + e % 2; }

// Words of the activation tile: 36 per column in whole passes of 256 words.
NABLA_HOST_DEVICE constexpr int mmq_y_tile_words(int J) { return (MMQ_Y_WORDS * J + 255) / 256 * 256; }
// Word offset of the weight tile in the dynamic shared memory (column ids, activation tile first).
NABLA_HOST_DEVICE constexpr int mmq_x_tile_word0(int J) { return J + mmq_y_tile_words(J); }

// Widths whose kernels have a body: every width the tensor-core tables configure. The others
// print the no-device-code message and trap.
NABLA_HOST_DEVICE constexpr bool mmq_has_device_code(int J, bool fallback) {
    return fallback ? (J == 8 || J == 16 || J == 32 || J == 64 || J == 128)
                    : (J % 8 == 0 && J >= 8 && J <= 128 && J != 56 && J != 72 && J != 88 && J != 104 && J != 120);
}

// The 4-bit-activation instances have their bodies only in the 12.x machine code (the fp4 code
// path, exact integer products of the doubled E2M1 values); elsewhere they print the
// no-device-code message and trap, so a device that should never get them (13.x running PTX of
// an older architecture, say) cannot compute 4-bit records with the 8-bit body unnoticed.
NABLA_HOST_DEVICE constexpr bool mmq_prec_has_body(int prec_src1, int arch) {
    return prec_src1 != NABLA_PREC_Q4 || (arch >= 1200 && arch < 1300);
}

// Whether an instance of prec_src1 runs the 4-bit-activation body on arch (mxfp4 and nvfp4 only).
NABLA_HOST_DEVICE constexpr bool mmq_q4_body(int type, int prec_src1, int arch) {
    return (type == NABLA_TYPE_MXFP4 || type == NABLA_TYPE_NVFP4) && prec_src1 == NABLA_PREC_Q4 && arch >= 1200 &&
           arch < 1300;
}

// Whether mul_mat_q<type, J, fallback, prec_src1, false> has its body on arch.
NABLA_HOST_DEVICE constexpr bool mmq_instance_has_body(int J, bool fallback, int prec_src1, int arch) {
    return mmq_has_device_code(J, fallback) && mmq_prec_has_body(prec_src1, arch);
}
