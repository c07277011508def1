// The memory module classes a context can be given, the per-layer callbacks they take their layer
// decisions from, and the table through which the model's memory factory constructs them. The
// classes are built elsewhere; each fills its table entry, and an empty entry means the library
// holds no such class.
#pragma once

#include "nabla.h"
#include "loader/tarn-hparams.h"
#include "tarn-memory.h"

#include <cstdint>
#include <functional>

struct tarn_model;

// True when layer il gets a cache in the module; empty: every layer that has its own KV.
using tarn_memory_layer_filter_cb = std::function<bool(int32_t il)>;
// The layer whose cache layer il reads instead of its own, -1 for its own; empty: no reuse.
using tarn_memory_layer_reuse_cb = std::function<int32_t(int32_t il)>;
// The layer of a shared source cache whose storage layer il uses, negative for none; empty: no sharing.
using tarn_memory_layer_share_cb = std::function<int32_t(int32_t il)>;

struct tarn_kv_cache;
struct tarn_kv_cache_iswa;
struct tarn_kv_cache_dsa;
struct tarn_kv_cache_dsa_iswa;
struct tarn_kv_cache_msa;
struct tarn_kv_cache_dsv4;
struct tarn_memory_recurrent;
struct tarn_memory_hybrid;
struct tarn_memory_hybrid_iswa;
struct tarn_memory_hybrid_idx;

// One constructor per memory class, with the arguments in the order the class takes them; each
// returns the new module (owned by the caller) or throws.
struct tarn_memory_constructors {
    std::function<tarn_memory_i *(const tarn_model & model, bool no_alloc, const tarn_hparams & hparams,
                                  nabla_type type_k, nabla_type type_v, bool v_trans, bool offload, bool unified,
                                  uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa, tarn_swa_type swa_type,
                                  tarn_kv_cache * source, const tarn_memory_layer_filter_cb & filter,
                                  const tarn_memory_layer_reuse_cb & reuse, const tarn_memory_layer_share_cb & share,
                                  const char * infix, bool final)>
        kv_cache;

    std::function<tarn_memory_i *(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                  bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                                  uint32_t n_seq_max, uint32_t n_ubatch, tarn_kv_cache_iswa * source,
                                  const tarn_memory_layer_filter_cb & filter, const tarn_memory_layer_reuse_cb & reuse,
                                  const tarn_memory_layer_share_cb & share)>
        kv_cache_iswa;

    // The DSA and MSA caches take the same arguments.
    using dsa_constructor = std::function<tarn_memory_i *(
        const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans, bool offload,
        bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa, tarn_swa_type swa_type,
        const tarn_memory_layer_filter_cb & filter, const tarn_memory_layer_filter_cb & filter_idx,
        const tarn_memory_layer_reuse_cb & reuse)>;
    dsa_constructor kv_cache_dsa;
    dsa_constructor kv_cache_msa;

    std::function<tarn_memory_i *(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                  bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                                  uint32_t n_seq_max, uint32_t n_ubatch, const tarn_memory_layer_filter_cb & filter,
                                  const tarn_memory_layer_filter_cb & filter_idx,
                                  const tarn_memory_layer_reuse_cb & reuse)>
        kv_cache_dsa_iswa;

    std::function<tarn_memory_i *(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                  bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                                  uint32_t n_seq_max, uint32_t n_ubatch, uint32_t n_rs_seq,
                                  const tarn_memory_layer_filter_cb & filter, const tarn_memory_layer_reuse_cb & reuse)>
        kv_cache_dsv4;

    std::function<tarn_memory_i *(const tarn_model & model, bool no_alloc, nabla_type type_r, nabla_type type_s,
                                  bool offload, uint32_t mem_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                                  const tarn_memory_layer_filter_cb & filter)>
        memory_recurrent;

    std::function<tarn_memory_i *(
        const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans, uint32_t kv_size,
        uint32_t n_swa, tarn_swa_type swa_type, nabla_type type_r, nabla_type type_s, uint32_t rs_size,
        uint32_t n_seq_max, uint32_t n_rs_seq, bool offload, bool unified,
        const tarn_memory_layer_filter_cb & filter_attn, const tarn_memory_layer_filter_cb & filter_recr)>
        memory_hybrid;

    std::function<tarn_memory_i *(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                  bool v_trans, bool swa_full, uint32_t kv_size, uint32_t n_ubatch, nabla_type type_r,
                                  nabla_type type_s, uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                                  bool offload, bool unified, const tarn_memory_layer_filter_cb & filter_attn,
                                  const tarn_memory_layer_filter_cb & filter_recr)>
        memory_hybrid_iswa;

    std::function<tarn_memory_i *(
        const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans, uint32_t kv_size,
        uint32_t n_swa, tarn_swa_type swa_type, nabla_type type_r, nabla_type type_s, uint32_t rs_size,
        uint32_t n_seq_max, uint32_t n_rs_seq, bool offload, bool unified,
        const tarn_memory_layer_filter_cb & filter_attn, const tarn_memory_layer_filter_cb & filter_recr,
        const tarn_memory_layer_filter_cb & filter_idx)>
        memory_hybrid_idx;

    // The module as an ISWA cache, null when it is of another class.
    std::function<tarn_kv_cache_iswa *(tarn_memory_i * mem)> as_kv_cache_iswa;
};

// The process-wide table the memory factory constructs through. Each class sets its entry where
// the table is made; tests may replace entries while no context is being made.
tarn_memory_constructors & tarn_memory_constructors_table();

// Fills the entries of the attention caches (plain and sliding-window pair) and the ISWA cast.
void tarn_memory_install_kv_caches(tarn_memory_constructors & t);

// Fills the entries of the recurrent memory and the hybrid memories that are held.
void tarn_memory_install_recurrent(tarn_memory_constructors & t);

// Fills the entries of the sparse-attention caches (DSA, DSA with a window cache, MSA).
void tarn_memory_install_dsa(tarn_memory_constructors & t);

// Fills the entry of the DSV4 compressed cache.
void tarn_memory_install_dsv4(tarn_memory_constructors & t);
