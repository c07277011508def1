// Gate instances for token counts 7 and 8.
#include "cuda-loop-ctrl-kernels.cuh"

NABLA_CUDA_LOOP_CTRL_GATE_INSTANCES(7)
NABLA_CUDA_LOOP_CTRL_GATE_INSTANCES(8)
