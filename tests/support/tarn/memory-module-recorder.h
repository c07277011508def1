/*
 * Swaps the table that memory modules are constructed through, so that creating a context yields
 * plain records of the constructor arguments. A table entry gets a fresh record from one shared
 * factory, fills the fields common to its family through a helper, and then sets the few arguments
 * peculiar to its own class. The caller reads the outcome back from the resulting module, using
 * the class name to know which fields carry meaning. The table is shared state: it is saved before
 * the first entry is replaced and put back by the destructor, so contexts have to be created
 * inside the recorder's scope. The records do not refer to the recorder and can outlive it.
 */
#pragma once
// Recording stand-ins for the memory module classes: while a memory_recorder lives, every entry
// of the memory constructor table makes a module that records which class was asked for and the
// arguments it got (callbacks included). Header-only: only programs linked with the model library
// use it.
#include "fake-memory.h"
#include "memory/tarn-memory-modules.h"
#include "tarn.h"

#include <memory>
#include <string>

namespace tarn_test {

// One flat record serves all the module classes, so a field whose argument the class does not take
// keeps its default. After a recurrent memory is recorded, for instance, type_k and type_v are
// still NABLA_TYPE_COUNT, kv_size is 0 and unified is false. A default bool or zero therefore
// proves nothing until cls shows that the constructor takes that argument.
struct recorded_memory : fake_memory {
    std::string cls;   // the class asked for, e.g. "tarn_kv_cache_iswa"

    // Borrowed address of the caller's model, good for identity checks; the model has to live as
    // long as anyone dereferences this.
    const tarn_model * model = nullptr;
    const tarn_hparams * hparams = nullptr;   // tarn_kv_cache only
    bool no_alloc = false;
    // The COUNT default tells a type that was not passed apart from one that was: pure KV caches
    // leave type_r and type_s at it, the recurrent memory leaves type_k and type_v.
    nabla_type type_k = NABLA_TYPE_COUNT;
    nabla_type type_v = NABLA_TYPE_COUNT;
    nabla_type type_r = NABLA_TYPE_COUNT;
    nabla_type type_s = NABLA_TYPE_COUNT;
    bool v_trans = false;
    bool offload = false;
    bool swa_full = false;
    bool unified = false;
    uint32_t kv_size = 0;   // also the recurrent memory's mem_size
    uint32_t n_seq_max = 0;
    uint32_t n_ubatch = 0;
    uint32_t n_swa = 0;
    tarn_swa_type swa_type = TARN_SWA_TYPE_NONE;
    // Taken from rs_size by the hybrids and from mem_size by the plain recurrent memory.
    uint32_t rs_size = 0;
    uint32_t n_rs_seq = 0;
    // Untyped because it holds either a tarn_kv_cache or a tarn_kv_cache_iswa pointer, depending
    // on cls; compare it by address.
    const void * source = nullptr;
    std::string infix;
    bool final = false;

    tarn_memory_layer_filter_cb filter;   // main or attention filter
    // Used for the recurrent memory and the hybrids alike, so a check on recurrent layers reads
    // the same field for both.
    tarn_memory_layer_filter_cb filter_recr;
    tarn_memory_layer_filter_cb filter_idx;
    tarn_memory_layer_reuse_cb reuse;
    tarn_memory_layer_share_cb share;
};

// Installs the recording constructors; the previous table comes back at the end of its scope.
class memory_recorder {
public:
    // The copy in saved_ is taken in the initialiser list, before the body overwrites entries
    // through the reference t. Saving any later would make the destructor restore recording
    // entries.
    memory_recorder() : saved_(tarn_memory_constructors_table()) {
        tarn_memory_constructors & t = tarn_memory_constructors_table();
        t.kv_cache = [](const tarn_model & model, bool no_alloc, const tarn_hparams & hparams, nabla_type type_k,
                        nabla_type type_v, bool v_trans, bool offload, bool unified, uint32_t kv_size,
                        uint32_t n_seq_max, uint32_t n_swa, tarn_swa_type swa_type, tarn_kv_cache * source,
                        const tarn_memory_layer_filter_cb & filter, const tarn_memory_layer_reuse_cb & reuse,
                        const tarn_memory_layer_share_cb & share, const char * infix, bool final) {
            recorded_memory * r = make("tarn_kv_cache", model, no_alloc);
            // Only this constructor receives hyper-parameters apart from the model, so they may be
            // a different object from the model's own; the address is kept, not a copy.
            r->hparams = &hparams;
            set_kv(*r, type_k, type_v, v_trans, offload, unified, kv_size, n_seq_max);
            r->n_swa = n_swa;
            r->swa_type = swa_type;
            r->source = source;
            r->filter = filter;
            r->reuse = reuse;
            r->share = share;
            // Copies the characters into a std::string, so the record does not depend on the
            // caller's buffer; infix must not be null.
            r->infix = infix;
            r->final = final;
            return r;
        };
        t.kv_cache_iswa = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                             bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                             uint32_t n_seq_max, uint32_t n_ubatch, tarn_kv_cache_iswa * source,
                             const tarn_memory_layer_filter_cb & filter, const tarn_memory_layer_reuse_cb & reuse,
                             const tarn_memory_layer_share_cb & share) {
            recorded_memory * r = make("tarn_kv_cache_iswa", model, no_alloc);
            set_kv(*r, type_k, type_v, v_trans, offload, unified, kv_size, n_seq_max);
            r->swa_full = swa_full;
            r->n_ubatch = n_ubatch;
            r->source = source;
            r->filter = filter;
            r->reuse = reuse;
            r->share = share;
            return r;
        };
        // These two classes share one constructor signature, so a single factory serves both and
        // only the recorded name differs.
        t.kv_cache_dsa = dsa("tarn_kv_cache_dsa");
        t.kv_cache_msa = dsa("tarn_kv_cache_msa");
        t.kv_cache_dsa_iswa = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                 bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                                 uint32_t n_seq_max, uint32_t n_ubatch, const tarn_memory_layer_filter_cb & filter,
                                 const tarn_memory_layer_filter_cb & filter_idx,
                                 const tarn_memory_layer_reuse_cb & reuse) {
            recorded_memory * r = make("tarn_kv_cache_dsa_iswa", model, no_alloc);
            set_kv(*r, type_k, type_v, v_trans, offload, unified, kv_size, n_seq_max);
            r->swa_full = swa_full;
            r->n_ubatch = n_ubatch;
            r->filter = filter;
            r->filter_idx = filter_idx;
            r->reuse = reuse;
            return r;
        };
        t.kv_cache_dsv4 = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                             bool v_trans, bool offload, bool swa_full, bool unified, uint32_t kv_size,
                             uint32_t n_seq_max, uint32_t n_ubatch, uint32_t n_rs_seq,
                             const tarn_memory_layer_filter_cb & filter, const tarn_memory_layer_reuse_cb & reuse) {
            recorded_memory * r = make("tarn_kv_cache_dsv4", model, no_alloc);
            set_kv(*r, type_k, type_v, v_trans, offload, unified, kv_size, n_seq_max);
            r->swa_full = swa_full;
            r->n_ubatch = n_ubatch;
            // A KV cache that also takes n_rs_seq; rs_size stays 0 here because this constructor
            // has no such argument.
            r->n_rs_seq = n_rs_seq;
            r->filter = filter;
            r->reuse = reuse;
            return r;
        };
        t.memory_recurrent = [](const tarn_model & model, bool no_alloc, nabla_type type_r, nabla_type type_s,
                                bool offload, uint32_t mem_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                                const tarn_memory_layer_filter_cb & filter) {
            recorded_memory * r = make("tarn_memory_recurrent", model, no_alloc);
            r->type_r = type_r;
            r->type_s = type_s;
            r->offload = offload;
            // The size goes to rs_size and kv_size stays 0, which keeps the recurrent size in the
            // same field as for the hybrids.
            r->rs_size = mem_size;
            r->n_seq_max = n_seq_max;
            r->n_rs_seq = n_rs_seq;
            // Stored as the recurrent filter although it is the only one passed; the attention
            // filter stays empty.
            r->filter_recr = filter;
            return r;
        };
        t.memory_hybrid = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                             bool v_trans, uint32_t kv_size, uint32_t n_swa, tarn_swa_type swa_type, nabla_type type_r,
                             nabla_type type_s, uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload,
                             bool unified, const tarn_memory_layer_filter_cb & filter_attn,
                             const tarn_memory_layer_filter_cb & filter_recr) {
            recorded_memory * r = make("tarn_memory_hybrid", model, no_alloc);
            // Covers the arguments the three hybrids have in common; what remains is the window
            // setting, which is n_swa and swa_type here but swa_full and n_ubatch in the ISWA
            // variant.
            set_hybrid(*r, type_k, type_v, v_trans, kv_size, type_r, type_s, rs_size, n_seq_max, n_rs_seq, offload,
                       unified, filter_attn, filter_recr);
            r->n_swa = n_swa;
            r->swa_type = swa_type;
            return r;
        };
        t.memory_hybrid_iswa = [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v,
                                  bool v_trans, bool swa_full, uint32_t kv_size, uint32_t n_ubatch, nabla_type type_r,
                                  nabla_type type_s, uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq,
                                  bool offload, bool unified, const tarn_memory_layer_filter_cb & filter_attn,
                                  const tarn_memory_layer_filter_cb & filter_recr) {
            recorded_memory * r = make("tarn_memory_hybrid_iswa", model, no_alloc);
            set_hybrid(*r, type_k, type_v, v_trans, kv_size, type_r, type_s, rs_size, n_seq_max, n_rs_seq, offload,
                       unified, filter_attn, filter_recr);
            r->swa_full = swa_full;
            r->n_ubatch = n_ubatch;
            return r;
        };
        t.memory_hybrid_idx =
            [](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
               uint32_t kv_size, uint32_t n_swa, tarn_swa_type swa_type, nabla_type type_r, nabla_type type_s,
               uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload, bool unified,
               const tarn_memory_layer_filter_cb & filter_attn, const tarn_memory_layer_filter_cb & filter_recr,
               const tarn_memory_layer_filter_cb & filter_idx) {
                recorded_memory * r = make("tarn_memory_hybrid_idx", model, no_alloc);
                set_hybrid(*r, type_k, type_v, v_trans, kv_size, type_r, type_s, rs_size, n_seq_max, n_rs_seq, offload,
                           unified, filter_attn, filter_recr);
                r->n_swa = n_swa;
                r->swa_type = swa_type;
                r->filter_idx = filter_idx;
                return r;
            };
        // A recorded ISWA cache stands for itself as the source handle.
        t.as_kv_cache_iswa = [](tarn_memory_i * mem) -> tarn_kv_cache_iswa * {
            // The cast gives null for a null mem and for a module that is not a record. The name
            // check is still needed because all records have the same C++ type: a recorded
            // "tarn_kv_cache" passes the cast but must not count as an ISWA cache.
            auto * r = dynamic_cast<recorded_memory *>(mem);
            // The result is only a handle, as no tarn_kv_cache_iswa object exists at that address
            // and its members must not be touched. Passed back in as source, it is stored
            // unchanged, so a test can compare the second record's source with the address of the
            // first.
            return r != nullptr && r->cls == "tarn_kv_cache_iswa" ? reinterpret_cast<tarn_kv_cache_iswa *>(r) : nullptr;
        };
    }
    // Restores the whole table at once, so nested recorders must end in reverse order of creation,
    // as local scopes do. Ending the outer one first would let the inner one bring the outer's
    // recording entries back.
    ~memory_recorder() { tarn_memory_constructors_table() = saved_; }
    // A copy would run the restoring destructor a second time and could overwrite entries
    // installed in between.
    memory_recorder(const memory_recorder &) = delete;
    memory_recorder & operator=(const memory_recorder &) = delete;

private:
    // Sets what all constructors have in common. The recorder keeps no pointer to the new object,
    // so deleting it falls to whoever receives it from the table entry.
    static recorded_memory * make(const char * cls, const tarn_model & model, bool no_alloc) {
        auto * r = new recorded_memory();
        r->cls = cls;
        r->model = &model;
        r->no_alloc = no_alloc;
        return r;
    }
    // The three bools and the two integers at the end are adjacent and of like type, so swapped
    // arguments would compile and be recorded under the wrong name; keep the calls in this order.
    static void set_kv(recorded_memory & r, nabla_type type_k, nabla_type type_v, bool v_trans, bool offload,
                       bool unified, uint32_t kv_size, uint32_t n_seq_max) {
        r.type_k = type_k;
        r.type_v = type_v;
        r.v_trans = v_trans;
        r.offload = offload;
        r.unified = unified;
        r.kv_size = kv_size;
        r.n_seq_max = n_seq_max;
    }
    // Takes offload and unified near the end, following the hybrid constructors, and reorders them
    // for set_kv, which also stores n_seq_max.
    static void set_hybrid(recorded_memory & r, nabla_type type_k, nabla_type type_v, bool v_trans, uint32_t kv_size,
                           nabla_type type_r, nabla_type type_s, uint32_t rs_size, uint32_t n_seq_max,
                           uint32_t n_rs_seq, bool offload, bool unified,
                           const tarn_memory_layer_filter_cb & filter_attn,
                           const tarn_memory_layer_filter_cb & filter_recr) {
        set_kv(r, type_k, type_v, v_trans, offload, unified, kv_size, n_seq_max);
        r.type_r = type_r;
        r.type_s = type_s;
        r.rs_size = rs_size;
        r.n_rs_seq = n_rs_seq;
        r.filter = filter_attn;
        r.filter_recr = filter_recr;
    }
    // Builds an entry that remembers its class name. The lambda captures the pointer and not the
    // text, so cls must stay valid while the entry is installed; the string literals passed above
    // do.
    static tarn_memory_constructors::dsa_constructor dsa(const char * cls) {
        return [cls](const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                     bool offload, bool unified, uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa,
                     tarn_swa_type swa_type, const tarn_memory_layer_filter_cb & filter,
                     const tarn_memory_layer_filter_cb & filter_idx, const tarn_memory_layer_reuse_cb & reuse) {
            recorded_memory * r = make(cls, model, no_alloc);
            set_kv(*r, type_k, type_v, v_trans, offload, unified, kv_size, n_seq_max);
            r->n_swa = n_swa;
            r->swa_type = swa_type;
            r->filter = filter;
            r->filter_idx = filter_idx;
            r->reuse = reuse;
            return r;
        };
    }

    // Held by value, so replacing entries in the live table leaves this copy untouched.
    tarn_memory_constructors saved_;
};

// A context on `model` made while recorded modules stand in for its memory: a stand-in model has
// no layer devices for a real KV cache. Null when the context cannot be made.
inline tarn_context * init_with_recorded_memory(tarn_model * model, const tarn_context_params & params) {
    // Must be a named local: it lives until the return expression has been evaluated, so the
    // entries are in place for the whole initialisation and the earlier table is back before the
    // caller continues. Modules constructed through the table after that are no longer recorded.
    memory_recorder stand_in_memory;
    return tarn_init_from_model(model, params);
}

}   // namespace tarn_test
