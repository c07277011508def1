#pragma once
// Vocabularies loaded from model metadata written with the NABF writer: a writer with the
// tokenizer keys of one vocabulary kind, and the load of a fresh vocabulary through a model loader
// over those bytes. Header-only: only programs linked with the model library (and given its
// private headers) use it.
#include "nabf-writer.h"
#include "loader/tarn-model-loader.h"
#include "vocab/tarn-vocab.h"
#include "vocab/unicode.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

// Metadata of architecture `arch` (with the hyper-parameters a vocabulary-only model load needs),
// "tokenizer.nabla.model" (none when empty) and the token list (none when `tokens` is null).
inline nabf_writer vocab_writer(const std::string & model, const std::vector<std::string> * tokens,
                                const std::string & arch = "tarn") {
    nabf_writer w;
    w.add_str("general.architecture", arch);
    w.add_u32(arch + ".context_length", 128);
    w.add_u32(arch + ".embedding_length", 8);
    w.add_u32(arch + ".block_count", 2);
    w.add_u32(arch + ".attention.head_count", 2);
    if (!model.empty()) {
        w.add_str("tokenizer.nabla.model", model);
    }
    if (tokens != nullptr) {
        w.add_arr("tokenizer.nabla.tokens", *tokens);
    }
    return w;
}

// The 256 byte tokens "<0x00>" .. "<0xFF>".
inline std::vector<std::string> byte_token_texts() {
    std::vector<std::string> out;
    for (int b = 0; b < 256; b++) {
        char text[8];
        snprintf(text, sizeof(text), "<0x%02X>", b);
        out.push_back(text);
    }
    return out;
}

// The 256 byte-level symbols of byte-level BPE vocabularies, in byte order (the symbol of byte b
// is token b).
inline std::vector<std::string> byte_symbol_texts() {
    std::vector<std::string> out;
    for (int b = 0; b < 256; b++) {
        out.push_back(unicode_byte_symbol((uint8_t) b));
    }
    return out;
}

// A tiny vocabulary of each "tokenizer.nabla.model" value:
// - "tarn": "<unk>" 0, "<s>" 1, "</s>" 2, byte tokens 3..258, "<sep>" 259 (user-defined), "\u2581"
//   260, "a" 261, "b" 262, "\u2581a" 263;
// - "gpt2", "whitespace": the byte symbols 0..255, "<|endoftext|>" 256 (control, BOS and EOS),
//   "He" "ll" "Hell" "Hello" 257..260 with their merges, pre-tokenizer "gpt-2" / "whitespace";
// - "hybriddna": the byte symbols, "<dna>" 256, "</dna>" 257, "<oov>" 258, the k-mers "ACGTAC"
//   259, "ACGNNN" 260 and "NNNNNN" 261 (marker-terminated), no merges;
// - "bert": "[PAD]" 0, "[unused1]".."[unused99]", "[UNK]" 100, "[CLS]" 101, "[SEP]" 102, "[MASK]"
//   103, "\u2581hello" 104, "\u2581world" 105;
// - "t5": "<pad>" 0, "</s>" 1, "<unk>" 2, "\u2581" 3, "\u2581Hello" 4, "\u2581world" 5, then single letters;
// - "rwkv": "a" 0, "b" 1, "\\n" 2 (a newline), "hello" 3, " world" 4;
// - "plamo2", "plamo3": "<unk>" 0, "<|plamo:bos|>" 1, "<|plamo:eos|>" 2, "<|plamo:pad|>" 3, byte
//   tokens 4..259, "Hello" 260, " world" 261;
// - "gemma4": "<pad>" 0, "<eos>" 1, "<bos>" 2, "<unk>" 3, "H" "e" "l" "o" "\u2581" "w" "r" "d" "\n"
//   4..12, "He" "ll" "Hell" "Hello" "\u2581w" 13..17 with their merges; BOS 2, EOS 1;
// - "test": 1,000 tokens "t0".."t999";
// - "none": "tarn.vocab_size" 5, no token list.
// `arch` names the architecture whose keys the metadata uses.
inline nabf_writer vocab_fixture(const std::string & model, const std::string & arch = "tarn") {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    std::vector<float> scores;
    std::vector<std::string> merges;
    const auto add = [&](const std::string & text, int32_t type, float score = 0.0f) {
        tokens.push_back(text);
        types.push_back(type);
        scores.push_back(score);
    };
    const std::string marker = "\xE2\x96\x81";
    const std::string kmer_end = "\xEE\x80\x80";
    bool with_types = true;
    if (model == "tarn") {
        add("<unk>", 2);
        add("<s>", 3);
        add("</s>", 3);
        for (const std::string & b : byte_token_texts()) {
            add(b, 6);
        }
        add("<sep>", 4);
        add(marker, 1, -1.0f);
        add("a", 1, -1.0f);
        add("b", 1, -1.0f);
        add(marker + "a", 1, -0.5f);
    } else if (model == "gpt2" || model == "whitespace" || model == "hybriddna") {
        for (const std::string & b : byte_symbol_texts()) {
            add(b, 1);
        }
        if (model == "hybriddna") {
            add("<dna>", 3);
            add("</dna>", 3);
            add("<oov>", 3);
            add("ACGTAC" + kmer_end, 1);
            add("ACGNNN" + kmer_end, 1);
            add("NNNNNN" + kmer_end, 1);
        } else {
            add("<|endoftext|>", 3);
            for (const char * t : {"He", "ll", "Hell", "Hello"}) {
                add(t, 1);
            }
            merges = {"H e", "l l", "He ll", "Hell o"};
        }
    } else if (model == "bert") {
        add("[PAD]", 3);
        for (int i = 1; i < 100; i++) {
            add("[unused" + std::to_string(i) + "]", 3);
        }
        add("[UNK]", 2);
        add("[CLS]", 3);
        add("[SEP]", 3);
        add("[MASK]", 3);
        add(marker + "hello", 1);
        add(marker + "world", 1);
    } else if (model == "t5") {
        add("<pad>", 3);
        add("</s>", 3);
        add("<unk>", 2);
        add(marker, 1, -2.0f);
        add(marker + "Hello", 1, -1.0f);
        add(marker + "world", 1, -1.0f);
        for (const char * t : {"H", "e", "l", "o", "w", "r", "d"}) {
            add(t, 1, -5.0f);
        }
    } else if (model == "rwkv") {
        for (const char * t : {"a", "b", "\\n", "hello", " world"}) {
            add(t, 1);
        }
        with_types = false;
    } else if (model == "plamo2" || model == "plamo3") {
        add("<unk>", 2);
        add("<|plamo:bos|>", 3);
        add("<|plamo:eos|>", 3);
        add("<|plamo:pad|>", 3);
        for (const std::string & b : byte_token_texts()) {
            add(b, 6);
        }
        add("Hello", 1, -1.0f);
        add(" world", 1, -1.0f);
    } else if (model == "gemma4") {
        add("<pad>", 3);
        add("<eos>", 3);
        add("<bos>", 3);
        add("<unk>", 2);
        for (const std::string & t : {std::string("H"), std::string("e"), std::string("l"), std::string("o"), marker,
                                      std::string("w"), std::string("r"), std::string("d"), std::string("\n")}) {
            add(t, 1);
        }
        for (const std::string & t :
             {std::string("He"), std::string("ll"), std::string("Hell"), std::string("Hello"), marker + "w"}) {
            add(t, 1);
        }
        merges = {"H e", "l l", "He ll", "Hell o", marker + " w"};
    } else if (model == "test") {
        for (int i = 0; i < 1000; i++) {
            add("t" + std::to_string(i), 1);
        }
        with_types = false;
    }
    nabf_writer w = vocab_writer(model, model == "none" ? nullptr : &tokens, arch);
    if (model == "none") {
        w.add_u32("tarn.vocab_size", 5);
        return w;
    }
    if (with_types) {
        w.add_arr("tokenizer.nabla.token_type", types);
        w.add_arr("tokenizer.nabla.scores", scores);
    }
    if (model == "gpt2" || model == "whitespace" || model == "hybriddna" || model == "gemma4") {
        w.add_arr("tokenizer.nabla.merges", merges);
    }
    if (model == "gpt2" || model == "whitespace" || model == "hybriddna") {
        w.add_str("tokenizer.nabla.pre", model == "whitespace" ? "whitespace" : "gpt-2");
    }
    if (model == "gpt2" || model == "whitespace") {
        w.add_u32("tokenizer.nabla.bos_token_id", 256);
        w.add_u32("tokenizer.nabla.eos_token_id", 256);
    }
    if (model == "gemma4") {
        w.add_u32("tokenizer.nabla.bos_token_id", 2);
        w.add_u32("tokenizer.nabla.eos_token_id", 1);
    }
    return w;
}

// Every "tokenizer.nabla.model" value loading knows.
inline std::vector<std::string> vocab_fixture_models() {
    return {"tarn", "gpt2",   "hybriddna", "whitespace", "bert", "t5",
            "rwkv", "plamo2", "plamo3",    "gemma4",     "test", "none"};
}

struct nabf_context_deleter {
    void operator()(nabf_context * ctx) const { nabf_free(ctx); }
};

// A model loader over metadata parsed from bytes; the loader does not own the metadata, so both
// travel together.
struct metadata_loader {
    std::unique_ptr<nabf_context, nabf_context_deleter> meta;
    std::unique_ptr<tarn_model_loader> ml;
};

inline metadata_loader open_metadata(const std::vector<uint8_t> & bytes) {
    metadata_loader out;
    out.meta.reset(nabf_read_bytes(bytes, nabf_init_params{true, nullptr}));
    if (!out.meta) {
        throw std::runtime_error("metadata do not parse");
    }
    const tarn_kv_override end = {};
    out.ml = std::make_unique<tarn_model_loader>(out.meta.get(), nullptr, nullptr, "", std::vector<std::string>{},
                                                 nullptr, 0, false, true, false, &end, nullptr);
    return out;
}

// A fresh vocabulary loaded from the metadata; whatever the load throws passes through.
inline std::unique_ptr<tarn_vocab> load_vocab(const nabf_writer & w) {
    metadata_loader m = open_metadata(w.bytes());
    auto vocab = std::make_unique<tarn_vocab>();
    vocab->load(*m.ml, m.ml->kv);
    return vocab;
}

// The message of whatever `fn` throws, or "(no error)".
template <typename F> std::string thrown_by(F && fn) {
    try {
        fn();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}

}   // namespace tarn_test
