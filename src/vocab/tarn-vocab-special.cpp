// The last stage of loading: special tokens found by their texts and repaired, unused control
// tokens marked, the end-of-generation set, the special-token and piece caches, and the strip
// attributes some models need by name.
#include "loader/tarn-arch.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model-loader.h"
#include "tarn-vocab.h"

#include <algorithm>
#include <unordered_map>

namespace {

// What a token text means to this stage, as bits: which special field it may fill, whether it
// ends generation, whether it is forced to USER_DEFINED.
enum special_text_bit : uint32_t {
    // Separate bits, so that one text can carry several meanings: "<|im_end|>" is listed under
    // both TEXT_EOT and TEXT_EOG and gets 1 + 256 = 257.
    TEXT_EOT = 1u << 0,
    TEXT_EOM = 1u << 1,
    TEXT_FIM_PRE = 1u << 2,
    TEXT_FIM_SUF = 1u << 3,
    TEXT_FIM_MID = 1u << 4,
    TEXT_FIM_PAD = 1u << 5,
    TEXT_FIM_REP = 1u << 6,
    TEXT_FIM_SEP = 1u << 7,
    TEXT_EOG = 1u << 8,
    TEXT_EOG_FLINT = 1u << 9,   // ends generation only for the FLINT pre-tokenizer
    TEXT_USER_DEFINED = 1u << 10,
};

// Runs parallel to the fields array in load_special_tokens: the same index must mean the same
// field in both, or an id is stored in the wrong one.
constexpr uint32_t FIELD_BITS[] = {TEXT_EOT,     TEXT_EOM,     TEXT_FIM_PRE, TEXT_FIM_SUF,
                                   TEXT_FIM_MID, TEXT_FIM_PAD, TEXT_FIM_REP, TEXT_FIM_SEP};

// One table of every text this stage looks for, so that a token costs one lookup.
const std::unordered_map<std::string, uint32_t> & special_texts() {
    // Built by the lambda on the first call and shared afterwards; initialization of a
    // function-local static is thread-safe, and the table is const from then on.
    static const std::unordered_map<std::string, uint32_t> table = [] {
        std::unordered_map<std::string, uint32_t> t;
        const auto add = [&t](uint32_t bit, std::initializer_list<const char *> texts) {
            for (const char * text : texts) {
                // A text seen for the first time starts at 0, and a repeated one gains a bit
                // instead of losing its earlier ones. A plain assignment would leave "<|im_end|>"
                // with TEXT_EOG only.
                t[text] |= bit;
            }
        };
        // The split literals are needed because a hex escape takes in every hex digit that follows
        // it: "\x9C" directly before "end" would swallow the e. Before "of" or "sentence" no split
        // is needed, since o and s are not hex digits.
        add(TEXT_EOT, {"<|eot_id|>", "<|im_end|>", "<|end|>", "<end_of_turn>", "<|endoftext|>", "<|end_of_text|>",
                       "<EOT>", "_<EOT>", "[EOT]",
                       "<\xEF\xBD\x9C"
                       "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>",
                       "<end_of_utterance>"});
        add(TEXT_EOM, {"<|eom_id|>"});
        add(TEXT_FIM_PRE, {"<|fim_prefix|>", "<fim-prefix>", "<fim_prefix>",
                           "<\xEF\xBD\x9C"
                           "fim\xE2\x96\x81"
                           "begin\xEF\xBD\x9C>",
                           "<PRE>", "\xE2\x96\x81<PRE>", "<|code_prefix|>", "<|prefix|>", "<|plamo:fim_prefix|>"});
        add(TEXT_FIM_SUF, {"<|fim_suffix|>", "<fim-suffix>", "<fim_suffix>",
                           "<\xEF\xBD\x9C"
                           "fim\xE2\x96\x81hole\xEF\xBD\x9C>",
                           "<SUF>", "\xE2\x96\x81<SUF>", "<|code_suffix|>", "<|suffix|>", "<|plamo:fim_suffix|>"});
        add(TEXT_FIM_MID, {"<|fim_middle|>", "<fim-middle>", "<fim_middle>",
                           "<\xEF\xBD\x9C"
                           "fim\xE2\x96\x81"
                           "end\xEF\xBD\x9C>",
                           "<MID>", "\xE2\x96\x81<MID>", "<|code_middle|>", "<|middle|>", "<|plamo:fim_middle|>"});
        add(TEXT_FIM_PAD, {"<|fim_pad|>", "<fim-pad>", "<fim_pad>", "<PAD>", "[PAD]"});
        add(TEXT_FIM_REP, {"<|fim_repo|>", "<|repo_name|>", "<fim-repo>", "<REPO>", "<reponame>"});
        add(TEXT_FIM_SEP, {"<|file_sep|>", "<|plamo:file_separator|>"});
        // Every text listed under TEXT_EOT and TEXT_EOM is repeated here. Keep it so when adding
        // one, otherwise the id found by text in step 1 is missed by step 4 and only enters the
        // set in step 7, with a warning.
        add(TEXT_EOG, {"<|eot_id|>",
                       "<|eot|>",
                       "<|im_end|>",
                       "<|end|>",
                       "<|return|>",
                       "<|call|>",
                       "<|flush|>",
                       "<|calls|>",
                       "<end_of_turn>",
                       "<|endoftext|>",
                       "</s>",
                       "<|eom_id|>",
                       "<EOT>",
                       "_<EOT>",
                       "[EOT]",
                       "[EOS]",
                       "<|end_of_text|>",
                       "<end_of_utterance>",
                       "<eos>",
                       "<turn|>",
                       "<|tool_response>",
                       "<\xEF\xBD\x9C"
                       "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>",
                       "[e~[",
                       "<|content_model_end_sampling|>",
                       "<|ifm|im_end|>"});
        add(TEXT_EOG_FLINT, {"<|user|>", "<|observation|>"});
        add(TEXT_USER_DEFINED, {"<|channel|>", "<|message|>", "<|start|>", "<|constrain|>"});
        return t;
    }();
    return table;
}

uint32_t special_text_bits(const std::string & text) {
    const auto & table = special_texts();
    const auto it = table.find(text);
    return it != table.end() ? it->second : 0;
}

// Compares case-sensitively, which is why the general name is lowered before it is tested.
bool contains(const std::string & haystack, const char * needle) { return haystack.find(needle) != std::string::npos; }

}   // namespace

// Expects both token tables, pre_type and the special ids from the metadata to be in place, with
// TARN_TOKEN_NULL for ids not named. The steps build on each other: attributes are settled first,
// the special-token cache is then collected from them, and the last step walks that cache.
void tarn_vocab::impl::load_special_tokens(tarn_model_loader & ml, const llm_kv & kv) {
    const char * tag = "load";

    // The map's texts by ascending id: where several texts of one field are tokens, the lowest id wins.
    std::vector<const std::string *> text_of(id_to_token.size(), nullptr);
    for (const auto & entry : token_to_id) {
        // Stores pointers to the keys of token_to_id, so that map must not change during this
        // function. An id outside the table throws std::out_of_range, and so does a negative one,
        // which turns into a huge index.
        text_of.at((size_t) entry.second) = &entry.first;
    }
    std::vector<uint32_t> bits_of(text_of.size(), 0);
    for (size_t id = 0; id < text_of.size(); id++) {
        // An id that no map entry points to, such as one of two tokens with the same text, gets 0
        // and is passed over by steps 1, 4 and 5.
        bits_of[id] = text_of[id] != nullptr ? special_text_bits(*text_of[id]) : 0;
    }

    // Adds CONTROL and keeps the other attributes. It is called only for ids with a bit set, so
    // text_of[id] is not null here. A token matched in step 1 and again in step 4 is warned about
    // once, because the second call finds the attribute already there.
    const auto repair_control = [&](tarn_token id) {
        token_data & token = id_to_token.at(id);
        if (!(token.attr & TARN_TOKEN_ATTR_CONTROL)) {
            TARN_LOG_WARN("%s: control-looking token: %6d '%s' was not control-type; this is probably a bug in the "
                          "model. its type will be overridden\n",
                          tag, id, text_of[id]->c_str());
            token.attr = (tarn_token_attr) (token.attr | TARN_TOKEN_ATTR_CONTROL);
        }
    };

    // 1. special ids by text; ids the metadata named stay
    tarn_token * const fields[] = {&special_eot_id,     &special_eom_id,     &special_fim_pre_id, &special_fim_suf_id,
                                   &special_fim_mid_id, &special_fim_pad_id, &special_fim_rep_id, &special_fim_sep_id};
    for (size_t id = 0; id < bits_of.size(); id++) {
        if (bits_of[id] == 0) {
            continue;
        }
        for (size_t f = 0; f < sizeof(fields) / sizeof(fields[0]); f++) {
            // The null test keeps ids from the metadata and also makes the first match final: with
            // "<|endoftext|>" at id 3 and "<|im_end|>" at id 7, special_eot_id becomes 3 and the
            // later token does not replace it.
            if (*fields[f] == TARN_TOKEN_NULL && (bits_of[id] & FIELD_BITS[f])) {
                *fields[f] = (tarn_token) id;
                repair_control((tarn_token) id);
            }
        }
    }

    // 2. unused control tokens
    uint32_t n_unused = 0;
    for (token_data & token : id_to_token) {
        if (!(token.attr & TARN_TOKEN_ATTR_CONTROL)) {
            continue;
        }
        // Only control tokens get this far, so an ordinary word containing "unused" keeps its
        // attributes. The count below also includes tokens that had the attribute before.
        if (!(token.attr & TARN_TOKEN_ATTR_UNUSED) && contains(token.text, "unused")) {
            token.attr = (tarn_token_attr) (token.attr | TARN_TOKEN_ATTR_UNUSED);
        }
        if (token.attr & TARN_TOKEN_ATTR_UNUSED) {
            n_unused++;
        }
    }
    TARN_LOG_INFO("%s: %u unused tokens\n", tag, n_unused);

    // 3. the set starts with the fill-in-the-middle pad, repository and separator tokens
    special_eog_ids.clear();
    for (tarn_token id : {special_fim_pad_id, special_fim_rep_id, special_fim_sep_id}) {
        if (id != TARN_TOKEN_NULL) {
            special_eog_ids.insert(id);
        }
    }

    // 4. end-of-generation texts
    const uint32_t eog_bits = TEXT_EOG | (pre_type == TARN_VOCAB_PRE_TYPE_FLINT ? (uint32_t) TEXT_EOG_FLINT : 0u);
    for (size_t id = 0; id < bits_of.size(); id++) {
        // For other pre-tokenizers than FLINT the mask leaves out TEXT_EOG_FLINT, so "<|user|>"
        // and "<|observation|>" do not end generation there.
        if (bits_of[id] & eog_bits) {
            special_eog_ids.insert((tarn_token) id);
            repair_control((tarn_token) id);
            continue;
        }
        const tarn_token_attr attr = id_to_token[id].attr;
        if ((attr & TARN_TOKEN_ATTR_CONTROL) && !(attr & TARN_TOKEN_ATTR_UNUSED) &&
            special_eog_ids.count((tarn_token) id) == 0) {
            TARN_LOG_DEBUG("%s: control token: %6d '%s' is not marked as EOG\n", tag, (int) id, text_of[id]->c_str());
        }
    }

    // 5. texts forced to USER_DEFINED
    for (size_t id = 0; id < bits_of.size(); id++) {
        if (bits_of[id] & TEXT_USER_DEFINED) {
            token_data & token = id_to_token[id];
            TARN_LOG_WARN("%s: setting token '%s' (%d) attribute to USER_DEFINED (%u), old attributes: %u\n", tag,
                          text_of[id]->c_str(), (int) id, (unsigned) TARN_TOKEN_ATTR_USER_DEFINED,
                          (unsigned) token.attr);
            // Assigned, not added: CONTROL, UNUSED and any other attribute are dropped.
            token.attr = TARN_TOKEN_ATTR_USER_DEFINED;
        }
    }

    // 6. SOPRANO's EOS ends generation without a word
    if (pre_type == TARN_VOCAB_PRE_TYPE_SOPRANO && special_eos_id != TARN_TOKEN_NULL) {
        // With the id already inserted, the EOS test in step 7 finds it and does not warn.
        special_eog_ids.insert(special_eos_id);
    }

    // 7. the named end tokens always end generation
    if (special_eos_id != TARN_TOKEN_NULL && special_eog_ids.count(special_eos_id) == 0) {
        special_eog_ids.insert(special_eos_id);
        TARN_LOG_WARN("%s: special_eos_id is not in special_eog_ids - the tokenizer config may be incorrect\n", tag);
    }
    if (special_eot_id != TARN_TOKEN_NULL && special_eog_ids.count(special_eot_id) == 0) {
        special_eog_ids.insert(special_eot_id);
        TARN_LOG_WARN("%s: special_eot_id is not in special_eog_ids - the tokenizer config may be incorrect\n", tag);
    }
    if (special_eom_id != TARN_TOKEN_NULL && special_eog_ids.count(special_eom_id) == 0) {
        special_eog_ids.insert(special_eom_id);
        TARN_LOG_WARN("%s: special_eom_id is not in special_eog_ids - the tokenizer config may be incorrect\n", tag);
    }

    // 8. the list, and "<|end|>" out of the set where the return/call/flush tokens end turns instead
    TARN_LOG_INFO("%s: printing all EOG tokens:\n", tag);
    bool has_return = false;
    bool has_call = false;
    bool has_flush = false;
    tarn_token end_id = TARN_TOKEN_NULL;
    for (const tarn_token id : special_eog_ids) {
        // The set can hold ids that came straight from the metadata, so at() checks them and
        // throws std::out_of_range for a bad one. Step 9 walks the same set and can therefore
        // index directly.
        const std::string & text = id_to_token.at(id).text;
        // Printed before the removals in this step and the next, so the log may list "<|end|>" or
        // "</s>" although they leave the set afterwards.
        TARN_LOG_INFO("%s:   - %d ('%s')\n", tag, id, text.c_str());
        if (text == "<|return|>") {
            has_return = true;
        } else if (text == "<|call|>" || text == "<|calls|>") {
            has_call = true;
        } else if (text == "<|flush|>") {
            has_flush = true;
        } else if (text == "<|end|>") {
            end_id = id;
        }
    }
    // Return with call is enough, and so is flush with call; return with flush but no call leaves
    // "<|end|>" in place. The erase waits until the loop is over, since removing the current
    // element would invalidate the iterator.
    if (end_id != TARN_TOKEN_NULL && has_call && (has_return || has_flush)) {
        special_eog_ids.erase(end_id);
        id_to_token[end_id].attr = TARN_TOKEN_ATTR_USER_DEFINED;
        TARN_LOG_WARN("%s: special_eog_ids contains both '<|return|>' and '<|call|>', or '<|calls|>' and "
                      "'<|flush|>' tokens, removing '<|end|>' token from EOG list\n",
                      tag);
    }

    // 9. "</s>" is an ordinary token in vocabularies that end turns otherwise
    tarn_token eos_text_id = TARN_TOKEN_NULL;
    bool other_end = false;
    for (const tarn_token id : special_eog_ids) {
        const std::string & text = id_to_token[id].text;
        if (text == "</s>") {
            // "<|plamo:eos|>" is not in the text table, so it is in the set only when one of the
            // special ids names it.
            eos_text_id = id;
        } else if (text == "<|tool_response>" || text == "<|plamo:eos|>") {
            other_end = true;
        }
    }
    if (eos_text_id != TARN_TOKEN_NULL && (other_end || token_to_id.count(std::string("<rfl:parameter name=\"")) > 0)) {
        special_eog_ids.erase(eos_text_id);
        // NORMAL replaces all attributes, so step 10 leaves "</s>" out of the special-token cache.
        // The "<|end|>" of step 8 becomes USER_DEFINED and stays in it.
        id_to_token[eos_text_id].attr = TARN_TOKEN_ATTR_NORMAL;
        TARN_LOG_WARN("%s: '</s>' is a normal token here, removing it from EOG list\n", tag);
    }

    // 10. special tokens, longest text first (ascending ids among equal lengths)
    cache_special_tokens.clear();
    for (size_t id = 0; id < id_to_token.size(); id++) {
        if (id_to_token[id].attr & (TARN_TOKEN_ATTR_UNKNOWN | TARN_TOKEN_ATTR_CONTROL | TARN_TOKEN_ATTR_USER_DEFINED)) {
            cache_special_tokens.push_back((tarn_token) id);
        }
    }
    // Lets a scan that tries the list in order meet "_<EOT>" (6 bytes) before the "<EOT>" (5
    // bytes) it contains. Lengths are in bytes, and the stable sort preserves the ascending ids
    // pushed above.
    std::stable_sort(cache_special_tokens.begin(), cache_special_tokens.end(), [this](tarn_token a, tarn_token b) {
        return id_to_token[a].text.size() > id_to_token[b].text.size();
    });
    TARN_LOG_INFO("%s: special tokens cache size = %u\n", tag, (uint32_t) cache_special_tokens.size());

    // 11. every token's piece with special tokens shown; computed while the cache is still empty
    std::vector<std::string> pieces(id_to_token.size());
    size_t size_cache = 0;
    for (size_t id = 0; id < id_to_token.size(); id++) {
        // Collected in a local vector and moved into the member in one go, so no call in this loop
        // can see a partly filled cache. The size adds up text bytes only, without the overhead of
        // the strings.
        pieces[id] = tarn_vocab_token_to_piece_string(&vocab, (tarn_token) id, true);
        size_cache += pieces[id].size();
    }
    cache_token_to_piece = std::move(pieces);
    TARN_LOG_INFO("%s: token to piece cache size = %.4f MB\n", tag, size_cache / 1024.0 / 1024.0);

    // 12. strip attributes by model name
    std::string general_name;
    std::string pre_name;
    std::string arch_name;
    ml.get_key(kv(LLM_KV_GENERAL_NAME), general_name, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_PRE), pre_name, false);
    ml.get_key(kv(LLM_KV_GENERAL_ARCHITECTURE), arch_name, false);
    for (char & c : general_name) {
        // Changes ASCII letters only, so the result does not depend on the locale and bytes of
        // multi-byte characters stay intact: "Phi-3-Mini" becomes "phi-3-mini".
        if (c >= 'A' && c <= 'Z') {
            c = (char) (c - 'A' + 'a');
        }
    }
    const auto set_attr = [this](const std::string & text, tarn_token_attr attr, bool value) {
        token_data & token = id_to_token.at(token_to_id.at(text));   // std::out_of_range when missing
        token.attr = (tarn_token_attr) (value ? (token.attr | attr) : (token.attr & ~attr));
    };
    if (contains(pre_name, "jina-v2-de") || contains(pre_name, "jina-v2-es") || contains(pre_name, "jina-v2-code") ||
        contains(pre_name, "mmbert") || contains(arch_name, "nomic-bert-moe") || contains(arch_name, "jina-bert-v3")) {
        // Tested first because set_attr throws for a missing text; a vocabulary without the token
        // gets a warning and still loads.
        if (token_to_id.count("<mask>") > 0) {
            set_attr("<mask>", TARN_TOKEN_ATTR_LSTRIP, true);
        } else {
            TARN_LOG_WARN("%s: Mask token is missing in vocab, please reconvert model!\n", tag);
        }
    } else if (contains(general_name, "phi-3") || contains(general_name, "phi3")) {
        // Gives RSTRIP to every cached special token, and the calls below then take it back from
        // three of them, so the loop has to come first.
        for (const tarn_token id : cache_special_tokens) {
            id_to_token[id].attr = (tarn_token_attr) (id_to_token[id].attr | TARN_TOKEN_ATTR_RSTRIP);
        }
        // Set by name because "</s>" may be absent from the cache, for example after step 9 made
        // it NORMAL. All four texts must exist in such a vocabulary, or loading ends with the
        // exception from set_attr.
        set_attr("</s>", TARN_TOKEN_ATTR_RSTRIP, true);
        set_attr("<unk>", TARN_TOKEN_ATTR_RSTRIP, false);
        set_attr("<s>", TARN_TOKEN_ATTR_RSTRIP, false);
        set_attr("<|endoftext|>", TARN_TOKEN_ATTR_RSTRIP, false);
    } else if (contains(general_name, "modern-bert")) {
        if (token_to_id.count("[MASK]") > 0) {
            set_attr("[MASK]", TARN_TOKEN_ATTR_LSTRIP, true);
        } else {
            TARN_LOG_WARN("%s: Mask token missing in vocab!\n", tag);
        }
    }
}
