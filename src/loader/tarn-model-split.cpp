// How the meta device lays out each weight and cache tensor across its devices in the tensor split
// mode: a name rule picks the axis and a reference tensor, the hyper-parameters give the segments
// along that axis and the granularity of each cut, and the device fractions weight the cut. The
// pieces that meet in one product (heads of Q/K/V and the output rows, up/gate and down, recurrent
// state groups) are cut along the same boundaries.
#include "base/tarn-impl.h"
#include "tarn-model.h"

#include "nabla-backend-meta.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// A model that cannot be split this way; the text is the failed consistency check.
void check(bool ok, const char * text) {
    // The text is the failed condition itself, so a message in a load error can be searched for
    // here.
    if (!ok) {
        throw std::runtime_error(text);
    }
}

// Exact comparison, unlike the patterns below; an entry such as "attn_q.weight" does not cover
// "attn_q_b.weight".
bool is_one_of(const std::string & s, std::initializer_list<const char *> names) {
    for (const char * n : names) {
        if (s == n) {
            return true;
        }
    }
    return false;
}

// A zero argument yields the other value, as std::gcd defines it.
int64_t gcd64(int64_t a, int64_t b) { return std::gcd(std::llabs(a), std::llabs(b)); }

// Zero stands for an unset size and passes through, so a step built from a missing head size comes
// out as 0 and split_state_of then takes it as 1. Dividing before multiplying keeps the
// intermediate value no larger than the result.
int64_t lcm64(int64_t a, int64_t b) {
    if (a == 0 || b == 0) {
        return 0;
    }
    a = std::llabs(a);
    b = std::llabs(b);
    return a / gcd64(a, b) * b;
}

// Unsigned decimal conversion with the usual leading-number rules; the failures carry the
// conversion's own texts.
uint64_t to_u64(const std::string & text) {
    const char * s = text.c_str();
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
        s++;
    }
    // A name without a layer number, such as "blk..x", fails here, because strtoull would quietly
    // return 0 and the tensor would be taken for one of layer 0. A minus sign passes and wraps to
    // a huge number, which the callers' layer bound then refuses.
    if (!(*s >= '0' && *s <= '9') && !((*s == '+' || *s == '-') && s[1] >= '0' && s[1] <= '9')) {
        throw std::invalid_argument("invalid stoull argument");
    }
    // strtoull sets errno only on failure, so a stale ERANGE from earlier code would look like an
    // overflow here.
    errno = 0;
    char * end = nullptr;
    const unsigned long long v = strtoull(s, &end, 10);
    if (errno == ERANGE) {
        throw std::out_of_range("stoull argument out of range");
    }
    return v;
}

// Each pattern matches the whole name; compiled on first use and kept.
struct split_patterns {
    // The layer digits are optional in these patterns; config_of is what insists on a number when
    // it parses the name.
    std::regex cache_kv{R"(cache_(k|v)_l\d*)"};
    std::regex dsv4_state{R"(dsv4_(csa|hca|lid)_state_(kv|score)_l\d*)"};
    std::regex attn_sinks{R"(blk\.\d*\.attn_sinks.weight)"};
    std::regex attn_q_b{R"(blk\.\d*\.attn_q_b\.weight)"};
    std::regex attn_output_a{R"(blk\.\d*\.attn_output_a\.weight)"};
    std::regex attn_output_b{R"(blk\.\d*\.attn_output_b\.weight)"};
    std::regex glm5_axis1{R"(blk\.\d*\.attn_q_b\.weight|blk\.\d*\.ssm_(f|g)_b\.weight|blk\.\d*\.ssm_beta.weight)"};
    std::regex glm5_axis2{R"(blk\.\d*\.attn_(k|v)_b\.weight|blk\.\d*\.ssm_conv1d_(q|k|v)\.weight)"};
    std::regex glm5_axis0{R"(blk\.\d*\.ssm_dt.bias|blk\.\d*\.ssm_a|cache_r_l\d*|cache_s_l\d*)"};
    std::regex shexp_in{R"(blk\.\d*\.ffn_up_shexp.weight|blk\.\d*\.ffn_gate_shexp.weight)"};
    std::regex shexp_down{R"(blk\.\d*\.ffn_down_shexp.weight)"};
    std::regex cache_idx{R"(cache_idx_(k|v)_l\d*)"};
    std::regex cache_ple_r{R"(cache_ple_r_l\d*)"};
    std::regex attn_qkv_sep{R"(blk\.\d*\.attn_q.weight|blk\.\d*\.attn_(k|v).weight)"};
    std::regex attn_v_exps{R"(blk\.\d*\.attn_v_exps.weight)"};
    std::regex attn_qkv_sep_bias{R"(blk\.\d*\.attn_q\.bias|blk\.\d*\.attn_(k|v)\.bias)"};
    std::regex attn_qkv{R"(blk\.\d*\.attn_qkv.weight|blk\.\d*\.attn_qkv_gate.weight)"};
    std::regex attn_qkv_bias{R"(blk\.\d*\.attn_qkv.bias)"};
    std::regex attn_qk_norm{R"(blk\.\d*\.attn_(q|k)_norm\.weight)"};
    std::regex attn_axis0{R"(cache_(k|v)_l\d*|blk\.\d*\.attn_sinks.weight|blk\.\d*\.attn_gate\.bias)"};
    std::regex attn_output{R"(blk\.\d*\.attn_output.weight)"};
    std::regex attn_output_bias{R"(blk\.\d*\.attn_output.bias)"};
    std::regex attn_gate{R"(blk\.\d*\.attn_gate.weight)"};
    std::regex ssm_axis0{R"(blk\.\d*\.ssm_dt.bias|blk\.\d*\.ssm_a)"};
    std::regex ssm_axis1{
        R"(blk\.\d*\.ssm_alpha.weight|blk\.\d*\.ssm_beta.weight|blk\.\d*\.ssm_ba.weight|blk\.\d*\.ssm_beta_alpha.weight)"};
    std::regex cache_rs{R"(cache_r_l\d*|cache_s_l\d*)"};
    std::regex ssm_conv1d{R"(blk\.\d*\.ssm_conv1d.weight)"};
    std::regex ssm_out{R"(blk\.\d*\.ssm_out.weight)"};
    std::regex ffn_in{R"(blk\.\d*\.ffn_up(_exps)?.weight|blk\.\d*\.ffn_gate(_exps)?.weight)"};
    std::regex ffn_in_bias{R"(blk\.\d*\.ffn_up(_exps)?.bias|blk\.\d*\.ffn_gate(_exps)?.bias)"};
    std::regex ffn_gate_up{R"(blk\.\d*\.ffn_gate_up(_exps)?.weight)"};
    std::regex ffn_down{R"(blk\.\d*\.ffn_down(_exps)?.weight)"};
    std::regex ffn_down_bias{R"(blk\.\d*\.ffn_down.bias)"};
    std::regex ffn_down_exps_bias{R"(blk\.\d*\.ffn_down_exps.bias)"};
    std::regex output{R"(output\.weight)"};
    std::regex output_bias{R"(output\.bias)"};
    // Names of the segment and granularity steps, matched against the text after the layer prefix.
    std::regex ffn_up_rest{R"(ffn_up(_exps)?\.(weight|bias))"};
    std::regex ffn_gate_up_rest{R"(ffn_gate_up(_exps)?\.weight)"};
    std::regex ffn_any_rest{R"(ffn_(up|gate|gate_up|down)(_exps|_shexp)?\.(weight|bias))"};
};

// Compiling this many expressions is slow, so one constant instance serves all calls. The language
// makes the first construction of a local static thread-safe, and the set is only read afterwards.
const split_patterns & patterns() {
    static const split_patterns p;
    return p;
}

bool matches(const std::regex & re, const std::string & name) { return std::regex_match(name, re); }

constexpr int32_t AXIS_MIRRORED = NABLA_BACKEND_SPLIT_AXIS_MIRRORED;
constexpr int32_t AXIS_PARTIAL = NABLA_BACKEND_SPLIT_AXIS_PARTIAL;

// The reference is the tensor whose type supplies the block size for the cut. Tensors that must
// share boundaries name the same reference, so a differently quantized partner does not shift
// their cuts.
struct split_rule {
    int32_t axis;
    std::string suffix;            // reference suffix; empty: the tensor itself
    std::string suffix_fallback;   // tried when the first reference is absent
    bool parse_name;

    // Not explicit on purpose of use: rule_for returns braced lists such as {0}, which means axis
    // 0 with the tensor as its own reference.
    split_rule(int32_t axis_, std::string suffix_ = "", std::string fallback = "", bool parse = true) :
        axis(axis_), suffix(std::move(suffix_)), suffix_fallback(std::move(fallback)), parse_name(parse) {}
};

// At most one flag is set, since no architecture name appears in two of the lists in family_of.
// With none set the general rules apply.
struct split_family {
    bool dsv4 = false;
    bool glm5 = false;
    bool gdn = false;
};

split_family family_of(const tarn_model & model) {
    split_family f;
    f.dsv4 = tarn_arch_named(model.arch, {"deepseek4", "deepseek41"}) ||
             (tarn_arch_named(model.arch, {"dflash"}) && model.hparams.n_hc > 0);
    f.glm5 = tarn_arch_named(model.arch, {"glm5-next"});
    f.gdn =
        tarn_arch_named(model.arch, {"qwen3next", "qwen35", "qwen35moe", "clef", "clover_moe", "qwen4exp", "zonos3"});
    return f;
}

// The first match wins, so the order matters: family rules must stay ahead of the general ones.
// For example cache_k_l3 is mirrored for dsv4 and glm5, but reaches attn_axis0 and is cut along
// axis 0 elsewhere. For blk.3.ffn_gate.weight the result is axis 1 with blk.3.ffn_down.weight as
// reference.
split_rule rule_for(const tarn_model & model, const split_family & fam, const struct nabla_tensor * tensor,
                    const std::string & name) {
    const split_patterns & p = patterns();
    const std::string attn_output = "attn_output.weight";
    const std::string ssm_out = "ssm_out.weight";
    const std::string ffn_down = "ffn_down.weight";
    const std::string ffn_down_exps = "ffn_down_exps.weight";

    // Nothing is cut for these architectures, and turning name parsing off means that their names
    // need not carry a valid layer number.
    if (tarn_arch_named(model.arch, {"hrm_text", "metis16"})) {
        return {AXIS_MIRRORED, "", "", false};
    }
    if (fam.dsv4) {
        if (matches(p.cache_kv, name) || matches(p.dsv4_state, name)) {
            return {AXIS_MIRRORED};
        }
        // The sinks and attn_q_b take attn_output_a as reference, which is itself cut along axis
        // 2. granularities_of gives these tensors steps that stand for one output group.
        if (matches(p.attn_sinks, name)) {
            return {0, "attn_output_a.weight"};
        }
        if (matches(p.attn_q_b, name)) {
            return {1, "attn_output_a.weight"};
        }
        if (matches(p.attn_output_a, name)) {
            return {2};
        }
        if (matches(p.attn_output_b, name)) {
            return {0};
        }
    }
    if (fam.glm5) {
        if (matches(p.cache_kv, name)) {
            return {AXIS_MIRRORED};
        }
        // The recurrent tensors of this family are tied to attn_output.weight; the general rules
        // further down would look for ssm_out.weight instead.
        if (matches(p.glm5_axis1, name)) {
            return {1, attn_output};
        }
        if (matches(p.glm5_axis2, name)) {
            return {2, attn_output};
        }
        if (matches(p.glm5_axis0, name)) {
            return {0, attn_output};
        }
    }
    // Outside these two families the shared-expert names match no rule and end up mirrored.
    if (fam.dsv4 || fam.glm5) {
        if (matches(p.shexp_in, name)) {
            return {1, "ffn_down_shexp.weight"};
        }
        if (matches(p.shexp_down, name)) {
            return {0, "ffn_down_shexp.weight"};
        }
    }
    if (matches(p.cache_idx, name) || matches(p.cache_ple_r, name)) {
        return {AXIS_MIRRORED};
    }
    // Layers without attn_output.weight fall back to ssm_out.weight, so one rule serves both
    // attention and recurrent layers.
    if (matches(p.attn_qkv_sep, name)) {
        return {1, attn_output, ssm_out};
    }
    if (matches(p.attn_v_exps, name)) {
        return {1, attn_output};
    }
    if (matches(p.attn_qkv_sep_bias, name)) {
        return {0, attn_output, ssm_out};
    }
    if (matches(p.attn_qkv, name)) {
        return {1, attn_output, ssm_out};
    }
    if (matches(p.attn_qkv_bias, name)) {
        return {0, attn_output, ssm_out};
    }
    // A norm with a single row is copied whole; one with several rows is cut along them. The
    // reference is looked up in both cases, so the layer must have attn_output.weight.
    if (matches(p.attn_qk_norm, name)) {
        return {tensor->ne[1] == 1 ? AXIS_MIRRORED : 1, attn_output};
    }
    if (matches(p.attn_axis0, name)) {
        return {0, attn_output};
    }
    if (matches(p.attn_output, name)) {
        return {0};
    }
    // The weight is cut along axis 0, while this bias runs along its other, uncut dimension, so it
    // has no share to follow.
    if (matches(p.attn_output_bias, name)) {
        return {AXIS_MIRRORED};
    }
    if (matches(p.attn_gate, name)) {
        return {1, attn_output, ssm_out};
    }
    if (matches(p.ssm_axis0, name)) {
        return {0, ssm_out};
    }
    if (matches(p.ssm_axis1, name)) {
        return {1, ssm_out};
    }
    // These state caches follow ssm_out.weight along axis 0, except in the architectures named
    // here, where they are copied whole before any reference is looked up.
    if (matches(p.cache_rs, name)) {
        if (tarn_arch_named(model.arch, {"lfm2", "lfm2moe", "lfm3"})) {
            return {AXIS_MIRRORED};
        }
        return {0, ssm_out};
    }
    if (matches(p.ssm_conv1d, name)) {
        return {1, ssm_out};
    }
    if (matches(p.ssm_out, name)) {
        return {0};
    }
    if (matches(p.ffn_in, name)) {
        return {1, ffn_down, ffn_down_exps};
    }
    if (matches(p.ffn_in_bias, name)) {
        return {0, ffn_down, ffn_down_exps};
    }
    if (matches(p.ffn_gate_up, name)) {
        return {1, ffn_down, ffn_down_exps};
    }
    if (matches(p.ffn_down, name)) {
        return {0, ffn_down, ffn_down_exps};
    }
    if (matches(p.ffn_down_bias, name)) {
        return {AXIS_MIRRORED};
    }
    // Unlike ffn_down.bias this one is partial: split_state_of derives the shares from the split
    // of ffn_down_exps.weight, so that weight must exist.
    if (matches(p.ffn_down_exps_bias, name)) {
        return {AXIS_PARTIAL, ffn_down_exps};
    }
    if (matches(p.output, name)) {
        return {fam.dsv4 ? AXIS_MIRRORED : 1};
    }
    // A model that has this bias but no output.weight of its own is refused.
    if (matches(p.output_bias, name)) {
        check(tarn_model_get_tensor(&model, "output.weight") != nullptr, "output_weight != nullptr");
        return {0};
    }
    // A name without a rule is copied whole to the devices, which costs memory but needs no
    // agreement with other tensors.
    return {AXIS_MIRRORED};
}

// What the name alone decides about a cut. segments_of and granularities_of read it together with
// the hyper-parameters, so they match on `rest` and need no layer prefix.
struct tensor_config {
    int32_t axis = AXIS_MIRRORED;
    // Starts as the tensor itself and is replaced when the rule names a reference; only its type
    // is used for the step size.
    const struct nabla_tensor * tensor_axis_0 = nullptr;
    // Stays 0 for names without a layer. output.weight therefore reads the parameters of layer 0,
    // but in either kind of layer it ends at the generic step of 1.
    uint32_t il = 0;
    // Index of the device that receives the first piece; the following pieces go to the next
    // devices, wrapping around.
    uint64_t rotation = 0;
    std::string rest;   // the name after its layer prefix ("cache_k" for a cache); the whole name otherwise
};

// Applies the rule to one tensor in three steps: split the name into layer and rest, choose the
// rotation, then find the reference in the same layer. Throws when the layer number is out of
// range or the reference is absent.
tensor_config config_of(const tarn_model & model, uint64_t n_devices, const split_family & fam,
                        const struct nabla_tensor * tensor) {
    const tarn_hparams & hp = model.hparams;
    const std::string name = nabla_get_name(tensor);
    const split_rule rule = rule_for(model, fam, tensor, name);

    tensor_config tc;
    tc.axis = rule.axis;
    tc.tensor_axis_0 = tensor;
    tc.rest = name;
    if (!rule.parse_name) {
        return tc;
    }

    std::string prefix;
    bool layered = true;
    uint32_t il_rot = 0;
    // "blk.12.attn_q.weight" gives layer 12, prefix "blk.12." and rest "attn_q.weight".
    if (name.rfind("blk.", 0) == 0) {
        const size_t length_prefix = name.find('.', 4);
        check(length_prefix != std::string::npos, "length_prefix != std::string::npos");
        const uint64_t il = to_u64(name.substr(4, length_prefix - 4));
        check(il < hp.n_layer_all, "il < hparams.n_layer_all");
        tc.il = (uint32_t) il;
        prefix = name.substr(0, length_prefix + 1);
        tc.rest = name.substr(length_prefix + 1);
        // Attention tensors rotate with the layer that kv_source returns, so their pieces start on
        // the same device as the cache of that layer.
        il_rot = tc.rest.rfind("attn_", 0) == 0 ? hp.kv_source(tc.il) : tc.il;
    } else if (name.rfind("cache_", 0) == 0) {
        // "cache_k_l7" gives layer 7 and rest "cache_k". The prefix becomes "blk.7." because the
        // reference is a weight of that layer, not another cache.
        const size_t layer_index_start = name.find("_l", 6);
        check(layer_index_start != std::string::npos, "layer_index_start != std::string::npos");
        const uint64_t il = to_u64(name.substr(layer_index_start + 2));
        check(il < hp.n_layer_all, "il < hparams.n_layer_all");
        tc.il = (uint32_t) il;
        prefix = "blk." + std::to_string(il) + ".";
        tc.rest = name.substr(0, layer_index_start);
        il_rot = tc.il;
    } else {
        layered = false;
        // Continues the round of devices after the layers: with 32 layers and 3 devices the first
        // piece goes to device 2.
        tc.rotation = n_devices > 0 ? hp.n_layer() % n_devices : 0;
    }

    if (layered) {
        // Layers of one kind start their cut on consecutive devices so that uneven remainders spread.
        const bool recr = hp.is_recr(il_rot);
        const bool swa = hp.is_swa(il_rot);
        uint64_t same_kind = 0;
        // Counting only earlier layers of the same kind matters when kinds alternate. With 2
        // devices and recurrent layers at 0, 2, 4, the plain layer number modulo 2 would start
        // them on device 0 each time; the count gives 0, 1, 0.
        for (uint32_t j = 0; j < il_rot; j++) {
            same_kind += hp.is_recr(j) == recr && hp.is_swa(j) == swa;
        }
        tc.rotation = n_devices > 0 ? same_kind % n_devices : 0;
    }

    if (!rule.suffix.empty()) {
        const struct nabla_tensor * ref = tarn_model_get_tensor(&model, (prefix + rule.suffix).c_str());
        if (ref == nullptr) {
            // A rule without a fallback fails here when its reference is absent, rather than
            // cutting along boundaries its partners do not share.
            check(!rule.suffix_fallback.empty(), "!suffix_fallback.empty()");
            ref = tarn_model_get_tensor(&model, (prefix + rule.suffix_fallback).c_str());
        }
        check(ref != nullptr, "tensor_axis_0 != nullptr");
        tc.tensor_axis_0 = ref;
    }
    return tc;
}

// `repeat` equal stretches of `length` elements along the split axis, each cut at the same places.
// A fused tensor thus gives a device a matching slice of every part instead of one contiguous
// range.
struct segment {
    int64_t length;
    uint32_t repeat;
};

bool is_cache(const tensor_config & tc, const char * kind) { return tc.rest == kind; }

// Describes how the split axis is composed. The axis must be a real dimension, since it indexes
// ne; split_state_of returns earlier for mirrored and partial tensors. The lengths times their
// repeats must add up to ne, which the caller checks.
std::vector<segment> segments_of(const tarn_model & model, const split_family & fam, const tensor_config & tc,
                                 const struct nabla_tensor * tensor) {
    const tarn_hparams & hp = model.hparams;
    const split_patterns & p = patterns();
    const std::string & r = tc.rest;
    const uint32_t il = tc.il;
    const int64_t ne = tensor->ne[tc.axis];

    const int64_t key_dim = (int64_t) hp.ssm_d_state * hp.ssm_n_group;
    const int64_t value_dim = (int64_t) hp.ssm_d_state * hp.ssm_dt_rank;
    // How many key-sized stretches fit in the value part. With d_state 128, n_group 16 and dt_rank
    // 32, key_dim is 2048, value_dim 4096 and the ratio 2. The division truncates, so a dt_rank
    // that is no multiple of n_group is caught later by the check on the segment sum.
    const uint32_t ratio = hp.ssm_n_group > 0 ? hp.ssm_dt_rank / hp.ssm_n_group : 0;
    const int64_t d_conv_1 = (int64_t) hp.ssm_d_conv - 1;

    // the last two cases of the plain rule
    auto plain_tail = [&]() -> std::vector<segment> {
        // Two fused halves of n_ff_exp, cut alike so that a device gets the same columns of both.
        if (matches(p.ffn_gate_up_rest, r)) {
            const int64_t n_ff_exp = hp.n_ff_exp(il);
            check(ne == 2 * n_ff_exp, "tensor->ne[axis] == 2*n_ff_exp");
            return {{n_ff_exp, 2}};
        }
        return {{ne, 1}};
    };
    const bool qkv = r == "attn_qkv.weight" || r == "attn_qkv.bias";

    // Three equal stretches, each holding d_conv - 1 entries per channel of the heads.
    if (fam.glm5 && is_cache(tc, "cache_r")) {
        const int64_t conv_state_size = d_conv_1 * hp.kda_head_dim * hp.n_head(il);
        check(ne == 3 * conv_state_size, "tensor->ne[axis] == 3*conv_state_size");
        return {{conv_state_size, 3}};
    }
    if (!fam.gdn) {
        if (qkv) {
            const int64_t n_embd_q = (int64_t) hp.n_embd_head_k(il) * hp.n_head(il);
            const int64_t n_embd_k = hp.n_embd_k_gqa(il);
            const int64_t n_embd_v = hp.n_embd_v_gqa(il);
            check(ne == n_embd_q + n_embd_k + n_embd_v, "tensor->ne[axis] == n_embd_q + n_embd_k + n_embd_v");
            // Equal key and value widths become one segment repeated twice. With 32 heads of 128
            // and 8 KV heads this is 4096 once and 1024 twice, 6144 in total. granularities_of
            // tells the two layouts apart by the number of segments, so both places must change
            // together.
            if (n_embd_k == n_embd_v) {
                return {{n_embd_q, 1}, {n_embd_k, 2}};
            }
            return {{n_embd_q, 1}, {n_embd_k, 1}, {n_embd_v, 1}};
        }
        if (matches(p.ffn_up_rest, r)) {
            const int64_t n_ff = hp.n_ff(il);
            if (ne == 2 * n_ff) {
                return {{n_ff, 2}};   // fused up and gate
            }
            return {{ne, 1}};
        }
        return plain_tail();
    }
    if (!hp.is_recr(il) && qkv) {
        // The fused layout of this family has one segment for keys and values, which works only
        // when their widths are equal.
        const int64_t n_embd_gqa = hp.n_embd_v_gqa(il);
        check(hp.n_embd_k_gqa(il) == n_embd_gqa, "hparams.n_embd_k_gqa(il) == n_embd_gqa");
        const int64_t n_embd = 2 * (int64_t) hp.n_embd_head_k(il) * hp.n_head(il);   // queries with their gate
        check(ne == n_embd + 2 * n_embd_gqa, "tensor->ne[axis] == n_embd + 2*n_embd_gqa");
        return {{n_embd, 1}, {n_embd_gqa, 2}};
    }
    // Here the value part is one stretch. With the sizes above and two equal devices, device 0
    // takes values 0 to 2047; the architectures handled below cut each key-sized stretch instead
    // and give it 0 to 1023 and 2048 to 3071.
    if (tarn_arch_named(model.arch, {"qwen3next"})) {
        if (r == "attn_qkv.weight" || r == "ssm_conv1d.weight") {
            check(ne == 2 * key_dim + value_dim, "tensor->ne[axis] == 2*key_dim + value_dim");
            return {{key_dim, 2}, {value_dim, 1}};
        }
        if (is_cache(tc, "cache_r")) {
            return {{key_dim * d_conv_1, 2}, {value_dim * d_conv_1, 1}};
        }
        return plain_tail();
    }
    if (r == "attn_qkv_gate.weight") {
        check(ne == 2 * key_dim + 2 * value_dim, "tensor->ne[axis] == 2*key_dim + 2*value_dim");
        // With ratio 2 this is 6 stretches of 2048, which equals two keys and two values: 2 * 2048
        // + 2 * 4096 = 12288.
        return {{key_dim, 2 * ratio + 2}};
    }
    if (r == "ssm_beta_alpha.weight") {
        check(ne == 2 * (int64_t) hp.ssm_dt_rank, "tensor->ne[axis] == 2*n_v_heads");
        return {{hp.ssm_n_group, 2 * ratio}};
    }
    if (r == "attn_qkv.weight" || r == "ssm_conv1d.weight") {
        check(ne == 2 * key_dim + value_dim, "tensor->ne[axis] == 2*key_dim + value_dim");
        return {{key_dim, ratio + 2}};
    }
    // Only recurrent layers use attn_gate.weight in this shape; in attention layers it stays a
    // single stretch. The length is value_dim, written as key-sized pieces.
    if ((r == "attn_gate.weight" && hp.is_recr(il)) || r == "ssm_out.weight") {
        return {{key_dim, ratio}};
    }
    // One entry per head instead of d_state channels, so the stretch is n_group long, and the cuts
    // fall on the same heads as in the channel-sized tensors.
    if (is_one_of(r, {"ssm_dt.bias", "ssm_a", "ssm_alpha.weight", "ssm_beta.weight"})) {
        return {{hp.ssm_n_group, ratio}};
    }
    if (is_cache(tc, "cache_r")) {
        // The convolution state keeps d_conv - 1 entries per channel. Length and step are both
        // scaled by that factor, so the cuts stay on the channels chosen for ssm_conv1d.weight.
        return {{key_dim * d_conv_1, ratio + 2}};
    }
    if (is_cache(tc, "cache_s")) {
        return {{key_dim * hp.ssm_d_state, ratio}};
    }
    return plain_tail();
}

// Gives one step size per segment, in elements along the split axis; cuts are rounded down to
// multiples of it. Tensors that meet in a product need steps that stand for the same number of
// heads, whatever unit their own axis counts in.
std::vector<int64_t> granularities_of(const tarn_model & model, uint64_t n_devices, const split_family & fam,
                                      const tensor_config & tc, const struct nabla_tensor * tensor, size_t n_segments) {
    const tarn_hparams & hp = model.hparams;
    const split_patterns & p = patterns();
    const std::string & r = tc.rest;
    const uint32_t il = tc.il;
    // Taken from the reference, not from the tensor. A reference cut along axis 0 can only be
    // divided between whole quantization blocks, and its partners have to respect that limit too.
    const int64_t blck = nabla_blck_size(tc.tensor_axis_0->type);
    const bool recr = hp.is_recr(il);
    const int64_t d_conv_1 = (int64_t) hp.ssm_d_conv - 1;

    auto all = [&](int64_t g) { return std::vector<int64_t>(n_segments, g); };
    // For tensors expected to be one stretch; a fused layout arriving here is an error, as a
    // single step would not fit its parts.
    auto one = [&](int64_t g) {
        check(n_segments == 1, "segments.size() == 1");
        return std::vector<int64_t>{g};
    };
    auto generic = [&]() {
        if (matches(p.ffn_any_rest, r)) {
            return one(lcm64(blck, 128));
        }
        if (r == "attn_gate.weight" && tarn_arch_named(model.arch, {"step35", "laguna"})) {
            const uint32_t n_head_kv = hp.n_head_kv(il);
            return one(n_head_kv > 0 ? hp.n_head(il) / n_head_kv : 0);
        }
        return one(1);
    };

    if (fam.glm5 && recr) {
        const int64_t kda = hp.kda_head_dim;
        // A common multiple of block size, 128 and head size. With blocks of 32 and heads of 96 it
        // is 384 channels, so tensors with one entry per head step by 384 / 96 = 4.
        const int64_t u = lcm64(lcm64(blck, 128), kda);
        if (is_one_of(r, {"attn_q.weight", "attn_k.weight", "attn_v.weight", "ssm_conv1d_q.weight",
                          "ssm_conv1d_k.weight", "ssm_conv1d_v.weight", "ssm_f_b.weight", "ssm_g_b.weight",
                          "ssm_dt.bias", "attn_output.weight"})) {
            return all(u);
        }
        if (r == "ssm_a" || r == "ssm_beta.weight") {
            return all(kda > 0 ? u / kda : 0);
        }
        if (is_cache(tc, "cache_r")) {
            return all(u * d_conv_1);
        }
        if (is_cache(tc, "cache_s")) {
            // The state holds kda * kda entries per head: 384 * 96 = 36864 is again the 4 heads of
            // the example.
            return all(u * kda);
        }
        return generic();
    }
    if (fam.glm5) {
        const int64_t hv = hp.n_embd_head_v_mla();
        // g counts heads: the fewest whose values fill whole blocks, then made even. With blocks
        // of 32 and a value size of 48, lcm is 96, so g is 2; with a value size of 64 it is 1 and
        // becomes 2. A value size of 0 leaves g at 0.
        int64_t g = hv > 0 ? lcm64(blck, hv) / hv : 0;
        g = lcm64(g, 2);
        if (r == "attn_q_b.weight") {
            return all(g * hp.n_embd_head_k_mla());
        }
        if (r == "attn_k_b.weight" || r == "attn_v_b.weight") {
            return all(g);
        }
        if (r == "attn_output.weight") {
            return all(g * hv);
        }
        return generic();
    }
    if (recr) {
        const int64_t ds = hp.ssm_d_state;
        // m counts channels and m / ds counts heads. With blocks of 32 and a state size of 192, m
        // is 384, so the per-head tensors step by 2 and ssm_ba.weight by 4.
        const int64_t m = lcm64(lcm64(blck, 128), ds);
        if (is_one_of(r, {"attn_qkv.weight", "attn_gate.weight", "ssm_conv1d.weight", "ssm_out.weight",
                          "attn_qkv_gate.weight"})) {
            return all(m);
        }
        if (is_one_of(r, {"ssm_dt.bias", "ssm_a", "ssm_alpha.weight", "ssm_beta.weight", "ssm_beta_alpha.weight"})) {
            return all(ds > 0 ? m / ds : 0);
        }
        if (r == "ssm_ba.weight") {
            return all(ds > 0 ? 2 * m / ds : 0);
        }
        if (is_cache(tc, "cache_r")) {
            return all(m * d_conv_1);
        }
        if (is_cache(tc, "cache_s")) {
            return all(ds * m);
        }
        return generic();
    }

    // attention layer: cut along whole KV heads with the queries that read them
    const int64_t head_k = hp.n_embd_head_k(il);
    const int64_t head_v = hp.n_embd_head_v(il);
    const int64_t n_gqa = hp.n_gqa(il);
    // Query width served by one KV head. With head_k 128 and 4 queries per KV head, t is 512.
    const int64_t t = head_k * n_gqa;
    int64_t u = blck;
    if (blck < 128) {
        // Widens the step towards 128 only while the devices together still need less than t, so a
        // small group is not forced into a coarser cut. For t 512, blocks of 32 and 2 devices, u
        // goes 32, 64, 128.
        while ((int64_t) n_devices * u < t && u < 128) {
            u *= 2;
        }
    }
    // In the example v is 512, heads 4, kv 128 and kv_v one value head: a step moves four query
    // heads and the KV head they read together. A zero head size or group count makes these steps
    // 0.
    const int64_t v = lcm64(t, u);
    const int64_t heads = head_k > 0 ? v / head_k : 0;
    const int64_t kv = n_gqa > 0 ? v / n_gqa : 0;
    const int64_t kv_v = head_k > 0 ? kv / head_k * head_v : 0;
    const bool gdn_q = fam.gdn && !tarn_arch_named(model.arch, {"zonos3"});

    if (r == "attn_gate.bias") {
        return one(heads);
    }
    if (r == "attn_sinks.weight") {
        if (fam.dsv4) {
            // One output group per step. With 64 heads in 8 groups the sinks step by 8, attn_q_b
            // by 8 heads' width, attn_output_a by 1 and attn_output_b by one rank, so a group
            // stays on one device in the four tensors.
            return one(hp.dsv4_o_group_count > 0 ? hp.n_head(il) / hp.dsv4_o_group_count : 0);
        }
        return one(heads);
    }
    if (fam.dsv4) {
        if (r == "attn_q_b.weight") {
            const int64_t groups = hp.dsv4_o_group_count > 0 ? hp.n_head(il) / hp.dsv4_o_group_count : 0;
            return one(groups * head_k);
        }
        if (r == "attn_output_a.weight") {
            return one(1);
        }
        if (r == "attn_output_b.weight") {
            // attn_output_b is its own reference and is cut along axis 0, so a group boundary must
            // also be a block boundary.
            check(blck > 0 && hp.dsv4_o_lora_rank % blck == 0, "hparams.dsv4_o_lora_rank % blck_size == 0");
            return one(hp.dsv4_o_lora_rank);
        }
    }
    if (r == "attn_q.weight" || r == "attn_q.bias") {
        // The queries are stored with their gate and are twice as wide, so the step is built on 2
        // * t.
        return one(gdn_q ? lcm64(2 * t, u) : v);
    }
    if (r == "attn_output.weight") {
        return one(head_v * heads);
    }
    if (r == "attn_gate.weight") {
        // The gate has either one row per head or one per channel; the row count decides the unit.
        return one(tensor->ne[1] == (int64_t) hp.n_head(il) ? heads : v);
    }
    if (is_one_of(r, {"attn_k.weight", "attn_v.weight", "attn_v_exps.weight", "attn_k.bias", "attn_v.bias", "cache_k",
                      "cache_v"})) {
        // Values may have another head size than keys, so they use the step converted to value
        // width.
        const bool is_v = r.find("attn_v") != std::string::npos || r.find("cache_v") != std::string::npos;
        return one(is_v ? kv_v : kv);
    }
    if (r == "attn_qkv.weight" || r == "attn_qkv.bias") {
        // The steps must come in the order segments_of returns: queries first, then keys and
        // values.
        if (gdn_q) {
            check(n_segments == 2, "segments.size() == 2");
            return {lcm64(2 * t, u), kv};
        }
        if (n_segments == 3) {
            return {v, kv, kv_v};
        }
        check(n_segments == 2, "segments.size() == 2");
        return {v, kv};
    }
    return generic();
}

// Combines the rule, the segments and the steps into the final sizes. ne[s * n_devices + d] is
// what device d gets from one repeat of segment s, and nr[s] is the repeat count. For a mirrored
// tensor the sizes stay 0 and only the axis has meaning.
struct nabla_backend_meta_split_state split_state_of(const tarn_model & model, uint64_t n_devices,
                                                     const struct nabla_tensor * tensor) {
    check(n_devices >= 1 && n_devices <= NABLA_BACKEND_META_MAX_DEVICES,
          "n_devices >= 1 && n_devices <= NABLA_BACKEND_META_MAX_DEVICES");
    const split_family fam = family_of(model);
    const tensor_config tc = config_of(model, n_devices, fam, tensor);

    struct nabla_backend_meta_split_state state = {};
    state.axis = tc.axis;
    state.n_segments = 1;
    state.nr[0] = 1;

    if (tc.axis < 0 || tc.axis >= NABLA_MAX_DIMS) {
        if (tc.axis == AXIS_PARTIAL) {
            // Each device holds the partial sum over its share of the reference's split dimension.
            check(tc.tensor_axis_0 != tensor, "tc.tensor_axis_0 != tensor");
            const struct nabla_backend_meta_split_state source_split_state =
                split_state_of(model, n_devices, tc.tensor_axis_0);
            check(source_split_state.axis >= 0 && source_split_state.axis < NABLA_MAX_DIMS,
                  "source_split_state.axis >= 0 && source_split_state.axis < NABLA_MAX_DIMS");
            for (uint64_t d = 0; d < n_devices; d++) {
                int64_t share = 0;
                for (uint32_t s = 0; s < source_split_state.n_segments; s++) {
                    // The repeats count as well, since the share is the device's whole part of the
                    // source dimension.
                    share += (int64_t) source_split_state.nr[s] * source_split_state.ne[s * n_devices + d];
                }
                state.ne[d] = share;
            }
        }
        return state;
    }

    const std::vector<segment> segments = segments_of(model, fam, tc, tensor);
    int64_t total_len = 0;
    for (const segment & sg : segments) {
        total_len += sg.length * sg.repeat;
    }
    // Catches hyper-parameters that do not describe the tensor, before sizes are derived from
    // them.
    check(total_len == tensor->ne[tc.axis], "sum of segment lengths == tensor->ne[axis]");
    // Must come before the loop that fills nr and ne, which are indexed by segment.
    check(segments.size() <= NABLA_BACKEND_META_MAX_SEGMENTS, "segments.size() <= NABLA_BACKEND_META_MAX_SEGMENTS");
    const std::vector<int64_t> granularity = granularities_of(model, n_devices, fam, tc, tensor, segments.size());

    const std::vector<float> & fractions = model.pimpl->tensor_split;
    std::vector<float> cumulative(n_devices);
    float sum = 0.0f;
    for (uint64_t k = 0; k < n_devices; k++) {
        const uint64_t dev = (tc.rotation + k) % n_devices;
        // Fractions belong to devices, not to positions, so they are read in rotated order; a
        // device without an entry counts as 0. cumulative[k] is then the weight of the first k + 1
        // pieces.
        sum += dev < fractions.size() ? fractions[dev] : 0.0f;
        cumulative[k] = sum;
    }
    const float total = n_devices > 0 ? cumulative[n_devices - 1] : 0.0f;

    for (size_t s = 0; s < segments.size(); s++) {
        const int64_t length = segments[s].length;
        // A granularity that comes out 0 (a missing head size) cuts anywhere.
        const int64_t g = granularity[s] > 0 ? granularity[s] : 1;
        state.nr[s] = segments[s].repeat;
        if (n_devices == 1) {
            state.ne[s] = length;
            continue;
        }
        // With length 4096, step 512, fractions {1, 2} and rotation 1, device 1 comes first: 4096
        // * 2 / 3 is 2730, rounded down to 2560. Device 0 takes the remaining 1536.
        int64_t prev = 0;
        for (uint64_t k = 0; k + 1 < n_devices; k++) {
            int64_t b;
            // Without usable fractions the devices get equal parts, before rounding to the step.
            if (total != 0.0f) {
                b = (int64_t) ((float) length * cumulative[k] / total);
            } else {
                b = (int64_t) (float) ((uint64_t) length * (k + 1) / n_devices);
            }
            // Rounding down can put a boundary at or before the previous one; the clamp keeps
            // sizes from going negative. A device may get 0: length 512 with step 512 on two
            // devices gives the first nothing and the last 512.
            b = std::min(std::max(b / g * g, prev), length);
            state.ne[s * n_devices + (tc.rotation + k) % n_devices] = b - prev;
            prev = b;
        }
        // The last device takes the rest, including a tail that is no multiple of the step, so the
        // sizes add up to the length.
        state.ne[s * n_devices + (tc.rotation + n_devices - 1) % n_devices] = length - prev;
    }
    state.n_segments = (uint32_t) segments.size();
    return state;
}

}   // namespace

// Callback form for the meta device. user_data must point to a tarn_split_state_ud whose model is
// alive and can already find the reference tensors by name; a failed check leaves here as an
// exception.
struct nabla_backend_meta_split_state tarn_meta_get_split_state(const struct nabla_tensor * tensor, void * user_data) {
    const auto * ud = (const tarn_split_state_ud *) user_data;
    return split_state_of(*ud->model, ud->n_devices, tensor);
}

// A trial run that discards the results, so that an unsplittable model fails with the tensor's
// name in the message. It needs split_ud.n_devices to be set. The number conversion's own
// exception types are also turned into std::runtime_error here.
void tarn_meta_check_split_states(const tarn_model & model, const std::vector<const struct nabla_tensor *> & tensors) {
    for (const struct nabla_tensor * t : tensors) {
        try {
            split_state_of(model, model.split_ud.n_devices, t);
        } catch (const std::exception & e) {
            throw std::runtime_error(
                tarn_format("%s: cannot split %s across the devices: %s", "load_tensors", nabla_get_name(t), e.what()));
        }
    }
}
