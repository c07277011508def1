/*
 * Fills the hyperparameter record from a model file's metadata and answers questions about single
 * layers from it. tarn_load_hparams sets defaults, reads the general keys, lets the architecture's
 * hook change or add values, and derives the rope type last because that depends on what the hook
 * stored. Violated limits throw during the load, while the accessors abort on a layer index out of
 * range. The accessors rely on n_layer_all and the per-layer arrays being filled, and the mask
 * code uses the record's ALiBi flag together with window settings passed by the caller.
 */
#include "tarn-hparams.h"

#include "base/tarn-impl.h"
#include "tarn-model-loader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// ---- name tables ----

const std::map<int32_t, const char *> rope_scaling_type_names = {
    {TARN_ROPE_SCALING_TYPE_NONE, "none"},
    {TARN_ROPE_SCALING_TYPE_LINEAR, "linear"},
    {TARN_ROPE_SCALING_TYPE_YARN, "yarn"},
    {TARN_ROPE_SCALING_TYPE_LONGROPE, "longrope"},
};

// The keys are the values kept in rope_section_order. The load also uses this table in reverse, to
// name the order in an error message.
const std::map<uint32_t, const char *> rope_section_order_names = {
    {0, "tyxz"},
    {1, "zyxt"},
};

// A classifier activation outside this table stops the load, unlike an unknown hidden activation,
// which falls back to the caller's default.
const std::map<std::string, enum nabla_unary_op> cls_act_types_from_string = {
    {"gelu", NABLA_UNARY_OP_GELU_ERF},
    {"silu", NABLA_UNARY_OP_SILU},
    {"tanh", NABLA_UNARY_OP_TANH},
};

// Several spellings share one value, and the match is exact, including case.
const std::map<std::string, int32_t> hidden_act_types_from_string = {
    {"gelu", 8},
    {"gelu_python", 8},
    {"gelu_pytorch_tanh", 7},
    {"gelu_new", 7},
    {"gelu_fast", 7},
    {"gelu_accurate", 7},
    {"gelu_python_tanh", 7},
    {"geglu", 7},
    {"silu", 6},
    {"swish", 6},
    {"swiglu", 6},
    {"relu", 4},
    {"reglu", 9},
};

const std::string tarn_kmer_marker = "\xEE\x80\x80";

tarn_rope_scaling_type tarn_rope_scaling_type_from_string(const std::string & name) {
    // The table is keyed by value, so finding a name takes a scan. An unknown name gives the
    // unspecified value, which tarn_load_hparams turns into a failure.
    for (const auto & it : rope_scaling_type_names) {
        if (name == it.second) {
            return (tarn_rope_scaling_type) it.first;
        }
    }
    return TARN_ROPE_SCALING_TYPE_UNSPECIFIED;
}

// Success is reported apart from the value because 0 is a valid order. The output is left
// unchanged for an unknown name.
bool tarn_rope_section_order_from_string(const std::string & name, uint32_t & order) {
    for (const auto & it : rope_section_order_names) {
        if (name == it.second) {
            order = it.first;
            return true;
        }
    }
    return false;
}

int32_t tarn_hidden_act_from_string(const std::string & name, int32_t def) {
    auto it = hidden_act_types_from_string.find(name);
    return it == hidden_act_types_from_string.end() ? def : it->second;
}

// The position in this table is the type number passed to tarn_model_type_name, so an entry put in
// the middle renames all types after it. Some names, such as 0.8B and 1.5B, occur twice, so a name
// does not identify a type.
static const char * const MODEL_TYPE_NAMES[] = {
    "?B",
    "14M",
    "17M",
    "22M",
    "33M",
    "47M",
    "60M",
    "70M",
    "80M",
    "109M",
    "137M",
    "140M",
    "149M",
    "160M",
    "190M",
    "220M",
    "230M",
    "250M",
    "256M",
    "270M",
    "335M",
    "350M",
    "360M",
    "395M",
    "410M",
    "450M",
    "475M",
    "558M",
    "700M",
    "770M",
    "780M",
    "950M",
    "0.3B",
    "0.5B",
    "0.6B",
    "0.8B",
    "1B",
    "1.2B",
    "1.3B",
    "1.4B",
    "1.5B",
    "1.6B",
    "1.7B",
    "1.8B",
    "2B",
    "2.6B",
    "2.8B",
    "2.9B",
    "3B",
    "4B",
    "6B",
    "6.9B",
    "7B",
    "8B",
    "9B",
    "10B",
    "11B",
    "12B",
    "13B",
    "14B",
    "15B",
    "16B",
    "20B",
    "26B",
    "27B",
    "30B",
    "31B",
    "32B",
    "34B",
    "35B",
    "36B",
    "40B",
    "65B",
    "70B",
    "120B",
    "142B",
    "236B",
    "290B",
    "314B",
    "405B",
    "456B",
    "671B",
    "0.1B",
    "0.4B",
    "0.8B",
    "1.5B",
    "A1.7B",
    "A2.7B",
    "8x7B",
    "8x22B",
    "16x12B",
    "16x3.8B",
    "10B+128x3.66B",
    "57B.A14B",
    "816B.A42B",
    "78B.A3.5B",
    "17Bx16E (Scout)",
    "17Bx128E (Maverick)",
    "A13B",
    "1B.A400M",
    "3B.A800M",
    "7B.A1B",
    "8B.A1B",
    "7.9B.A1.3B",
    "12B.A2.5B",
    "16B.A1B",
    "21B.A3B",
    "24B.A2B",
    "26B.A4B",
    "30B.A3B",
    "31B.A3.5B",
    "32B.A9B",
    "35B.A3B",
    "48B.A3B",
    "75B.A9B",
    "80B.A3B",
    "A3B",
    "100B.A6B",
    "102B.A12B",
    "106B.A12B",
    "118B.A8B",
    "120B.A12B",
    "122B.A10B",
    "124B.A5.1B",
    "196B.A11B",
    "230B.A10B",
    "428B.A23B",
    "235B.A22B",
    "288B.A19B",
    "300B.A47B",
    "310B.A15B",
    "355B.A32B",
    "397B.A17B",
    "685B.A37B",
    "744B.A40B",
    "2.8T.A50B",
    "320B.A18B",
    "E2B",
    "E4B",
};

const char * tarn_model_type_name(uint32_t type) {
    const uint32_t n = (uint32_t) (sizeof(MODEL_TYPE_NAMES) / sizeof(MODEL_TYPE_NAMES[0]));
    // A number past the end gets the same "?B" as type 0.
    return type < n ? MODEL_TYPE_NAMES[type] : MODEL_TYPE_NAMES[0];
}

// ---- record operations ----

void tarn_hparams::set_swa_pattern(uint32_t n_pattern, bool dense_first) {
    // The loop writes swa_layers up to n_layer_all, so the count has to fit the arrays.
    NABLA_ASSERT(n_layer_all <= TARN_MAX_LAYERS);
    for (uint32_t il = 0; il < n_layer_all; il++) {
        if (il >= n_layer()) {
            // The next-n layers come last in the list and get full attention whatever the pattern
            // says.
            swa_layers[il] = 0;   // next-n layers
        } else if (n_pattern == 0) {
            // Pattern 0 puts a window on all regular layers. It is handled before the branches
            // below, which divide by the pattern.
            swa_layers[il] = 1;
        } else if (dense_first) {
            // With pattern 4, layers 0, 4 and 8 are dense and the three after each have a window.
            swa_layers[il] = il % n_pattern != 0;
        } else {
            // With pattern 4, layers 0, 1 and 2 have a window and layer 3 is dense, then it
            // repeats. Pattern 1 makes all layers dense in both variants.
            swa_layers[il] = il % n_pattern < n_pattern - 1;
        }
    }
}

// Reads n_layer_all by its bare name, so it works inside member functions. The bound is the number
// of layers in the model, not the capacity of the arrays, so unused slots are refused too.
#define TARN_CHECK_LAYER(il)            \
    do {                                \
        if ((il) >= n_layer_all) {      \
            NABLA_ABORT("fatal error"); \
        }                               \
    } while (0)

// The same test, but the message names the accessor, the index and the limit.
#define TARN_CHECK_LAYER_NAMED(fn, il)                                                                      \
    do {                                                                                                    \
        if ((il) >= n_layer_all) {                                                                          \
            NABLA_ABORT("%s: il (%u) out of bounds (n_layer_all: %u)\n", fn, (unsigned) (il), n_layer_all); \
        }                                                                                                   \
    } while (0)

uint32_t tarn_hparams::n_head(uint32_t il) const {
    TARN_CHECK_LAYER(il);
    return n_head_arr[il];
}

uint32_t tarn_hparams::n_head_kv(uint32_t il) const {
    TARN_CHECK_LAYER(il);
    return n_head_kv_arr[il];
}

uint32_t tarn_hparams::n_ff(uint32_t il) const {
    TARN_CHECK_LAYER(il);
    return n_ff_arr[il];
}

uint32_t tarn_hparams::n_ff_exp(uint32_t il) const {
    TARN_CHECK_LAYER(il);
    return n_ff_exp_arr[il];
}

// Next-n layers are accepted as well, since the bound is n_layer_all; the same holds for the other
// accessors that use this check.
uint32_t tarn_hparams::n_expert_used(uint32_t il) const {
    TARN_CHECK_LAYER(il);
    return n_expert_used_arr[il];
}

uint32_t tarn_hparams::n_gqa(uint32_t il) const {
    TARN_CHECK_LAYER(il);
    const uint32_t n_kv = n_head_kv_arr[il];
    // Query heads per key/value head: 32 heads with 8 key/value heads give 4. A layer without
    // key/value heads gives 0 instead of a division by zero.
    return n_kv == 0 ? 0 : n_head_arr[il] / n_kv;
}

uint32_t tarn_hparams::n_embd_head_k(uint32_t il) const {
    TARN_CHECK_LAYER(il);
    // Layers with a sliding window may have their own head size. The load copies the full value
    // into the window value first, so both agree unless the file or the architecture sets them
    // apart.
    return swa_layers[il] != 0 ? n_embd_head_k_swa : n_embd_head_k_full;
}

uint32_t tarn_hparams::n_embd_head_v(uint32_t il) const {
    TARN_CHECK_LAYER(il);
    return swa_layers[il] != 0 ? n_embd_head_v_swa : n_embd_head_v_full;
}

uint32_t tarn_hparams::n_rot(uint32_t il) const {
    TARN_CHECK_LAYER(il);
    return swa_layers[il] != 0 ? n_rot_swa : n_rot_full;
}

// Width of all keys of one position in this layer: a head size of 128 with 8 key/value heads gives
// 1024. Both factors can differ between layers.
uint32_t tarn_hparams::n_embd_k_gqa(uint32_t il) const { return n_embd_head_k(il) * n_head_kv(il); }

uint32_t tarn_hparams::n_embd_v_gqa(uint32_t il) const { return n_embd_head_v(il) * n_head_kv(il); }

uint32_t tarn_hparams::n_embd_k_gqa_max() const {
    // Aborts on a record without layers, which would otherwise report a maximum of 0.
    TARN_CHECK_LAYER(0u);
    uint32_t m = 0;
    for (uint32_t il = 0; il < n_layer_all; il++) {
        m = std::max(m, n_embd_k_gqa(il));
    }
    return m;
}

uint32_t tarn_hparams::n_embd_v_gqa_max() const {
    TARN_CHECK_LAYER(0u);
    uint32_t m = 0;
    for (uint32_t il = 0; il < n_layer_all; il++) {
        m = std::max(m, n_embd_v_gqa(il));
    }
    return m;
}

// Comparing with layer 0 is enough: if all layers equal the first, they equal each other. Next-n
// layers count too.
bool tarn_hparams::is_n_embd_v_gqa_variable() const {
    TARN_CHECK_LAYER(0u);
    const uint32_t first = n_embd_v_gqa(0);
    for (uint32_t il = 1; il < n_layer_all; il++) {
        if (n_embd_v_gqa(il) != first) {
            return true;
        }
    }
    return false;
}

// Unlike the width maxima, this accepts a record without layers and returns 0. The load uses the
// result to check the expert settings.
uint32_t tarn_hparams::n_expert_used_max() const {
    uint32_t m = 0;
    for (uint32_t il = 0; il < n_layer_all && il < TARN_MAX_LAYERS; il++) {
        m = std::max(m, n_expert_used_arr[il]);
    }
    return m;
}

// Both sizes must be set; with just one of them the two accessors below fall back to the ordinary
// head sizes of layer 0.
bool tarn_hparams::is_mla() const { return n_embd_head_k_mla_impl != 0 && n_embd_head_v_mla_impl != 0; }

uint32_t tarn_hparams::n_embd_head_k_mla() const { return is_mla() ? n_embd_head_k_mla_impl : n_embd_head_k(0); }

uint32_t tarn_hparams::n_embd_head_v_mla() const { return is_mla() ? n_embd_head_v_mla_impl : n_embd_head_v(0); }

uint32_t tarn_hparams::n_embd_inp() const {
    // Each deepstack layer adds one more embedding to the input: n_embd 2048 with 3 such layers
    // gives 8192. A fixed width takes priority over this.
    return n_embd_inp_fixed != 0 ? n_embd_inp_fixed : n_embd * (1 + n_deepstack_layers);
}

uint32_t tarn_hparams::n_embd_inp_alt() const {
    // Falls back to the whole result of n_embd_inp, so a fixed input width or deepstack layers
    // carry over to the alternative width.
    return n_embd_inp_alt_fixed != 0 ? n_embd_inp_alt_fixed : n_embd_inp();
}

uint32_t tarn_hparams::n_embd_out() const { return n_embd_out_fixed != 0 ? n_embd_out_fixed : n_embd; }

// Size of the first recurrent state. The tests run in order and the first field that is set
// decides, so moving a branch changes the result for a model that sets more than one of these
// fields.
uint32_t tarn_hparams::n_embd_r() const {
    if (wkv_head_size != 0) {
        return token_shift_count * n_embd;
    }
    if (n_embd_shortconv != 0) {
        // Uses the convolution's own width here; the later branch with the same cache length uses
        // n_embd. A length of 3 keeps 2 steps, so a width of 1024 gives 2048.
        return (n_shortconv_l_cache - 1) * n_embd_shortconv;
    }
    if (n_embd_r_fixed != 0) {
        return n_embd_r_fixed;
    }
    if (n_shortconv_l_cache != 0) {
        return (n_shortconv_l_cache - 1) * n_embd;
    }
    if (n_embd_conv_attn != 0) {
        return (2 * ssm_d_conv - 2) * n_embd_conv_attn;
    }
    if (kda_head_dim != 0) {
        // With ssm_d_conv 4 the factor is 3 * 3 = 9, the same as the fallback for an unset
        // convolution size.
        return kda_head_dim * n_head(0) * (ssm_d_conv != 0 ? 3 * (ssm_d_conv - 1) : 9);
    }
    // Keeps one step less than the convolution size: 4 with ssm_d_inner 1536 and no groups gives 3
    // * 1536 = 4608. An unset size gives 0, where the plain subtraction would wrap.
    return (ssm_d_conv != 0 ? ssm_d_conv - 1 : 0) * (ssm_d_inner + 2 * ssm_n_group * ssm_d_state);
}

// Size of the second recurrent state, also decided by the first field that is set. The order of
// families need not match n_embd_r, which has branches without a counterpart here.
uint32_t tarn_hparams::n_embd_s() const {
    if (wkv_head_size != 0) {
        return wkv_head_size * n_embd;
    }
    if (n_embd_conv_attn != 0) {
        return n_embd_v_gqa(0) >> 1;
    }
    // kda_head_dim goes before n_embd_head_linear when both are set. The result is one d x d
    // matrix per head of layer 0: d 64 with 8 heads gives 32768.
    const uint32_t d = kda_head_dim != 0 ? kda_head_dim : n_embd_head_linear;
    if (d != 0) {
        return d * n_head(0) * d;
    }
    return ssm_d_state * ssm_d_inner;
}

uint32_t tarn_hparams::n_embd_ple_conv() const {
    if (ple_conv_enabled != 0 && ple_conv_kernel != 0) {
        // A kernel of k needs the k - 1 steps before the present one, so a kernel of 1 needs no
        // state. The test for 0 keeps the unsigned subtraction from wrapping.
        return n_hc * ple_ngram_size * (ple_conv_kernel - 1) * n_embd;
    }
    return 0;
}

bool tarn_hparams::is_swa(uint32_t il) const {
    TARN_CHECK_LAYER_NAMED("is_swa", il);
    return swa_layers[il] != 0;
}

bool tarn_hparams::is_swa_any() const {
    // Does not abort on a record without layers, so it can be asked before the layer count is
    // known; the answer is then false.
    for (uint32_t il = 0; il < n_layer_all && il < TARN_MAX_LAYERS; il++) {
        if (swa_layers[il] != 0) {
            return true;
        }
    }
    return false;
}

bool tarn_hparams::is_recr(uint32_t il) const {
    TARN_CHECK_LAYER_NAMED("is_recr", il);
    return recurrent_layer_arr[il] != 0;
}

bool tarn_hparams::is_ple(uint32_t il) const {
    TARN_CHECK_LAYER_NAMED("is_ple", il);
    return ple_layers.test(il);
}

uint32_t tarn_hparams::kv_source(uint32_t il) const {
    TARN_CHECK_LAYER_NAMED("kv_source", il);
    // Names the layer whose index is stored for il. The load starts with each layer naming itself,
    // and the architecture's hook may redirect some.
    return kv_source_arr[il];
}

// True when the layer names itself as its source. If layer 5 points to layer 3, has_kv(5) is
// false.
bool tarn_hparams::has_kv(uint32_t il) const { return kv_source(il) == il; }

bool tarn_hparams::has_rope(uint32_t il) const {
    // A negative no_rope_layer exempts no layer, and the sign is tested before the cast because -1
    // would turn into a large index. This single exemption applies on top of the per-layer flags
    // below.
    if (no_rope_layer >= 0 && (uint32_t) no_rope_layer == il) {
        return false;
    }
    TARN_CHECK_LAYER_NAMED("has_rope", il);
    return rope_layers[il] != 0;
}

bool tarn_hparams::is_indexer_full(uint32_t il) const {
    // The limit is n_layer() here, not n_layer_all, so asking for a next-n layer aborts.
    if (il >= n_layer()) {
        NABLA_ABORT("%s: il (%u) out of bounds (n_layer: %u)\n", "is_indexer_full", il, n_layer());
    }
    return indexer_types[il] != 0;
}

uint32_t tarn_hparams::n_pos_per_embd() const {
    // The two multi-section rope types carry 4 position values per embedding, the others 1. It
    // reads rope_type, which the load sets near its end.
    return rope_type == TARN_ROPE_TYPE_MROPE || rope_type == TARN_ROPE_TYPE_IMROPE ? 4 : 1;
}

// The first two sections must both be positive; the remaining ones are not looked at.
bool tarn_hparams::use_mrope() const { return rope_sections[0] > 0 && rope_sections[1] > 0; }

// ---- attention mask ----

// Whether the window of the given type lets a query at p1 see a key at p0.
static bool tarn_swa_admits(uint32_t swa_type, uint32_t n_swa, tarn_pos p0, tarn_pos p1) {
    // Positive when the key is older than the query. The subtraction is done in 64 bits so distant
    // positions cannot overflow.
    const int64_t d = (int64_t) p1 - (int64_t) p0;
    switch (swa_type) {
        // With a window of 4, a query at 10 sees keys 7 to 10. Later keys have a negative distance
        // and pass as well; dropping them is up to the causal test in fill_mask.
        case TARN_SWA_TYPE_STANDARD: return d < (int64_t) n_swa;
        case TARN_SWA_TYPE_CHUNKED: {
            if (n_swa == 0) {
                return true;   // no chunk size: nothing to divide by, nothing to cut
            }
            // Rounds the query's position down to a multiple of the window: with 4, position 10
            // gives 8, so keys from 8 on are visible and 7 is not.
            const uint32_t chunk_start = n_swa * ((uint32_t) p1 / n_swa);
            return (int64_t) p0 >= (int64_t) chunk_start;
        }
        case TARN_SWA_TYPE_SYMMETRIC: {
            // Half the window on each side, rounded down: windows of 4 and 5 both give 2 and admit
            // keys from 2 before to 2 after the query.
            const int64_t h = (int64_t) (n_swa / 2);
            return -h <= d && d <= h;
        }
        default: return true;
    }
}

// Writes one row per query token and one column per key. Everything starts masked, and a cell is
// opened only if sequence, group, causal and window tests all let the pair through.
void tarn_hparams::fill_mask(nabla_fp16_t * dst, int64_t count, uint32_t n_swa, uint32_t swa_type, bool causal,
                             const int32_t * groups, const tarn_mask_tokens & ubatch, int64_t n_kv, bool debug) const {
    const int64_t n_tokens = ubatch.n_tokens;
    // Rows are n_kv wide, which may be more than the number of tokens, and all of them must fit in
    // count.
    NABLA_ASSERT(n_tokens <= n_kv && n_tokens * n_kv <= count);
    // Fills the whole buffer, so columns from n_tokens up to n_kv and cells past the last row stay
    // masked.
    std::fill(dst, dst + count, nabla_fp32_to_fp16(-INFINITY));
    for (int64_t i1 = 0; i1 < n_tokens; i1++) {
        const tarn_seq_id s1 = ubatch.seq_id[i1];
        const tarn_pos p1 = ubatch.pos[i1];
        const int32_t g1 = groups != nullptr ? groups[i1] : 0;
        for (int64_t i0 = 0; i0 < n_tokens; i0++) {
            const tarn_seq_id s0 = ubatch.seq_id[i0];
            const tarn_pos p0 = ubatch.pos[i0];
            const int32_t g0 = groups != nullptr ? groups[i0] : 0;
            if (s0 != s1) {
                continue;
            }
            // Group 0 fits with every group, so tokens are kept apart when both have a group and
            // the groups differ. Without a groups array all tokens count as 0 and this test has no
            // effect.
            if (g0 != 0 && g1 != 0 && g0 != g1) {
                continue;
            }
            if (causal && p0 > p1) {
                continue;
            }
            if (!tarn_swa_admits(swa_type, n_swa, p0, p1)) {
                continue;
            }
            // With ALiBi a visible cell holds the negative distance: a key at 3 and a query at 7
            // give -4. Otherwise it holds 0, which leaves the attention score unchanged.
            const float value = use_alibi ? -std::fabs((float) p0 - (float) p1) : 0.0f;
            // The row is the query: with n_kv 8, query 2 and key 1 land in cell 17.
            dst[i1 * n_kv + i0] = nabla_fp32_to_fp16(value);
        }
    }
    if (debug) {
        tarn_print_mask(dst, n_tokens, n_kv, n_swa, swa_type);
    }
}

void tarn_print_mask(const nabla_fp16_t * data, int64_t n_tokens, int64_t n_kv, uint32_t n_swa, uint32_t swa_type) {
    const char * type_name = "unknown";
    switch (swa_type) {
        case TARN_SWA_TYPE_NONE: type_name = "TARN_SWA_TYPE_NONE"; break;
        case TARN_SWA_TYPE_STANDARD: type_name = "TARN_SWA_TYPE_STANDARD"; break;
        case TARN_SWA_TYPE_CHUNKED: type_name = "TARN_SWA_TYPE_CHUNKED"; break;
        case TARN_SWA_TYPE_SYMMETRIC: type_name = "TARN_SWA_TYPE_SYMMETRIC"; break;
        default: break;
    }
    TARN_LOG_DEBUG("%s: === Attention mask ===\n", "print_mask");
    TARN_LOG_DEBUG("%s: n_swa : %d, n_kv: %d, swa_type: %s\n", "print_mask", (int) n_swa, (int) n_kv, type_name);
    TARN_LOG_DEBUG("%s: '0' = can attend, '\xE2\x88\x9E' = masked\n", "print_mask");
    TARN_LOG_DEBUG("%s: Rows = query tokens, Columns = key/value tokens\n\n", "print_mask");

    // The print is cut to the first 20 rows and columns, so a large mask stays readable.
    const int64_t cols = std::min<int64_t>(n_kv, 20);
    const int64_t rows = std::min<int64_t>(n_tokens, 20);
    std::string header = "    ";
    for (int64_t j = 0; j < cols; j++) {
        header += tarn_format("%2d", (int) j);
    }
    TARN_LOG_DEBUG("%s\n", header.c_str());
    for (int64_t i = 0; i < rows; i++) {
        std::string line = tarn_format(" %2d ", (int) i);
        for (int64_t j = 0; j < cols; j++) {
            const float v = nabla_fp16_to_fp32(data[i * n_kv + j]);
            // Tests for negative infinity alone, so an ALiBi distance such as -4 also prints as 0.
            // Both symbols take two places and line up with the header's numbers.
            line += std::isinf(v) && v < 0 ? " \xE2\x88\x9E" : " 0";
        }
        TARN_LOG_DEBUG("%s\n", line.c_str());
    }
}

// ---- rope type per architecture ----

int32_t tarn_arch_rope_type(tarn_arch arch, const tarn_hparams & hparams) {
    // There is no default label, so a compiler that checks switches over enums can report a newly
    // added architecture without a case. Some cases read hparams, so the record must hold the
    // architecture's own values before this is called.
    switch (arch) {
        case LLM_ARCH_CLIP:
        case LLM_ARCH_GPT2:
        case LLM_ARCH_GPTJ:
        case LLM_ARCH_MPT:
        case LLM_ARCH_STARCODER:
        case LLM_ARCH_REFACT:
        case LLM_ARCH_JINA_BERT_V2:
        case LLM_ARCH_BLOOM:
        case LLM_ARCH_MAMBA:
        case LLM_ARCH_MAMBA2:
        case LLM_ARCH_JAMBA:
        case LLM_ARCH_T5:
        case LLM_ARCH_T5ENCODER:
        case LLM_ARCH_JAIS:
        case LLM_ARCH_NEMOTRON_H:
        case LLM_ARCH_NEMOTRON_H_MOE:
        case LLM_ARCH_METIS16:
        case LLM_ARCH_RWKV6:
        case LLM_ARCH_RWKV6QWEN2:
        case LLM_ARCH_RWKV7:
        case LLM_ARCH_ARWKV7:
        case LLM_ARCH_WAVTOKENIZER_DEC:
        case LLM_ARCH_KIMI_LINEAR:
        case LLM_ARCH_KIMI_K3:
        case LLM_ARCH_KIMI_K31:
        case LLM_ARCH_GLM5_NEXT:
        case LLM_ARCH_INKLING:
        case LLM_ARCH_KOKORO:
        case LLM_ARCH_INKLING2:
        case LLM_ARCH_INKLING2_LOOP: return TARN_ROPE_TYPE_NONE;
        case LLM_ARCH_TARN:
        case LLM_ARCH_TARN4:
        case LLM_ARCH_DECI:
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_NEO_BERT:
        case LLM_ARCH_INTERNLM2:
        case LLM_ARCH_MINICPM:
        case LLM_ARCH_XVERSE:
        case LLM_ARCH_COMMAND_R:
        case LLM_ARCH_COHERE2:
        case LLM_ARCH_COHERE2MOE:
        case LLM_ARCH_OLMO:
        case LLM_ARCH_MUSE_GLIMMER:
        case LLM_ARCH_MUSE_SPARK:
        case LLM_ARCH_ARCTIC:
        case LLM_ARCH_DEEPSEEK:
        case LLM_ARCH_DEEPSEEK2:
        case LLM_ARCH_DEEPSEEK2_OCR:
        case LLM_ARCH_DEEPSEEK32:
        case LLM_ARCH_DEEPSEEK4:
        case LLM_ARCH_DEEPSEEK41:
        case LLM_ARCH_XING4_0:
        case LLM_ARCH_CHATGLM:
        case LLM_ARCH_GLM_DSA:
        case LLM_ARCH_GRANITE:
        case LLM_ARCH_GRANITEMOE:
        case LLM_ARCH_GRANITEHYBRID:
        case LLM_ARCH_GRANITESWITCH:
        case LLM_ARCH_GRANITE_SWA:
        case LLM_ARCH_CHAMELEON:
        case LLM_ARCH_PLM:
        case LLM_ARCH_BAILINGMOE:
        case LLM_ARCH_DOTS3NOTE:
        case LLM_ARCH_ARCEE:
        case LLM_ARCH_ERNIE4_5:
        case LLM_ARCH_ERNIE4_5_MOE:
        case LLM_ARCH_HY_V4:
        case LLM_ARCH_SMOLLM3:
        case LLM_ARCH_LLADA:
        case LLM_ARCH_MISTRAL3:
        case LLM_ARCH_MISTRAL4:
        case LLM_ARCH_MISTRAL_LARGE4:
        case LLM_ARCH_TARN_EMBED:
        case LLM_ARCH_MAINCODER:
        case LLM_ARCH_EAGLE3:
        case LLM_ARCH_NANBEIGE:
        case LLM_ARCH_POCKETTTS:
        case LLM_ARCH_MOSHI:
        case LLM_ARCH_ZONOS3:
        case LLM_ARCH_TINY_VOCA:
        case LLM_ARCH_LIMITE: return TARN_ROPE_TYPE_NORM;
        case LLM_ARCH_FALCON:
        case LLM_ARCH_GROK:
        case LLM_ARCH_GPTNEOX:
        case LLM_ARCH_BERT:
        case LLM_ARCH_MODERN_BERT:
        case LLM_ARCH_NOMIC_BERT:
        case LLM_ARCH_NOMIC_BERT_MOE:
        case LLM_ARCH_JINA_BERT_V3:
        case LLM_ARCH_EUROBERT:
        case LLM_ARCH_STABLELM:
        case LLM_ARCH_QWEN:
        case LLM_ARCH_QWEN2:
        case LLM_ARCH_QWEN2MOE:
        case LLM_ARCH_QWEN3:
        case LLM_ARCH_QWEN3MOE:
        case LLM_ARCH_FLINT:
        case LLM_ARCH_QWEN3NEXT:
        case LLM_ARCH_VLLM_DECISION2:
        case LLM_ARCH_CLOVER_MOE:
        case LLM_ARCH_PHI2:
        case LLM_ARCH_PHI3:
        case LLM_ARCH_PHIMOE:
        case LLM_ARCH_PLAMO:
        case LLM_ARCH_PLAMO2:
        case LLM_ARCH_PLAMO3:
        case LLM_ARCH_CODESHELL:
        case LLM_ARCH_ORION:
        case LLM_ARCH_MINICPM3:
        case LLM_ARCH_GEMMA:
        case LLM_ARCH_GEMMA2:
        case LLM_ARCH_GEMMA3:
        case LLM_ARCH_GEMMA3N:
        case LLM_ARCH_GEMMA4:
        case LLM_ARCH_GEMMA4_ASSISTANT:
        case LLM_ARCH_DIFFUSION_GEMMA:
        case LLM_ARCH_GEMMA_EMBEDDING:
        case LLM_ARCH_GEMMA_EMBEDDING2:
        case LLM_ARCH_STARCODER2:
        case LLM_ARCH_MAPLE:
        case LLM_ARCH_FALCON_H1:
        case LLM_ARCH_DBRX:
        case LLM_ARCH_OLMO2:
        case LLM_ARCH_OLMOE:
        case LLM_ARCH_OPENELM:
        case LLM_ARCH_BITNET:
        case LLM_ARCH_JAIS2:
        case LLM_ARCH_NEMOTRON:
        case LLM_ARCH_EXAONE:
        case LLM_ARCH_EXAONE4:
        case LLM_ARCH_EXAONE_MOE:
        case LLM_ARCH_BAILINGMOE2:
        case LLM_ARCH_DOTS1:
        case LLM_ARCH_AFMOE:
        case LLM_ARCH_LAGUNA:
        case LLM_ARCH_HUNYUAN_MOE:
        case LLM_ARCH_HUNYUAN_DENSE:
        case LLM_ARCH_HY_V3:
        case LLM_ARCH_GPT_OSS:
        case LLM_ARCH_LFM2:
        case LLM_ARCH_LFM2MOE:
        case LLM_ARCH_LFM3:
        case LLM_ARCH_ZAYA1:
        case LLM_ARCH_DREAM:
        case LLM_ARCH_SMALLTHINKER:
        case LLM_ARCH_LLADA_MOE:
        case LLM_ARCH_SEED_OSS:
        case LLM_ARCH_GROVEMOE:
        case LLM_ARCH_APERTUS:
        case LLM_ARCH_MINIMAX_M2:
        case LLM_ARCH_COGVLM:
        case LLM_ARCH_RND1:
        case LLM_ARCH_PANGU_EMBEDDED:
        case LLM_ARCH_MIMO2:
        case LLM_ARCH_STEP35:
        case LLM_ARCH_SPARK2_5:
        case LLM_ARCH_MAION_CODER:
        case LLM_ARCH_TALKIE:
        case LLM_ARCH_MELLUM:
        case LLM_ARCH_MINIMAX_M3:
        case LLM_ARCH_MINIMAX_01:
        case LLM_ARCH_HRM_TEXT:
        case LLM_ARCH_K2_HORIZON:
        case LLM_ARCH_BEAM:
        case LLM_ARCH_KOLIBRI1:
        case LLM_ARCH_RICURSIVE:
        case LLM_ARCH_DOMYNEDGE: return TARN_ROPE_TYPE_NEOX;
        case LLM_ARCH_QWEN2VL:
        case LLM_ARCH_SENSENOVA_U1:
        case LLM_ARCH_PADDLEOCR: return TARN_ROPE_TYPE_MROPE;
        case LLM_ARCH_QWEN3VL:
        case LLM_ARCH_QWEN3VLMOE:
        case LLM_ARCH_QWEN35:
        case LLM_ARCH_QWEN35MOE:
        case LLM_ARCH_CLEF:
        case LLM_ARCH_QWEN4EXP:
        case LLM_ARCH_QWEN3TTS: return TARN_ROPE_TYPE_IMROPE;
        case LLM_ARCH_GLM4:
        // The sections decide within one architecture: 16 and 24 in the first two places select
        // M-RoPE, while the zeros set by the load select the plain type.
        case LLM_ARCH_BAILINGMOE3: return hparams.use_mrope() ? TARN_ROPE_TYPE_MROPE : TARN_ROPE_TYPE_NORM;
        case LLM_ARCH_GLM4MOE:
        case LLM_ARCH_HUNYUAN_VL: return hparams.use_mrope() ? TARN_ROPE_TYPE_MROPE : TARN_ROPE_TYPE_NEOX;
        case LLM_ARCH_HY_V4_FLASH: return hparams.use_mrope() ? TARN_ROPE_TYPE_IMROPE : TARN_ROPE_TYPE_NORM;
        case LLM_ARCH_DFLASH: {
            // A single nonzero section in any place is enough here, which is looser than use_mrope
            // with its test of the first two.
            for (int32_t s : hparams.rope_sections) {
                if (s != 0) {
                    return TARN_ROPE_TYPE_MROPE;
                }
            }
            return hparams.n_hc > 0 || hparams.n_lora_kv > 0 ? TARN_ROPE_TYPE_NORM : TARN_ROPE_TYPE_NEOX;
        }
        case LLM_ARCH_UNKNOWN: NABLA_ABORT("unknown architecture");
    }
    // Reached for a number that matches none of the cases.
    return TARN_ROPE_TYPE_NONE;
}

// ---- reading the record ----

// A violated invariant stops the load; its condition is the message.
#define TARN_HPARAMS_CHECK(cond)             \
    do {                                     \
        if (!(cond)) {                       \
            throw std::runtime_error(#cond); \
        }                                    \
    } while (0)

void tarn_load_hparams(const tarn_hparams_target & model, tarn_model_loader & ml) {
    // The target is const, but the record and text fields reached through it are written here.
    tarn_hparams & hparams = model.hparams;
    const tarn_arch arch = model.arch;
    const struct nabf_context * meta = ml.meta;

    // 1. every non-array value as text; the string arrays of the speech dictionary
    static const char * const ARR_PREFIXES[] = {"tokenizer.tts_dict"};
    for (int64_t i = 0; i < nabf_get_n_kv(meta); i++) {
        const std::string name = nabf_get_key(meta, i);
        if (nabf_get_kv_type(meta, i) == NABF_TYPE_ARRAY) {
            for (const char * prefix : ARR_PREFIXES) {
                // Matches by the start of the name, so each string array whose key begins with the
                // prefix is kept under its own full name.
                if (name.compare(0, strlen(prefix), prefix) == 0 && nabf_get_arr_type(meta, i) == NABF_TYPE_STRING) {
                    std::vector<std::string> & values = model.nabf_kv_arr[name];
                    const size_t n = nabf_get_arr_n(meta, i);
                    for (size_t j = 0; j < n; j++) {
                        values.emplace_back(nabf_get_arr_str(meta, i, j));
                    }
                }
            }
            // Arrays do not enter the text map, whether or not they were stored above.
            continue;
        }
        // emplace does not overwrite, so the first value stays if a name comes up again.
        model.nabf_kv.emplace(name, tarn_metadata_value_str(meta, i));
    }

    // 2. folded weights: checked by the model before it reads its record (validate_hadamard)

    // 3.-4.
    ml.get_key(LLM_KV_GENERAL_NAME, model.name, false);
    // Leaves before the first required key, so a vocabulary-only load does not fail for lack of a
    // context length. Description, rope type and the layer arrays are not set on this path.
    if (hparams.vocab_only || arch == LLM_ARCH_CLIP) {
        return;
    }

    // 5.-6.
    ml.get_key(LLM_KV_CONTEXT_LENGTH, hparams.n_ctx_train);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH, hparams.n_embd);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH_OUT, hparams.n_embd_out_fixed, false);
    ml.get_key(LLM_KV_ATTENTION_CAUSAL, hparams.causal_attn, false);
    ml.get_key_enum(LLM_KV_POOLING_TYPE, hparams.pooling_type, false);
    ml.get_key_enum(LLM_KV_CLASSIFIER_POOLING_TYPE, hparams.cls_pooling_type, false);
    ml.get_key(LLM_KV_CLASSIFIER_FREE_GUIDANCE, hparams.classifier_free_guidance, false);

    std::string cls_act;
    // A missing key keeps the present activation type; a key with an unknown name is an error, not
    // a fallback.
    if (ml.get_key(LLM_KV_CLASSIFIER_ACTIVATION, cls_act, false)) {
        const auto it = cls_act_types_from_string.find(cls_act);
        if (it == cls_act_types_from_string.end()) {
            throw std::runtime_error(
                "it != LLM_CLS_ACT_TYPES_FROM_STRING.end() && \"unsupported classifier activation\"");
        }
        hparams.cls_act_type = it->second;
    }

    // 7.-8. layers and experts
    ml.get_key(LLM_KV_BLOCK_COUNT, hparams.n_layer_all);
    // This has to come before the per-layer reads below, which take n_layer_all as their length.
    // At least one layer is needed because later steps ask for layer 0.
    TARN_HPARAMS_CHECK(hparams.n_layer_all > 0 && hparams.n_layer_all <= TARN_MAX_LAYERS);
    ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hparams.n_layer_nextn, false);
    // The next-n layers are part of n_layer_all, so they cannot outnumber it.
    TARN_HPARAMS_CHECK(hparams.n_layer_nextn <= hparams.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_COUNT, hparams.n_expert, false);

    // Cleared first so that a file without the key ends with 0 for all layers, as the check for a
    // model without experts requires.
    std::fill(hparams.n_expert_used_arr.begin(), hparams.n_expert_used_arr.end(), 0);
    ml.get_key_or_arr(LLM_KV_EXPERT_USED_COUNT, hparams.n_expert_used_arr, hparams.n_layer_all, false);
    ml.get_key(LLM_KV_EXPERT_GROUP_COUNT, hparams.n_expert_groups, false);
    ml.get_key(LLM_KV_EXPERT_GROUP_USED_COUNT, hparams.n_group_used, false);

    // 9. a single expert is a dense model
    if ((arch == LLM_ARCH_HUNYUAN_DENSE || arch == LLM_ARCH_HUNYUAN_VL) && hparams.n_expert <= 1) {
        // Clearing both values before the expert checks lets a file with one expert, one of them
        // used, load as a model without experts; clearing just the count would fail the check
        // below.
        hparams.n_expert = 0;
        std::fill(hparams.n_expert_used_arr.begin(), hparams.n_expert_used_arr.end(), 0);
    }

    // 10. the vocoder's widths
    if (arch == LLM_ARCH_WAVTOKENIZER_DEC) {
        // Replaces the width read earlier: the features length becomes n_embd, and the embedding
        // length becomes the output width. With 512 and 1282, n_embd is 512 and n_embd_out()
        // returns 1282.
        ml.get_key(LLM_KV_FEATURES_LENGTH, hparams.n_embd);
        ml.get_key(LLM_KV_EMBEDDING_LENGTH, hparams.n_embd_out_fixed);
        ml.get_key(LLM_KV_POSNET_EMBEDDING_LENGTH, hparams.posnet.n_embd);
        ml.get_key(LLM_KV_POSNET_BLOCK_COUNT, hparams.posnet.n_layer);
        ml.get_key(LLM_KV_CONVNEXT_EMBEDDING_LENGTH, hparams.convnext.n_embd);
        ml.get_key(LLM_KV_CONVNEXT_BLOCK_COUNT, hparams.convnext.n_layer);
        TARN_HPARAMS_CHECK(hparams.posnet.n_layer <= hparams.n_layer_all);
        TARN_HPARAMS_CHECK(hparams.convnext.n_layer <= hparams.n_layer_all);
    }

    // 11.
    {
        const uint32_t n_expert_used_max = hparams.n_expert_used_max();
        TARN_HPARAMS_CHECK(hparams.n_expert <= TARN_MAX_EXPERTS);
        // Compares the largest per-layer value, so this one test covers all layers.
        TARN_HPARAMS_CHECK(n_expert_used_max <= hparams.n_expert);
        if (hparams.n_expert > 0) {
            TARN_HPARAMS_CHECK(n_expert_used_max > 0);
            TARN_HPARAMS_CHECK(hparams.n_expert_groups < hparams.n_expert);
            // Zero or one group means no grouping and needs no further test. For 64 experts, 8
            // groups divide evenly, and 1 to 7 of them may be in use.
            if (hparams.n_expert_groups > 1) {
                TARN_HPARAMS_CHECK(hparams.n_expert % hparams.n_expert_groups == 0);
                TARN_HPARAMS_CHECK(hparams.n_group_used > 0);
                TARN_HPARAMS_CHECK(hparams.n_group_used < hparams.n_expert_groups);
            }
        } else {
            // Without experts, a leftover usage or group count is a contradiction and stops the
            // load.
            TARN_HPARAMS_CHECK(n_expert_used_max == 0);
            TARN_HPARAMS_CHECK(hparams.n_expert_groups == 0);
        }
    }

    // 12. per-layer defaults
    hparams.n_head_arr.fill(0);
    // These defaults go in before the file's values and the architecture's hook, and they cover
    // the full arrays, so slots beyond the model's layers hold defined values as well.
    hparams.n_head_kv_arr.fill(0);
    hparams.n_ff_arr.fill(0);
    hparams.n_ff_exp_arr.fill(0);
    hparams.rope_sections.fill(0);
    // Rotary positions are on for all layers unless the architecture turns some off.
    hparams.rope_layers.fill(1);
    hparams.swa_layers.fill(0);
    hparams.recurrent_layer_arr.fill(tarn_arch_is_recurrent(arch) ? 1 : 0);
    hparams.indexer_types.fill(0);
    // Each layer starts as its own source, which makes has_kv true until sharing is set up.
    hparams.kv_source_arr = tarn_hparams::identity_layers();
    hparams.xielu_alpha_n.fill(0.0f);
    hparams.xielu_alpha_p.fill(0.0f);
    hparams.xielu_beta.fill(0.0f);
    hparams.xielu_eps.fill(0.0f);
    hparams.swiglu_clamp_exp.fill(0.0f);
    hparams.swiglu_clamp_shexp.fill(0.0f);
    hparams.swiglu_clamp.fill(0.0f);

    // 13. heads and feed-forward widths
    ml.get_key_or_arr(LLM_KV_FEED_FORWARD_LENGTH, hparams.n_ff_arr, hparams.n_layer_all, false);
    ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT, hparams.n_head_arr, hparams.n_layer_all, false);
    hparams.deepstack_mapping_arr.fill(-1);
    // Must follow the read of the head counts: a file without key/value counts then gets one
    // key/value head per query head, and n_gqa gives 1.
    hparams.n_head_kv_arr = hparams.n_head_arr;
    ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT_KV, hparams.n_head_kv_arr, hparams.n_layer_all, false);

    // 14.-20. rotary settings
    hparams.rope_finetuned = false;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, hparams.rope_finetuned, false);

    // Without an original length the training context is taken, so the two agree.
    hparams.n_ctx_orig_yarn = hparams.n_ctx_train;
    ml.get_key(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, hparams.n_ctx_orig_yarn, false);

    hparams.freq_base_train = 10000.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE, hparams.freq_base_train, false);

    // A missing type means linear. With no factor given either, the scale below becomes 1 and
    // nothing is stretched.
    std::string scaling_type = "linear";
    ml.get_key(LLM_KV_ROPE_SCALING_TYPE, scaling_type, false);
    hparams.rope_scaling_type_train = tarn_rope_scaling_type_from_string(scaling_type);
    // Catches a type name in the file that the table does not know.
    TARN_HPARAMS_CHECK(hparams.rope_scaling_type_train != TARN_ROPE_SCALING_TYPE_UNSPECIFIED);

    std::string section_order = "tyxz";
    ml.get_key(LLM_KV_ROPE_SECTION_ORDER, section_order, false);
    if (!tarn_rope_section_order_from_string(section_order, hparams.rope_section_order)) {
        throw std::runtime_error("unknown rope section order: " + section_order);
    }

    float scaling_factor = 0.0f;
    // The second key is read when the first is missing; if both are present, the first one counts.
    if (!ml.get_key(LLM_KV_ROPE_SCALING_FACTOR, scaling_factor, false)) {
        ml.get_key(LLM_KV_ROPE_SCALE_LINEAR, scaling_factor, false);
    }
    // The file stores how far the context is stretched, the record its inverse: a factor of 4
    // gives 0.25. A missing or zero factor gives 1 and avoids dividing by zero.
    hparams.freq_scale_train = scaling_factor == 0.0f ? 1.0f : 1.0f / scaling_factor;

    ml.get_key(LLM_KV_ROPE_SCALING_ATTN_FACTOR, hparams.rope_attn_factor, false);
    ml.get_key(LLM_KV_ROPE_SCALING_ALPHA, hparams.rope_scaling_alpha, false);

    // 21.-22. head sizes
    if (hparams.n_head(0) != 0) {
        // The even split is a default that an explicit key length replaces: n_embd 4096 with 32
        // heads gives 128. It is based on layer 0, even if other layers have a different head
        // count.
        hparams.n_embd_head_k_full = hparams.n_embd / hparams.n_head(0);
        ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hparams.n_embd_head_k_full, false);
        hparams.n_embd_head_v_full = hparams.n_embd / hparams.n_head(0);
        ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hparams.n_embd_head_v_full, false);
        // Taken after the key length is final, so the rotary size follows an explicit head size
        // unless it has a key of its own.
        hparams.n_rot_full = hparams.n_embd_head_k_full;
        ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT, hparams.n_rot_full, false);
        if (arch == LLM_ARCH_TARN || arch == LLM_ARCH_DECI || arch == LLM_ARCH_FALCON || arch == LLM_ARCH_TARN_EMBED) {
            // These architectures must rotate the whole head, so a differing rotary size stops the
            // load.
            if (hparams.n_rot_full != hparams.n_embd_head_k_full) {
                throw std::runtime_error(
                    tarn_format("invalid n_rot: %u, expected %u", hparams.n_rot_full, hparams.n_embd_head_k_full));
            }
        }
    } else {
        // Layer 0 without heads would mean a division by zero, so the sizes become 0. The window
        // sizes below copy that but still accept values from the file.
        hparams.n_embd_head_k_full = 0;
        hparams.n_embd_head_v_full = 0;
        hparams.n_rot_full = 0;
    }
    // Copied once the full sizes are final, so a file without separate window sizes uses the same
    // heads in both kinds of layer.
    hparams.n_embd_head_k_swa = hparams.n_embd_head_k_full;
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hparams.n_embd_head_k_swa, false);
    hparams.n_embd_head_v_swa = hparams.n_embd_head_v_full;
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hparams.n_embd_head_v_swa, false);
    hparams.n_rot_swa = hparams.n_rot_full;
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hparams.n_rot_swa, false);

    // 23. labels, then the architecture's own values
    ml.get_arr(LLM_KV_CLASSIFIER_OUTPUT_LABELS, model.cls_labels, false);
    // An empty label list keeps the class count as it was instead of setting it to 0.
    if (!model.cls_labels.empty()) {
        hparams.n_cls_out = (uint32_t) model.cls_labels.size();
    }
    ml.get_arr(LLM_KV_DECISION_LABELS, model.decision_labels, false);
    // The hook runs after all general values, so it can replace them, and before the derived ones,
    // so these are computed from what it leaves.
    if (model.load_arch_hparams) {
        model.load_arch_hparams(ml);
    }

    // 24.-27. derived values
    model.n_bytes = ml.n_bytes;
    // Built after the hook, so a model type set there shows up in the text.
    model.desc =
        tarn_format("%s %s %s", tarn_arch_name(arch), tarn_model_type_name(model.type), ml.ftype_name().c_str());
    model.ftype = (int32_t) ml.ftype;

    hparams.use_alibi = hparams.f_max_alibi_bias > 0.0f;
    // Has to follow the hook, since several architectures choose the type from the sections, and
    // come before the check below, which reads it through n_pos_per_embd.
    hparams.rope_type = tarn_arch_rope_type(arch, hparams);

    // A section order other than the default has meaning only with 4 position values per
    // embedding, so any other rope type is refused.
    if (hparams.rope_section_order != 0 && hparams.n_pos_per_embd() != 4) {
        throw std::runtime_error(std::string("rope section order ") +
                                 rope_section_order_names.at(hparams.rope_section_order) + " requires M-RoPE");
    }
}

void tarn_load_stats(const tarn_model_loader & ml, uint64_t & n_elements, uint64_t & n_bytes) {
    n_elements = (uint64_t) ml.n_elements;
    n_bytes = ml.n_bytes;
}

void tarn_load_swa_layers(tarn_hparams & hparams, tarn_model_loader & ml, uint32_t default_pattern, bool dense_first) {
    const std::string key = ml.kv(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN);
    const int64_t kid = nabf_find_key(ml.meta, key.c_str());
    // The same key may hold one flag per layer or a single pattern number, so the stored type
    // decides. An array is taken as it is, and both default_pattern and dense_first are ignored.
    if (kid >= 0 && nabf_get_kv_type(ml.meta, kid) == NABF_TYPE_ARRAY) {
        ml.get_arr(key, hparams.swa_layers);
        return;
    }
    uint32_t pattern = default_pattern;
    ml.get_key(key, pattern, false);
    // Needs the layer counts to be loaded already, since the pattern is written for the layers
    // known at this moment. The pattern comes from the file, or from default_pattern when the key
    // is missing.
    hparams.set_swa_pattern(pattern, dense_first);
}
