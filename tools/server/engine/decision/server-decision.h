// Decision models: the token-level layout of a decision prompt that a DECISION task carries. The
// prompt builders fill it, the slot engine reads it while decoding and the result code reads the
// scores it points at; the task only stores, moves and frees it.
//
// Members also known by other names: option_pos = embd_pos, query_pos = anchor,
// no_shared_batch = solo, use_classifier = class_scores, token_roles = token_attrs,
// token_segments = token_groups, n_options = n_rows.
#pragma once

#include <cstdint>
#include <vector>

struct decision_layout {
    std::vector<int32_t> labels;         // answer label token ids, multi-token labels one after the other
    std::vector<int32_t> label_sizes;    // token count of each multi-token label
    std::vector<int32_t> label_pos;      // prompt positions whose outputs give the label scores
    std::vector<int32_t> embd_pos;       // prompt positions of the per-option marker tokens
    int32_t column = 0;                  // column of the embedding output that is read
    int32_t last_pos = -1;               // index of the prompt's last entry when needed; -1 otherwise
    bool solo = false;                   // never batched together with another slot's prompt
    bool all_outputs = false;            // outputs for every prompt entry
    std::vector<int32_t> token_attrs;    // per-entry attribute, copied into the batch
    int32_t n_attrs = 0;                 // attribute values used by token_attrs
    std::vector<int32_t> token_groups;   // per-entry group
    // ---- what the result reads beside the positions above ----
    int32_t anchor = -1;         // prompt position of the question row options are scored against; -1 none
    int32_t n_rows = 0;          // leading output rows whose first value is a score
    bool class_scores = false;   // the scores are the pooled class outputs of the sequence
};
