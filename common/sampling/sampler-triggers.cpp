/*
 * Tokenizes preserved texts and trigger words and stores the results in the sampling parameters.
 * The trigger step reads the preserved set that the other step fills, so their order matters.
 */
#include "sampler-triggers.h"

#include "base/common-tokens.h"
#include "nabla.h"

#include <stdexcept>

namespace {

// Compared with and written to trigger.type, so they must agree with the type values that the
// grammar sampler's setup switches on.
constexpr int32_t TRIGGER_TOKEN = 0;
constexpr int32_t TRIGGER_WORD = 1;

}   // namespace

void common_preserved_tokens_resolve(common_sampling_params & sparams, const struct tarn_vocab * vocab,
                                     const std::vector<std::string> & texts) {
    NABLA_ASSERT(vocab != nullptr);
    for (const std::string & text : texts) {
        const std::vector<tarn_token> ids = common_text_to_tokens(vocab, text, false, true);
        if (ids.size() == 1) {
            sparams.preserved_tokens.insert(ids[0]);
        }
    }
}

void common_grammar_triggers_resolve(common_sampling_params & sparams, const struct tarn_vocab * vocab,
                                     std::vector<common_grammar_trigger> triggers) {
    NABLA_ASSERT(vocab != nullptr);
    for (common_grammar_trigger & trigger : triggers) {
        if (trigger.type == TRIGGER_WORD) {
            const std::vector<tarn_token> ids = common_text_to_tokens(vocab, trigger.value, false, true);
            if (ids.size() == 1) {
                // A throw here leaves the triggers before this one already appended.
                if (sparams.preserved_tokens.count(ids[0]) == 0) {
                    throw std::runtime_error("Grammar trigger word should be marked as preserved token: " +
                                             trigger.value);
                }
                trigger.type = TRIGGER_TOKEN;
                trigger.token = ids[0];
            } else {
                // Stays a word trigger, matched later by its escaped text.
                trigger.token = -1;
            }
        }
        sparams.grammar_triggers.push_back(std::move(trigger));
    }
    // Tests the whole list, so triggers present before this call also satisfy a lazy grammar.
    if (sparams.grammar_lazy && sparams.grammar_triggers.empty()) {
        throw std::runtime_error("Error: no triggers set for lazy grammar!");
    }
}
