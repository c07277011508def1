// Preparing a request's lazy-grammar triggers and preserved tokens for the grammar sampler: texts
// that are single tokens of the vocabulary become token ids.
#pragma once

#include "params/common-params.h"

#include <string>
#include <vector>

// Adds the id of every text that tokenizes (special tokens parsed) to exactly one token to the
// preserved tokens; other texts are ignored. A null vocabulary is fatal.
void common_preserved_tokens_resolve(common_sampling_params & sparams, const struct tarn_vocab * vocab,
                                     const std::vector<std::string> & texts);

// Appends the triggers: a word that is one token becomes a token trigger and must be preserved
// (std::runtime_error "Grammar trigger word should be marked as preserved token: <word>"); then a
// lazy grammar without triggers throws std::runtime_error "Error: no triggers set for lazy
// grammar!". Resolve the preserved tokens first. A null vocabulary is fatal.
void common_grammar_triggers_resolve(common_sampling_params & sparams, const struct tarn_vocab * vocab,
                                     std::vector<common_grammar_trigger> triggers);
