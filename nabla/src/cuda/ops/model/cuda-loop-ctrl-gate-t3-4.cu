// Gate instances for token counts 3 and 4.
#include "cuda-loop-ctrl-kernels.cuh"

NABLA_CUDA_LOOP_CTRL_GATE_INSTANCES(3)
NABLA_CUDA_LOOP_CTRL_GATE_INSTANCES(4)
