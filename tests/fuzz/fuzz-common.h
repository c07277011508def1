#pragma once
// Shared set-up of the fuzz targets: silenced logs (the inputs are mostly refused, and each refusal
// would be logged) and small in-memory vocabularies with control and fill-in-the-middle tokens.
#include "base/log.h"
#include "tarn.h"
#include "tokenizer-fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

inline void quiet() {
    common_logger_disable(common_logger_instance());
    tarn_log_set([](enum nabla_log_level, const char *, void *) {}, nullptr);
    nabla_log_set([](enum nabla_log_level, const char *, void *) {}, nullptr);
}

// A target's fixture, made on the first input after the logs are silenced and kept to the end (the
// fuzzer may exit from any thread, so it is never destroyed).
template <typename T> T & once() {
    static T * f = [] {
        quiet();
        return new T();
    }();
    return *f;
}

// A new folder of this process under /tmp for the files a target hands to file readers.
inline std::string temp_dir(const std::string & name) {
    std::string dir = "/tmp/" + name + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        abort();
    }
    return dir;
}

// Words the vocabularies learn their merges from.
inline const char * const CORPUS =
    "the quick brown fox jumps over the lazy dog\n"
    "int main() { return 0; } // hello world\n"
    "{\"role\": \"user\", \"content\": \"Hi there\"}\n"
    "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 2024-01-02 3.14159\n";

// A template that renders tools and tool calls, so that tool requests get a tool-call parser.
inline const char * const TOOL_TEMPLATE =
    "{%- if tools %}<tools>{% for t in tools %}{{ t | tojson }}{% endfor %}</tools>{% endif -%}"
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n"
    "{%- if m.content is string %}{{ m.content }}{% endif -%}"
    "{%- if m.tool_calls %}{% for c in m.tool_calls %}<tool_call>{\"name\": \"{{ c.function.name }}\", "
    "\"arguments\": {{ c.function.arguments | tojson }}}</tool_call>{% endfor %}{% endif %}<|im_end|>\n"
    "{%- endfor -%}{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// Control tokens appended to a built vocabulary, the first three as the fill-in-the-middle markers.
inline void add_specials(tarn_vocab & vocab) {
    tarn_vocab::impl & v = *vocab.pimpl;
    const char * const texts[] = {"<fim_prefix>", "<fim_suffix>", "<fim_middle>",
                                  "<|im_start|>", "<|im_end|>",   "<|endoftext|>"};
    for (const char * text : texts) {
        const tarn_token id = (tarn_token) v.id_to_token.size();
        v.id_to_token.push_back({text, 0.0f, TARN_TOKEN_ATTR_CONTROL});
        v.token_to_id[text] = id;
        v.max_token_length = std::max<int32_t>(v.max_token_length, (int32_t) std::string(text).size());
        v.cache_special_tokens.push_back(id);
    }
    const tarn_token first = (tarn_token) v.id_to_token.size() - 6;
    v.special_fim_pre_id = first;
    v.special_fim_suf_id = first + 1;
    v.special_fim_mid_id = first + 2;
    v.special_eot_id = first + 4;
    v.special_eog_ids.insert(first + 4);
    v.special_eog_ids.insert(first + 5);
    std::stable_sort(v.cache_special_tokens.begin(), v.cache_special_tokens.end(), [&v](tarn_token a, tarn_token b) {
        return v.id_to_token[a].text.size() > v.id_to_token[b].text.size();
    });
}

// 0: SPM with byte tokens, 1: byte-level BPE, 2: word pieces.
inline std::unique_ptr<tarn_vocab> make_vocab(int kind) {
    std::unique_ptr<tarn_vocab> v;
    switch (kind) {
        case 0: v = tarn_test::make_spm_vocab(CORPUS, 60); break;
        case 1: v = tarn_test::make_byte_level_bpe(CORPUS, TARN_VOCAB_PRE_TYPE_QWEN2, 60); break;
        default: v = tarn_test::make_wpm_vocab(); break;
    }
    add_specials(*v);
    return v;
}

}   // namespace fuzz
