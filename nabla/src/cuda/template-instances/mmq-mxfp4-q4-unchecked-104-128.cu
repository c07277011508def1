// Quantized tile instances of mxfp4 weights with 4-bit activations, whole 128-row tiles: widths
// 104 to 128 (the unchecked widths are split in three so the wide kernels compile in parallel).
// On 12.0 their tile kernels are no-device-code bodies; elsewhere they run the 8-bit body.
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_MXFP4, 104, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_MXFP4, 112, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_MXFP4, 120, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_MXFP4, 128, false, NABLA_PREC_Q4)
