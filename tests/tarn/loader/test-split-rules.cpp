// How weights and caches are laid out across the devices of the meta device: the name rules, the
// references that set the cut's granularity, the rotation of consecutive layers, the weighted cut,
// partial sums, and the refusal of models whose shapes do not add up.
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"

#include "nabla-backend-meta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const int32_t MIRRORED = NABLA_BACKEND_SPLIT_AXIS_MIRRORED;
const int32_t PARTIAL = NABLA_BACKEND_SPLIT_AXIS_PARTIAL;

// A model with named tensors (no data) and the hyper-parameters the rules read.
class split_model {
public:
    split_model(const char * arch, uint32_t n_layer, uint64_t n_devices) :
        m(std::make_unique<stand_in_arch_model>(tarn_model_default_params())) {
        m->arch = tarn_arch_from_string(arch);
        EXPECT_NE(m->arch, LLM_ARCH_UNKNOWN) << arch;
        tarn_hparams & hp = m->hparams;
        hp.n_layer_all = n_layer;
        hp.n_embd = 512;
        for (uint32_t il = 0; il < n_layer; il++) {
            hp.n_head_arr[il] = 8;
            hp.n_head_kv_arr[il] = 2;
            hp.n_ff_arr[il] = 4096;
            hp.n_ff_exp_arr[il] = 768;
        }
        hp.n_embd_head_k_full = hp.n_embd_head_v_full = 64;
        hp.n_embd_head_k_swa = hp.n_embd_head_v_swa = 64;
        struct nabla_init_params ip = {512 * nabla_tensor_overhead(), nullptr, true};
        ctx = nabla_init(ip);
        set_devices(n_devices);
    }
    ~split_model() { nabla_free(ctx); }

    void set_devices(uint64_t n) {
        m->split_ud.n_devices = n;
        m->split_ud.model = m.get();
    }
    void set_fractions(std::vector<float> f) {
        f.resize(tarn_max_devices(), 0.0f);
        m->pimpl->tensor_split = f;
    }

    struct nabla_tensor * add(const std::string & name, nabla_type type, std::vector<int64_t> ne) {
        ne.resize(4, 1);
        struct nabla_tensor * t = nabla_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
        nabla_set_name(t, name.c_str());
        m->tensors_by_name.emplace_back(name, t);
        return t;
    }
    // A tensor the rules are asked about without being a model weight (caches).
    struct nabla_tensor * loose(const std::string & name, nabla_type type, std::vector<int64_t> ne) {
        ne.resize(4, 1);
        struct nabla_tensor * t = nabla_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
        nabla_set_name(t, name.c_str());
        return t;
    }

    nabla_backend_meta_split_state state(const struct nabla_tensor * t) {
        return tarn_meta_get_split_state(t, &m->split_ud);
    }
    nabla_backend_meta_split_state state(const std::string & name) {
        const struct nabla_tensor * t = tarn_model_get_tensor(m.get(), name.c_str());
        EXPECT_NE(t, nullptr) << name;
        return state(t);
    }

    std::unique_ptr<stand_in_arch_model> m;
    struct nabla_context * ctx = nullptr;
};

// The counts of one segment, device by device.
std::vector<int64_t> counts(const nabla_backend_meta_split_state & s, uint64_t n_devices, uint32_t seg = 0) {
    return std::vector<int64_t>(s.ne + seg * n_devices, s.ne + (seg + 1) * n_devices);
}

std::string error_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}

using counts_t = std::vector<int64_t>;

TEST(SplitRules, WeightedCutOfOneSegment) {
    split_model sm("tarn", 2, 2);
    sm.add("blk.0.ffn_down.weight", NABLA_TYPE_Q4_K, {4096, 512});
    sm.add("blk.1.ffn_down.weight", NABLA_TYPE_Q4_K, {4096, 512});

    // Equal shares: the 4096 rows of granularity 256 are cut at 2048.
    auto s = sm.state("blk.0.ffn_down.weight");
    EXPECT_EQ(s.axis, 0);
    EXPECT_EQ(s.n_segments, 1u);
    EXPECT_EQ(s.nr[0], 1u);
    EXPECT_EQ(counts(s, 2), (counts_t{2048, 2048}));

    // Fractions 3 and 1 cut at 3072; the next layer of the kind starts on the other device, which
    // keeps its fraction.
    sm.set_fractions({3.0f, 1.0f});
    EXPECT_EQ(counts(sm.state("blk.0.ffn_down.weight"), 2), (counts_t{3072, 1024}));
    EXPECT_EQ(counts(sm.state("blk.1.ffn_down.weight"), 2), (counts_t{3072, 1024}));
    // A fraction that is no multiple of the granularity is rounded down to one.
    sm.set_fractions({1.0f, 2.0f});
    EXPECT_EQ(counts(sm.state("blk.0.ffn_down.weight"), 2), (counts_t{1280, 2816}));

    // One device takes all.
    sm.set_devices(1);
    s = sm.state("blk.0.ffn_down.weight");
    EXPECT_EQ(counts(s, 1), (counts_t{4096}));
}

TEST(SplitRules, ReferencesAndTheirFallbacks) {
    split_model sm("tarn", 2, 2);
    // Layer 0 has only expert weights: the up projection takes the experts' down projection (256-row
    // blocks) as its reference, not itself (f32, which would cut at 384).
    sm.add("blk.0.ffn_up_exps.weight", NABLA_TYPE_F32, {512, 768, 4});
    sm.add("blk.0.ffn_down_exps.weight", NABLA_TYPE_Q4_K, {768, 512, 4});
    auto s = sm.state("blk.0.ffn_up_exps.weight");
    EXPECT_EQ(s.axis, 1);
    EXPECT_EQ(counts(s, 2), (counts_t{256, 512}));
    // The down projection of the same layer, along its rows.
    s = sm.state("blk.0.ffn_down_exps.weight");
    EXPECT_EQ(s.axis, 0);
    EXPECT_EQ(counts(s, 2), (counts_t{256, 512}));
    // Its bias is a partial sum: each device holds what its share of the down projection adds up to.
    sm.add("blk.0.ffn_down_exps.bias", NABLA_TYPE_F32, {512, 4});
    s = sm.state("blk.0.ffn_down_exps.bias");
    EXPECT_EQ(s.axis, PARTIAL);
    EXPECT_EQ(s.n_segments, 1u);
    EXPECT_EQ(counts(s, 2), (counts_t{256, 512}));

    // A layer with neither down projection cannot be split.
    sm.add("blk.1.ffn_up.weight", NABLA_TYPE_F32, {512, 768});
    EXPECT_EQ(error_of([&] { sm.state("blk.1.ffn_up.weight"); }), "tensor_axis_0 != nullptr");
    // A reference without a fallback.
    sm.add("blk.1.attn_v_exps.weight", NABLA_TYPE_F32, {512, 128});
    EXPECT_EQ(error_of([&] { sm.state("blk.1.attn_v_exps.weight"); }), "!suffix_fallback.empty()");
}

TEST(SplitRules, ReplicatedTensors) {
    split_model sm("tarn", 1, 3);
    sm.add("token_embd.weight", NABLA_TYPE_Q8_0, {512, 100});
    sm.add("output_norm.weight", NABLA_TYPE_F32, {512});
    sm.add("blk.0.attn_norm.weight", NABLA_TYPE_F32, {512});
    sm.add("blk.0.ffn_gate_inp.weight", NABLA_TYPE_F32, {512, 8});
    sm.add("blk.0.attn_output.bias", NABLA_TYPE_F32, {512});
    sm.add("blk.0.ffn_down.bias", NABLA_TYPE_F32, {512});
    sm.add("blk.0.attn_q_norm.weight", NABLA_TYPE_F32, {64});
    sm.add("blk.0.attn_output.weight", NABLA_TYPE_F32, {512, 512});   // the norm's reference
    for (const char * name :
         {"token_embd.weight", "output_norm.weight", "blk.0.attn_norm.weight", "blk.0.ffn_gate_inp.weight",
          "blk.0.attn_output.bias", "blk.0.ffn_down.bias", "blk.0.attn_q_norm.weight"}) {
        const auto s = sm.state(name);
        EXPECT_EQ(s.axis, MIRRORED) << name;
        EXPECT_EQ(s.n_segments, 1u) << name;
        EXPECT_EQ(s.nr[0], 1u) << name;
        EXPECT_EQ(counts(s, 3), (counts_t{0, 0, 0})) << name;
    }
    // Every tensor of these architectures is replicated, whatever its name.
    for (const char * arch : {"hrm_text", "metis16"}) {
        split_model other(arch, 1, 2);
        other.add("blk.0.ffn_down.weight", NABLA_TYPE_F32, {4096, 512});
        EXPECT_EQ(other.state("blk.0.ffn_down.weight").axis, MIRRORED) << arch;
    }
}

TEST(SplitRules, OutputHeadAndItsBias) {
    split_model sm("tarn", 1, 2);
    sm.add("output.weight", NABLA_TYPE_F32, {512, 1000});
    auto s = sm.state("output.weight");
    EXPECT_EQ(s.axis, 1);
    // The rotation of a name without a layer is n_layer mod n_devices: one layer puts slot 0 on
    // device 1.
    EXPECT_EQ(counts(s, 2), (counts_t{500, 500}));
    sm.add("output.bias", NABLA_TYPE_F32, {1000});
    EXPECT_EQ(sm.state("output.bias").axis, 0);

    split_model no_head("tarn", 1, 2);
    no_head.add("output.bias", NABLA_TYPE_F32, {1000});
    EXPECT_EQ(error_of([&] { no_head.state("output.bias"); }), "output_weight != nullptr");

    for (const char * arch : {"deepseek4", "deepseek41"}) {
        split_model dsv4(arch, 1, 2);
        dsv4.add("output.weight", NABLA_TYPE_F32, {512, 1000});
        EXPECT_EQ(dsv4.state("output.weight").axis, MIRRORED) << arch;
    }
    // dflash belongs to that family only with hyper-connections.
    split_model dflash("dflash", 1, 2);
    dflash.add("output.weight", NABLA_TYPE_F32, {512, 1000});
    EXPECT_EQ(dflash.state("output.weight").axis, 1);
    dflash.m->hparams.n_hc = 4;
    EXPECT_EQ(dflash.state("output.weight").axis, MIRRORED);
}

TEST(SplitRules, CacheOfALayerRotatesByEarlierLayersOfItsKind) {
    // 16 layers, every other one sliding-window; 12 KV heads of 64 in groups of 4 query heads.
    split_model sm("tarn", 16, 4);
    tarn_hparams & hp = sm.m->hparams;
    for (uint32_t il = 0; il < 16; il++) {
        hp.swa_layers[il] = il % 2 == 0;
        hp.n_head_arr[il] = 12;
        hp.n_head_kv_arr[il] = 3;
    }
    // Only layer 12 has its output projection: the cache can find its reference only there.
    sm.add("blk.12.attn_output.weight", NABLA_TYPE_F16, {768, 512});
    struct nabla_tensor * k12 = sm.loose("cache_k_l12", NABLA_TYPE_F16, {192, 32});
    const auto s = sm.state(k12);
    EXPECT_EQ(s.axis, 0);
    // Granularity one KV head (64); boundaries at 0, 64 and 128 of 192 in slot order; layer 12
    // has 6 earlier window layers, so slot 0 is device 6 mod 4 = 2.
    EXPECT_EQ(counts(s, 4), (counts_t{64, 64, 0, 64}));
    // Layer 13 (full attention) has 6 earlier full-attention layers as well; layer 11's reference
    // is missing.
    EXPECT_EQ(error_of([&] {
                  sm.state(sm.loose("cache_k_l11", NABLA_TYPE_F16, {192, 32}));
              }),
              "!suffix_fallback.empty()");
    // The V cache of the same layer is cut the same way.
    EXPECT_EQ(counts(sm.state(sm.loose("cache_v_l12", NABLA_TYPE_F16, {192, 32})), 4), (counts_t{64, 64, 0, 64}));
    // A name without a layer number.
    EXPECT_EQ(error_of([&] {
                  sm.state(sm.loose("cache_k", NABLA_TYPE_F16, {192, 32}));
              }),
              "layer_index_start != std::string::npos");
}

TEST(SplitRules, HeadsStayWithTheirQueries) {
    // 8 query heads of 64 over 2 KV heads on two devices: one KV head (and its 4 query heads) each.
    split_model sm("tarn", 1, 2);
    sm.add("blk.0.attn_q.weight", NABLA_TYPE_F16, {512, 512});
    sm.add("blk.0.attn_k.weight", NABLA_TYPE_F16, {512, 128});
    sm.add("blk.0.attn_v.weight", NABLA_TYPE_F16, {512, 128});
    sm.add("blk.0.attn_output.weight", NABLA_TYPE_F16, {512, 512});
    sm.add("blk.0.attn_qkv.weight", NABLA_TYPE_F16, {512, 768});
    EXPECT_EQ(counts(sm.state("blk.0.attn_q.weight"), 2), (counts_t{256, 256}));
    EXPECT_EQ(counts(sm.state("blk.0.attn_k.weight"), 2), (counts_t{64, 64}));
    EXPECT_EQ(counts(sm.state("blk.0.attn_v.weight"), 2), (counts_t{64, 64}));
    const auto o = sm.state("blk.0.attn_output.weight");
    EXPECT_EQ(o.axis, 0);
    EXPECT_EQ(counts(o, 2), (counts_t{256, 256}));
    // The fused projection: the Q segment once, the K/V segment twice.
    const auto qkv = sm.state("blk.0.attn_qkv.weight");
    EXPECT_EQ(qkv.axis, 1);
    ASSERT_EQ(qkv.n_segments, 2u);
    EXPECT_EQ(qkv.nr[0], 1u);
    EXPECT_EQ(qkv.nr[1], 2u);
    EXPECT_EQ(counts(qkv, 2, 0), (counts_t{256, 256}));
    EXPECT_EQ(counts(qkv, 2, 1), (counts_t{64, 64}));
    // Fused up and gate: two segments of n_ff.
    sm.add("blk.0.ffn_down.weight", NABLA_TYPE_Q4_K, {4096, 512});
    sm.add("blk.0.ffn_up.weight", NABLA_TYPE_Q4_K, {512, 8192});
    const auto up = sm.state("blk.0.ffn_up.weight");
    EXPECT_EQ(up.n_segments, 1u);
    EXPECT_EQ(up.nr[0], 2u);
    EXPECT_EQ(counts(up, 2), (counts_t{2048, 2048}));
}

TEST(SplitRules, ModelsWhoseShapesDoNotAddUpAreRefused) {
    split_model sm("tarn", 2, 2);
    sm.add("blk.0.attn_output.weight", NABLA_TYPE_F16, {512, 512});
    sm.add("blk.0.attn_qkv.weight", NABLA_TYPE_F16, {512, 700});   // 512 + 128 + 128 expected
    sm.add("blk.0.ffn_down_exps.weight", NABLA_TYPE_Q4_K, {768, 512, 4});
    sm.add("blk.0.ffn_gate_up_exps.weight", NABLA_TYPE_F16, {512, 1000, 4});   // 2 x 768 expected
    sm.add("blk.1.ffn_up.weight", NABLA_TYPE_F16, {512, 768});                 // no down projection
    sm.add("blk.x.attn_norm.weight", NABLA_TYPE_F32, {512});
    sm.add("blk.99999999999999999999.attn_norm.weight", NABLA_TYPE_F32, {512});
    sm.add("blk.7.attn_norm.weight", NABLA_TYPE_F32, {512});   // past the last layer
    sm.add("blk", NABLA_TYPE_F32, {512});
    sm.add("blk.0", NABLA_TYPE_F32, {512});
    struct {
        const char * name;
        const char * check;
    } cases[] = {
        {"blk.0.attn_qkv.weight", "tensor->ne[axis] == n_embd_q + n_embd_k + n_embd_v"},
        {"blk.0.ffn_gate_up_exps.weight", "tensor->ne[axis] == 2*n_ff_exp"},
        {"blk.1.ffn_up.weight", "tensor_axis_0 != nullptr"},
        {"blk.x.attn_norm.weight", "invalid stoull argument"},
        {"blk.99999999999999999999.attn_norm.weight", "stoull argument out of range"},
        {"blk.7.attn_norm.weight", "il < hparams.n_layer_all"},
        {"blk.0", "length_prefix != std::string::npos"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(error_of([&] { sm.state(c.name); }), c.check) << c.name;
    }
    // A name that is not a layer's is not parsed.
    EXPECT_EQ(sm.state("blk").axis, MIRRORED);

    // Before any buffer is made, the model is refused with the tensor and the check.
    std::vector<const struct nabla_tensor *> all;
    for (const auto & e : sm.m->tensors_by_name) {
        all.push_back(e.second);
    }
    EXPECT_EQ(error_of([&] { tarn_meta_check_split_states(*sm.m, all); }),
              "load_tensors: cannot split blk.0.attn_qkv.weight across the devices: "
              "tensor->ne[axis] == n_embd_q + n_embd_k + n_embd_v");
    EXPECT_EQ(error_of([&] { tarn_meta_check_split_states(*sm.m, {all[0]}); }), "(no error)");

    // More devices than the meta device can hold.
    sm.set_devices(17);
    EXPECT_EQ(error_of([&] { sm.state("blk.0.attn_output.weight"); }),
              "n_devices >= 1 && n_devices <= NABLA_BACKEND_META_MAX_DEVICES");
}

TEST(SplitRules, RecurrentStateGroupsOfAGatedDeltaNet) {
    // qwen35: 2 key groups of state 128, 4 value heads (ratio 2); layer 0 recurrent.
    split_model sm("qwen35", 2, 2);
    tarn_hparams & hp = sm.m->hparams;
    hp.ssm_d_state = 128;
    hp.ssm_n_group = 2;
    hp.ssm_dt_rank = 4;
    hp.ssm_d_conv = 4;
    hp.recurrent_layer_arr[0] = 1;
    const int64_t key_dim = 256;
    const int64_t value_dim = 512;
    sm.add("blk.0.ssm_out.weight", NABLA_TYPE_F16, {value_dim, 512});
    sm.add("blk.0.attn_qkv.weight", NABLA_TYPE_F16, {512, 2 * key_dim + value_dim});
    sm.add("blk.0.ssm_a", NABLA_TYPE_F32, {4});
    // q, k and v groups: one segment of key_dim repeated ratio + 2 times, cut at one group.
    auto s = sm.state("blk.0.attn_qkv.weight");
    EXPECT_EQ(s.axis, 1);
    ASSERT_EQ(s.n_segments, 1u);
    EXPECT_EQ(s.nr[0], 4u);
    EXPECT_EQ(counts(s, 2), (counts_t{128, 128}));
    s = sm.state("blk.0.ssm_a");
    EXPECT_EQ(s.nr[0], 2u);
    EXPECT_EQ(counts(s, 2), (counts_t{1, 1}));
    // The state cache of the layer goes with the groups.
    s = sm.state(sm.loose("cache_s_l0", NABLA_TYPE_F32, {key_dim * 128 * 2, 3}));
    EXPECT_EQ(s.axis, 0);
    EXPECT_EQ(s.nr[0], 2u);
    EXPECT_EQ(counts(s, 2), (counts_t{key_dim * 64, key_dim * 64}));
    // A fused projection that does not add up.
    sm.add("blk.0.ssm_conv1d.weight", NABLA_TYPE_F32, {4, 1000});
    EXPECT_EQ(error_of([&] { sm.state("blk.0.ssm_conv1d.weight"); }), "tensor->ne[axis] == 2*key_dim + value_dim");
}

// ---- properties over random models ----

int64_t lcm(int64_t a, int64_t b) { return a == 0 || b == 0 ? 0 : a / std::gcd(a, b) * b; }

TEST(SplitRules, PropertiesOverRandomModels) {
    std::mt19937 rng(20261217);
    auto pick = [&](std::initializer_list<int64_t> v) { return *(v.begin() + rng() % v.size()); };
    const nabla_type types[] = {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_Q8_0, NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_K};
    auto type_for = [&](int64_t ne0) {
        for (;;) {
            const nabla_type t = types[rng() % 5];
            if (ne0 % nabla_blck_size(t) == 0) {
                return t;
            }
        }
    };
    int checked = 0;
    for (int trial = 0; trial < 300; trial++) {
        const uint32_t n_layer = 1 + rng() % 6;
        const uint64_t n_dev = 1 + rng() % 16;
        split_model sm("tarn", n_layer, n_dev);
        tarn_hparams & hp = sm.m->hparams;
        const int64_t hk = pick({64, 128});
        const int64_t hv = hk;
        const int64_t n_embd = 256 * (1 + rng() % 4);
        hp.n_embd_head_k_full = hp.n_embd_head_v_full = hp.n_embd_head_k_swa = hp.n_embd_head_v_swa = (uint32_t) hk;
        std::vector<int64_t> kv(n_layer), gqa(n_layer), n_ff(n_layer);
        for (uint32_t il = 0; il < n_layer; il++) {
            kv[il] = pick({1, 2, 3, 4, 8});
            gqa[il] = pick({1, 2, 4});
            n_ff[il] = 256 * (1 + rng() % 8);
            hp.n_head_kv_arr[il] = (uint32_t) kv[il];
            hp.n_head_arr[il] = (uint32_t) (kv[il] * gqa[il]);
            hp.n_ff_arr[il] = (uint32_t) n_ff[il];
            hp.swa_layers[il] = rng() % 2;
        }
        if (rng() % 2) {
            std::vector<float> f(n_dev);
            for (float & x : f) {
                x = (float) (rng() % 5);
            }
            sm.set_fractions(f);
        }
        // (tensor, granularity of each segment)
        std::vector<std::pair<const struct nabla_tensor *, std::vector<int64_t>>> tensors;
        for (uint32_t il = 0; il < n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            const int64_t nq = hk * kv[il] * gqa[il];
            const int64_t nk = hk * kv[il];
            struct nabla_tensor * wo = sm.add(p + "attn_output.weight", type_for(nq), {nq, n_embd});
            struct nabla_tensor * down = sm.add(p + "ffn_down.weight", type_for(n_ff[il]), {n_ff[il], n_embd});
            const int64_t blck = nabla_blck_size(wo->type);
            const int64_t t = hk * gqa[il];
            int64_t u = blck;
            while (blck < 128 && (int64_t) n_dev * u < t && u < 128) {
                u *= 2;
            }
            const int64_t v = lcm(t, u);
            const int64_t g_kv = v / gqa[il];
            const int64_t g_ffn = lcm(nabla_blck_size(down->type), 128);
            tensors.push_back({sm.add(p + "attn_q.weight", type_for(n_embd), {n_embd, nq}), {v}});
            tensors.push_back({sm.add(p + "attn_k.weight", type_for(n_embd), {n_embd, nk}), {g_kv}});
            tensors.push_back({sm.add(p + "attn_v.weight", type_for(n_embd), {n_embd, nk}), {g_kv / hk * hv}});
            tensors.push_back({sm.add(p + "attn_qkv.weight", type_for(n_embd), {n_embd, nq + 2 * nk}), {v, g_kv}});
            tensors.push_back({wo, {hv * (v / hk)}});
            tensors.push_back({sm.add(p + "ffn_up.weight", type_for(n_embd), {n_embd, n_ff[il]}), {g_ffn}});
            tensors.push_back({sm.add(p + "ffn_gate.weight", type_for(n_embd), {n_embd, n_ff[il]}), {g_ffn}});
            tensors.push_back({down, {g_ffn}});
            tensors.push_back({sm.loose("cache_k_l" + std::to_string(il), NABLA_TYPE_F16, {nk, 64}), {g_kv}});
            tensors.push_back({sm.loose("cache_v_l" + std::to_string(il), NABLA_TYPE_F16, {nk, 64}), {g_kv}});
        }
        for (const auto & [tensor, gran] : tensors) {
            SCOPED_TRACE(std::string(nabla_get_name(tensor)) + " trial " + std::to_string(trial));
            const auto s = sm.state(tensor);
            ASSERT_TRUE(s.axis >= 0 && s.axis < 4);
            ASSERT_EQ(s.n_segments, gran.size());
            int64_t total = 0;
            for (uint32_t seg = 0; seg < s.n_segments; seg++) {
                const counts_t c = counts(s, n_dev, seg);
                const int64_t len = std::accumulate(c.begin(), c.end(), (int64_t) 0);
                total += len * s.nr[seg];
                // Every boundary inside the segment is a multiple of its granularity: at most
                // one device (the last slot) holds a count that is not.
                int off = 0;
                for (int64_t x : c) {
                    EXPECT_GE(x, 0);
                    off += x % gran[seg] != 0;
                }
                EXPECT_LE(off, len % gran[seg] != 0 ? 1 : 0);
            }
            EXPECT_EQ(total, tensor->ne[s.axis]);
            // The same tensor always gets the same state.
            const auto again = sm.state(tensor);
            EXPECT_EQ(again.axis, s.axis);
            EXPECT_EQ(again.n_segments, s.n_segments);
            EXPECT_EQ(0, memcmp(again.ne, s.ne, sizeof(s.ne)));
            EXPECT_EQ(0, memcmp(again.nr, s.nr, sizeof(s.nr)));
            checked++;
        }
    }
    EXPECT_GT(checked, 1000);
}

}   // namespace
