/*
 * Runs a graph node by node on the calling thread, with plain nested loops over f32 elements in
 * host memory. ref_backend_init hands out a heap-allocated backend whose graph_compute entry walks
 * the nodes, skips view operations, checks each remaining node with ref_backend_supports_op and
 * passes it to compute_node. The device table answers from the same check, so what the device
 * advertises and what the compute loop accepts stay in step. A new operation needs a case both in
 * that check and in compute_node, which does nothing for an op it has no case for.
 */
#include "ref-backend.h"

#include "backend/nabla-backend-impl.h"

#include <cstring>

namespace tarn_test {

// The strides in nb count bytes, hence the char pointer. In a packed f32 tensor with ne[0] = 4, nb
// starts 4, 16, so element (1, 2, 0, 0) lies at byte 4 + 32 = 36. Nothing is bounds-checked;
// callers keep the indices in range.
static float * f32_at(const nabla_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (float *) ((char *) t->data + i0*t->nb[0] + i1*t->nb[1] + i2*t->nb[2] + i3*t->nb[3]);
}

static bool is_view_op(enum nabla_op op) {
    return op == NABLA_OP_NONE || op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW ||
           op == NABLA_OP_PERMUTE || op == NABLA_OP_TRANSPOSE;
}

bool ref_backend_supports_op(const nabla_tensor * node) {
    // Decided before the type checks, so a view or a leaf of another type is still accepted; its
    // data is not touched here.
    if (is_view_op(node->op)) {
        return true;
    }
    // Unused source slots are null and skipped. Every operand must be f32 because f32_at reads raw
    // memory as float, so a CPY that converts between types is refused too.
    for (int i = 0; i < NABLA_MAX_SRC; i++) {
        if (node->src[i] && node->src[i]->type != NABLA_TYPE_F32) {
            return false;
        }
    }
    if (node->type != NABLA_TYPE_F32) {
        return false;
    }
    switch (node->op) {
        case NABLA_OP_ADD:
        case NABLA_OP_MUL:
        case NABLA_OP_SCALE:
        case NABLA_OP_MUL_MAT:
        case NABLA_OP_CPY:
            return true;
        default:
            return false;
    }
}

// Expects a node that ref_backend_supports_op accepted; shapes are taken as given and not checked.
static void compute_node(nabla_tensor * dst) {
    const nabla_tensor * a = dst->src[0];
    const nabla_tensor * b = dst->src[1];
    const int64_t * ne = dst->ne;
    switch (dst->op) {
        case NABLA_OP_ADD:
        case NABLA_OP_MUL:
            for (int64_t i3 = 0; i3 < ne[3]; i3++)
            for (int64_t i2 = 0; i2 < ne[2]; i2++)
            for (int64_t i1 = 0; i1 < ne[1]; i1++)
            for (int64_t i0 = 0; i0 < ne[0]; i0++) {
                const float x = *f32_at(a, i0, i1, i2, i3);
                // The modulo repeats b along each dimension: with b->ne[0] = 2, i0 = 0..3 reads
                // elements 0, 1, 0, 1. Only b wraps; a is indexed directly and so must cover the
                // shape of dst.
                const float y = *f32_at(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
                *f32_at(dst, i0, i1, i2, i3) = dst->op == NABLA_OP_ADD ? x + y : x * y;
            }
            break;
        case NABLA_OP_SCALE: {
            float s, c;
            // The scale and the offset are stored in op_params as raw float bytes, so they are
            // copied out rather than converted as numbers.
            memcpy(&s, &dst->op_params[0], sizeof(float));
            memcpy(&c, &dst->op_params[1], sizeof(float));
            for (int64_t i3 = 0; i3 < ne[3]; i3++)
            for (int64_t i2 = 0; i2 < ne[2]; i2++)
            for (int64_t i1 = 0; i1 < ne[1]; i1++)
            for (int64_t i0 = 0; i0 < ne[0]; i0++) {
                *f32_at(dst, i0, i1, i2, i3) = *f32_at(a, i0, i1, i2, i3) * s + c;
            }
            break;
        }
        case NABLA_OP_MUL_MAT:
            // dst[i, j] = row i of a . row j of b; a broadcast over dimensions 2 and 3
            for (int64_t i3 = 0; i3 < ne[3]; i3++)
            for (int64_t i2 = 0; i2 < ne[2]; i2++)
            for (int64_t j = 0; j < ne[1]; j++)
            for (int64_t i = 0; i < ne[0]; i++) {
                // The quotient is how many consecutive slices of b share one slice of a: with 6
                // and 2 it is 3, so i2 = 0..2 uses slice 0 and i2 = 3..5 uses slice 1. The slice
                // count of b must be a multiple of that of a.
                const int64_t a2 = i2 / (b->ne[2] / a->ne[2]);
                const int64_t a3 = i3 / (b->ne[3] / a->ne[3]);
                // Summing in double and narrowing once at the end keeps rounding error low in long
                // rows.
                double sum = 0.0;
                for (int64_t k = 0; k < a->ne[0]; k++) {
                    sum += (double) *f32_at(a, k, i, a2, a3) * (double) *f32_at(b, k, j, i2, i3);
                }
                *f32_at(dst, i, j, i2, i3) = (float) sum;
            }
            break;
        case NABLA_OP_CPY:
            // dst views src[1]; elements are copied in row-major order of a
            for (int64_t i3 = 0; i3 < a->ne[3]; i3++)
            for (int64_t i2 = 0; i2 < a->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < a->ne[1]; i1++)
            for (int64_t i0 = 0; i0 < a->ne[0]; i0++) {
                // The position in a is flattened and then split again by the shape of dst, so the
                // two shapes may differ as long as the element counts match. Copying 2x3 into 3x2,
                // (i0, i1) = (1, 2) gives flat = 5, then d0 = 5 % 3 = 2 and d1 = 1 % 2 = 1. What
                // is left of flat after three divisions is the index in dimension 3.
                int64_t flat = ((i3*a->ne[2] + i2)*a->ne[1] + i1)*a->ne[0] + i0;
                const int64_t d0 = flat % ne[0]; flat /= ne[0];
                const int64_t d1 = flat % ne[1]; flat /= ne[1];
                const int64_t d2 = flat % ne[2]; flat /= ne[2];
                *f32_at(dst, d0, d1, d2, flat) = *f32_at(a, i0, i1, i2, i3);
            }
            break;
        default:
            break;
    }
}

static const char * ref_get_name(nabla_backend_t) {
    return "REF";
}

// Releases the object that ref_backend_init allocated; the static device it points to stays.
static void ref_free(nabla_backend_t backend) {
    delete backend;
}

// Nodes run in array order, so a node's sources must come before it. An unsupported node stops the
// run with a failure, and the results of earlier nodes remain written.
static nabla_status ref_graph_compute(nabla_backend_t, nabla_cgraph * graph) {
    for (int i = 0; i < graph->n_nodes; i++) {
        nabla_tensor * node = graph->nodes[i];
        if (is_view_op(node->op)) {
            continue;
        }
        if (!ref_backend_supports_op(node)) {
            return NABLA_STATUS_FAILED;
        }
        compute_node(node);
    }
    return NABLA_STATUS_SUCCESS;
}

// The backend stores a pointer to this array, so it must have static storage.
static nabla_guid ref_guid = { 0x72, 0x65, 0x66, 0x2d, 0x62, 0x61, 0x63, 0x6b, 0x65, 0x6e, 0x64, 0x2d, 0x74, 0x65, 0x73, 0x74 };

static const char * ref_dev_get_name(nabla_backend_dev_t) { return "REF"; }
static const char * ref_dev_get_description(nabla_backend_dev_t) { return "reference backend for tests"; }
static void ref_dev_get_memory(nabla_backend_dev_t, size_t * free, size_t * total) { *free = 0; *total = 0; }
static enum nabla_backend_dev_type ref_dev_get_type(nabla_backend_dev_t) { return NABLA_BACKEND_DEVICE_TYPE_CPU; }

static void ref_dev_get_props(nabla_backend_dev_t dev, nabla_backend_dev_props * props) {
    props->name = ref_dev_get_name(dev);
    props->description = ref_dev_get_description(dev);
    props->type = NABLA_BACKEND_DEVICE_TYPE_CPU;
    // This capability is backed by the buffer_from_host_ptr entry in the device table; the two
    // must change together.
    props->caps.buffer_from_host_ptr = true;
    props->caps.mmap = true;
}

static nabla_backend_t ref_dev_init_backend(nabla_backend_dev_t, const char *) {
    return ref_backend_init();
}

static nabla_backend_buffer_type_t ref_dev_get_buffer_type(nabla_backend_dev_t) {
    return nabla_backend_cpu_buffer_type();
}

static nabla_backend_buffer_t ref_dev_buffer_from_host_ptr(nabla_backend_dev_t, void * ptr, size_t size, size_t) {
    return nabla_backend_cpu_buffer_from_ptr(ptr, size);
}

static bool ref_dev_supports_op(nabla_backend_dev_t, const nabla_tensor * op) {
    return ref_backend_supports_op(op);
}

// Any host buffer will do, not just the default type, because compute_node dereferences the data
// pointers directly.
static bool ref_dev_supports_buft(nabla_backend_dev_t, nabla_backend_buffer_type_t buft) {
    return nabla_backend_buft_is_host(buft);
}

// One static device serves the whole process, so every call returns the same pointer and nobody
// frees it. The initialisers are positional: their order must follow the struct's fields, whatever
// the labels say.
nabla_backend_dev_t ref_backend_device() {
    static nabla_backend_device device = {
        /* .iface = */ {
            /* .get_name             = */ ref_dev_get_name,
            /* .get_description      = */ ref_dev_get_description,
            /* .get_memory           = */ ref_dev_get_memory,
            /* .get_type             = */ ref_dev_get_type,
            /* .get_props            = */ ref_dev_get_props,
            /* .init_backend         = */ ref_dev_init_backend,
            /* .get_buffer_type      = */ ref_dev_get_buffer_type,
            /* .get_host_buffer_type = */ nullptr,
            /* .buffer_from_host_ptr = */ ref_dev_buffer_from_host_ptr,
            /* .supports_op          = */ ref_dev_supports_op,
            /* .supports_buft        = */ ref_dev_supports_buft,
            /* .offload_op           = */ nullptr,
            /* .event_new            = */ nullptr,
            /* .event_free           = */ nullptr,
            /* .event_synchronize    = */ nullptr,
        },
        /* .reg     = */ nullptr,
        /* .context = */ nullptr,
    };
    return &device;
}

nabla_backend_t ref_backend_init() {
    // Value-initialised, so every entry not assigned below stays null.
    nabla_backend_i iface = {};
    iface.get_name = ref_get_name;
    iface.free = ref_free;
    iface.graph_compute = ref_graph_compute;
    return new nabla_backend{ &ref_guid, iface, ref_backend_device(), nullptr };
}

} // namespace tarn_test
