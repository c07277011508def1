// The table of every architecture class the library holds, and the lookup that makes a model of an
// architecture from it.
#include "tarn-arch-base.h"

// One line per record, defined beside its class. The library is a static archive: an object file
// that nothing refers to is left out of the program, so a record cannot enter the table from a
// static initialiser of its own file, and this list is what pulls every class file in.
#define TARN_ARCH_RECORDS(X) \
    X(tarn)                  \
    X(tarn_embed)            \
    X(tarn4)                 \
    X(orion)                 \
    X(olmo)                  \
    X(olmo2)                 \
    X(nemotron)              \
    X(maincoder)             \
    X(moshi)                 \
    X(pangu_embed)           \
    X(paddleocr)             \
    X(qwen)                  \
    X(qwen2)                 \
    X(qwen2vl)               \
    X(qwen3)                 \
    X(seed_oss)              \
    X(smollm3)               \
    X(spark2_5)              \
    X(qwen2moe)              \
    X(qwen3moe)              \
    X(rnd1)                  \
    X(smallthinker)          \
    X(phimoe)                \
    X(qwen3vl)               \
    X(qwen3vlmoe)            \
    X(qwen3tts)              \
    X(vllm_decision2)        \
    X(phi2)                  \
    X(phi3)                  \
    X(olmoe)                 \
    X(maple)                 \
    X(minimax_m2)            \
    X(minimax_m3)            \
    X(minimax_01)            \
    X(metis16)               \
    X(openai_moe)            \
    X(maion_coder)           \
    X(lfm2moe)               \
    X(clip)                  \
    X(deepseek)              \
    X(dots1)                 \
    X(bailingmoe)            \
    X(bailingmoe2)           \
    X(exaone_moe)            \
    X(deepseek2)             \
    X(mistral4)              \
    X(deepseek2ocr)          \
    X(glm_dsa)               \
    X(dream)                 \
    X(gpt2)                  \
    X(t5)                    \
    X(t5encoder)             \
    X(stablelm)              \
    X(starcoder)             \
    X(starcoder2)            \
    X(xverse)                \
    X(refact)                \
    X(plamo)                 \
    X(pockettts)             \
    X(gptneox)               \
    X(falcon)                \
    X(gemma)                 \
    X(gemma2)                \
    X(gemma3)                \
    X(lfm2)                  \
    X(glm4)                  \
    X(glm4_moe)              \
    X(granite)               \
    X(granite_moe)           \
    X(granite_swa)           \
    X(granite_hybrid)        \
    X(k2_horizon)            \
    X(kimi_k3)               \
    X(kimi_k31)              \
    X(hunyuan_moe)           \
    X(hunyuan_dense)         \
    X(hunyuan_vl)            \
    X(mellum)                \
    X(mimo2)                 \
    X(mamba)                 \
    X(mamba2)                \
    X(nemotron_h)            \
    X(nemotron_h_moe)        \
    X(jamba)                 \
    X(gemma_embedding)       \
    X(gemma_embedding2)      \
    X(gemma3n)               \
    X(gemma4)                \
    X(gemma4_assistant)      \
    X(bailingmoe3)           \
    X(qwen3next)             \
    X(qwen35)                \
    X(qwen35moe)             \
    X(qwen4exp)              \
    X(zonos3)                \
    X(inkling)               \
    X(inkling2)              \
    X(inkling2_loop)         \
    X(rwkv6)                 \
    X(rwkv6qwen2)            \
    X(rwkv7)                 \
    X(kimi_linear)           \
    X(mpt)                   \
    X(mistral3)              \
    X(nanbeige)              \
    X(minicpm)               \
    X(minicpm3)              \
    X(modern_bert)           \
    X(neo_bert)              \
    X(nomic_bert)            \
    X(nomic_bert_moe)        \
    X(bert)                  \
    X(jina_bert_v2)          \
    X(jina_bert_v3)          \
    X(eurobert)              \
    X(mistral_large4)        \
    X(llada)                 \
    X(llada_moe)             \
    X(openelm)               \
    X(lfm3)                  \
    X(limite)                \
    X(xing4_0)               \
    X(step35)                \
    X(zaya1)                 \
    X(muse_glimmer)          \
    X(muse_spark)            \
    X(internlm2)             \
    X(jais)                  \
    X(jais2)                 \
    X(grok)                  \
    X(grovemoe)              \
    X(flint)                 \
    X(kolibri1)              \
    X(laguna)                \
    X(hrm_text)              \
    X(kokoro)                \
    X(granite_switch)        \
    X(deci)                  \
    X(apertus)               \
    X(domyn_edge)            \
    X(dots3note)             \
    X(cohere2moe)            \
    X(plamo2)                \
    X(plamo3)                \
    X(talkie)                \
    X(plm)                   \
    X(ricursive)             \
    X(sensenova_u1)          \
    X(wavtokenizer_dec)      \
    X(tiny_voca)             \
    X(dflash)                \
    X(arcee)                 \
    X(baichuan)              \
    X(chatglm)               \
    X(command_r)             \
    X(cohere2)               \
    X(falcon_h1)             \
    X(deepseek32)            \
    X(clover_moe)            \
    X(codeshell)             \
    X(bloom)                 \
    X(dbrx)                  \
    X(arctic)                \
    X(afmoe)                 \
    X(exaone)                \
    X(exaone4)               \
    X(ernie4_5)              \
    X(ernie4_5_moe)          \
    X(hy_v3)                 \
    X(hy_v4)                 \
    X(hy_v4_flash)           \
    X(glm5_next)             \
    X(deepseek4)             \
    X(deepseek41)            \
    X(eagle3)                \
    X(diffusion_gemma)       \
    X(clef)                  \
    X(bitnet)                \
    X(beam)                  \
    X(chameleon)             \
    X(cogvlm)                \
    X(arwkv7)

// Token pasting turns a list id into the name of its record, so X(qwen2) becomes extern const
// tarn_arch_record tarn_arch_record_qwen2; and the name used beside the class has to match that
// spelling exactly. The extern matters because a const object at namespace scope otherwise has
// internal linkage in C++ and could not be shared between source files. The semicolon sits inside
// the macro because the list puts no separator between its entries.
#define TARN_ARCH_RECORD_DECLARE(id) extern const tarn_arch_record tarn_arch_record_##id;
// First of two expansions of the list: every record must be declared before the table below can
// take its address. An id added to the list without a matching definition still compiles here and
// fails only at link time.
TARN_ARCH_RECORDS(TARN_ARCH_RECORD_DECLARE)

const std::vector<const tarn_arch_record *> & tarn_arch_records() {
// Taking the address is the reference that makes the linker keep the object file of the record;
// the declaration alone would not. X(gpt2) yields &tarn_arch_record_gpt2, and the comma left after
// the last entry is legal in a braced initialiser.
#define TARN_ARCH_RECORD_ENTRY(id) &tarn_arch_record_##id,
    // Built once, on the first call, and initialised safely even if several threads arrive
    // together. The table holds pointers in list order and owns nothing. Filling it reads no
    // record, only addresses, so it does not depend on the records having been initialised yet;
    // looking inside them, as the lookup below does, can.
    static const std::vector<const tarn_arch_record *> records = {TARN_ARCH_RECORDS(TARN_ARCH_RECORD_ENTRY)};
    return records;
}

// Finds the record by a linear scan in list order, and the first match wins: if two records named
// the same architecture, the one listed earlier would hide the other. The result points at the
// shared record itself, so the caller must not free it.
const tarn_arch_record * tarn_arch_record_of(tarn_arch arch) {
    for (const tarn_arch_record * record : tarn_arch_records()) {
        // A record can serve several architectures, so ids in the list need not pair one to one
        // with tarn_arch values. A record whose archs is empty is never found.
        for (tarn_arch served : record->archs) {
            if (served == arch) {
                return record;
            }
        }
    }
    return nullptr;
}

// Returns null when no record serves the architecture, so callers have to test the result before
// using it.
tarn_model_ptr tarn_model_create_builtin(tarn_arch arch, const tarn_model_params & params) {
    const tarn_arch_record * record = tarn_arch_record_of(arch);
    if (record == nullptr) {
        return nullptr;
    }
    // The factory receives only the params, not the architecture, so code run inside make cannot
    // learn from its argument which of the served values was requested. It must return a non-null
    // model, since the next line writes through it.
    tarn_model_ptr model = record->make(params);
    // Stores the requested value, which the record alone cannot supply when it serves more than
    // one. With archs holding A and B and a request for B, the lookup matches on the second entry
    // and the model is marked B. This replaces whatever arch make left there.
    model->arch = arch;
    return model;
}
