// Gate instances for token counts 1 and 2.
#include "cuda-loop-ctrl-kernels.cuh"

NABLA_CUDA_LOOP_CTRL_GATE_INSTANCES(1)
NABLA_CUDA_LOOP_CTRL_GATE_INSTANCES(2)
