// Input batches: the caller's extended batch, the allocator that validates it into flat per-token
// arrays with per-sequence statistics, and the micro-batches it is cut into.
#pragma once

#include "tarn.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

// Sequence ids a batch, a cell and every per-sequence table can hold.
#define TARN_MAX_SEQ 256

struct tarn_memory_i;
struct tarn_vocab;

using tarn_seq_set = std::bitset<TARN_MAX_SEQ>;

// ---- extended batch ----

struct tarn_batch_ext_entry {
    tarn_token token = -1;
    bool has_embd = false;
    int64_t embd_offset = 0;   // in floats, into the embedding store
    bool has_state = false;
    int64_t state_offset = 0;   // in floats, into the state store
    int32_t embd_row = -1;      // row of an embedding source held outside the batch
    int32_t state_row = -1;     // row of a state source held outside the batch
    bool output = false;
    int32_t entry_flag = 0;
    int32_t decision_group = 0;
    std::vector<tarn_seq_id> seq_ids;   // each id once, the first added first
    std::array<tarn_pos, 4> pos = {0, 0, 0, 0};
};

struct tarn_batch_ext {
    uint64_t capacity = 0;
    uint64_t n_embd = 0;       // default embedding width
    uint64_t n_embd_alt = 0;   // the other width a first embedding may have
    uint64_t n_state = 0;      // state-embedding width; 0: states are refused
    uint32_t n_seq_max = 0;
    tarn_memory_i * memory = nullptr;   // borrowed from the context
    uint32_t n_vocab = 0;
    uint64_t n_pos_per_embd = 1;
    uint64_t n_embd_set = 0;   // width fixed by the first accepted embedding, 0 until then

    std::vector<tarn_batch_ext_entry> entries;
    std::vector<float> embd_store;
    std::vector<float> state_store;
};

// State-embedding width a context of that type accepts for the model.
uint64_t tarn_state_embd_width(int32_t ctx_type, const struct tarn_model * model);

// ---- micro-batch ----

struct tarn_ubatch {
    bool equal_seqs() const { return b_equal_seqs != 0; }
    bool is_mixed() const { return type != nullptr; }

    uint32_t b_equal_seqs = 0;   // n_seqs runs of equal length, one per sequence set
    uint32_t n_tokens = 0;
    uint32_t n_seq_tokens = 0;   // n_tokens / n_seqs
    uint32_t n_seqs = 0;
    uint32_t n_seqs_unq = 0;
    uint32_t n_pos = 0;   // position components per token

    tarn_token * token = nullptr;
    float * embd = nullptr;
    float * embd_state = nullptr;
    int32_t * embd_row = nullptr;
    tarn_pos * pos = nullptr;   // component-major: component m of token i at m * n_tokens + i
    int32_t * n_seq_id = nullptr;
    tarn_seq_id ** seq_id = nullptr;
    tarn_seq_id * seq_id_unq = nullptr;
    int32_t * seq_idx = nullptr;   // TARN_MAX_SEQ entries; -1 for an absent id
    int8_t * output = nullptr;
    int8_t * type = nullptr;   // 1 for an embedding entry; present only in a mixed micro-batch
    int32_t * entry_flag = nullptr;
    int32_t * decision_group = nullptr;

    struct data_t {
        std::vector<tarn_token> token;   // always one value per token
        std::vector<float> embd;
        std::vector<float> embd_state;
        std::vector<int32_t> embd_row;
        std::vector<int32_t> embd_state_row;
        std::vector<tarn_pos> pos;
        std::vector<int32_t> n_seq_id;
        std::vector<tarn_seq_id *> seq_id;
        std::vector<tarn_seq_id> seq_id_unq;
        std::vector<int32_t> seq_idx;
        std::vector<int8_t> output;
        std::vector<int8_t> type;
        std::vector<int32_t> batch_idxs;   // batch index of every token
        std::vector<int32_t> entry_flag;
        std::vector<int32_t> decision_group;
        std::vector<tarn_seq_id> seq_id_data;
    };

    // Every copy keeps the arrays alive.
    std::shared_ptr<data_t> data;
};

// ---- batch allocator ----

struct tarn_batch_allocr {
    tarn_batch_allocr(uint32_t n_pos_per_embd, bool allow_mixed);

    // Validates the batch against the vocabulary, the sequence limit and the positions its memory
    // holds; false after an error line. With output_all every entry becomes an output.
    bool init(const tarn_batch_ext & batch, const tarn_vocab & vocab, bool output_all);

    uint32_t get_n_tokens() const { return (uint32_t) n_tokens; }
    uint32_t get_n_outputs() const { return n_outputs; }
    uint32_t get_n_used() const { return n_used; }
    std::vector<int32_t> & get_out_ids() { return out_ids; }

    // Smallest and largest position of the sequence in the batch; -1 when absent.
    tarn_pos seq_pos_min(tarn_seq_id s) const;
    tarn_pos seq_pos_max(tarn_seq_id s) const;
    uint32_t get_n_seq_max() const { return n_seq_max; }
    // Some entry lists more than one sequence.
    bool has_coupled() const { return has_cpl; }

    // ---- splitting ----
    void split_reset();
    tarn_ubatch split_in_order(uint32_t n_ubatch);
    // With seq_stream, `sequential` asks for consecutive streams of that map (sequence id to cache
    // stream) in ascending sequence order instead of consecutive sequence ids.
    tarn_ubatch split_equal(uint32_t n_ubatch, bool sequential, uint32_t n_keep_tail,
                            const std::vector<uint32_t> * seq_stream = nullptr);
    tarn_ubatch split_by_seq_set(uint32_t n_ubatch);
    tarn_ubatch ubatch_for_reserve(uint32_t n_seq_tokens, uint32_t n_seqs);
    void ubatch_print(const tarn_ubatch & ubatch, int level) const;

    // ---- the batch view read by decode and encode ----
    int32_t n_tokens = 0;
    const tarn_token * token = nullptr;
    const float * embd = nullptr;
    const tarn_pos * pos = nullptr;
    const int32_t * n_seq_id = nullptr;
    tarn_seq_id * const * seq_id = nullptr;
    const int8_t * output = nullptr;

private:
    tarn_ubatch ubatch_add(const std::vector<int32_t> & idxs, uint32_t n_seqs, bool equal_seqs);
    void clear_batch();
    bool check_memory(const tarn_batch_ext & batch, bool has_tokens, bool mixed) const;

    const tarn_vocab * vocab = nullptr;

    uint32_t n_pos_per_embd;
    bool allow_mixed;

    uint32_t n_embd = 0;
    uint32_t n_embd_state = 0;
    uint32_t n_seq_max = 0;
    uint32_t n_outputs = 0;

    std::vector<tarn_token> b_token;
    std::vector<float> b_embd;
    std::vector<int8_t> b_type;
    std::vector<float> b_embd_state;
    std::vector<int32_t> b_embd_row;
    std::vector<int32_t> b_embd_state_row;
    std::vector<tarn_seq_id> seq_id_data;
    std::vector<tarn_pos> b_pos;
    std::vector<int32_t> b_n_seq_id;
    std::vector<tarn_seq_id *> b_seq_id;
    std::vector<tarn_seq_id> seq_id_unq;
    std::vector<int32_t> seq_idx;
    std::vector<int8_t> b_output;
    std::vector<int32_t> entry_flag;
    std::vector<int32_t> decision_group;

    bool has_cpl = false;

    std::vector<std::set<tarn_pos>> seq_pos;   // per sequence: first position component of its entries
    std::vector<tarn_seq_set> seq_cpl;         // seq_cpl[s][t]: an entry lists t first and s later
    std::vector<tarn_seq_set> seq_set;         // per entry
    std::unordered_map<tarn_seq_set, std::vector<int32_t>> seq_set_map;   // set -> ascending indices

    std::vector<int32_t> out_ids;
    uint32_t n_used = 0;
    std::vector<bool> used;

    int32_t debug = 0;
};
