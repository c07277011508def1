// Architecture, metadata-key and tensor name tables: lookups both ways, the key namer, the
// architecture predicates, the tensor-name descriptor and the tensor infos.
#include "loader/tarn-arch.h"

#include "abort-capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace tarn_test;

// Pins the name tables by raw numbers cast to the enums, so inserting or reordering an enum value
// fails here even if the texts stay right. Totals catch added or lost entries, and hand-picked
// cases catch swapped ones. Failed lookups take different forms that callers depend on:
// unrecognised architecture text gives a fallback value, missing keys and tensor infos throw
// std::out_of_range, and a tensor id without a name aborts. One test restarts the program itself,
// because the switch it examines is fixed at start-up.
TEST(ArchNames, EveryValueRoundTripsAndNamesAreDistinct) {
    ASSERT_EQ(tarn_arch_names.size(), 184u);
    std::set<std::string> seen;
    for (int v = 0; v < 184; v++) {
        const char * name = tarn_arch_name((tarn_arch) v);
        ASSERT_NE(name, nullptr);
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(tarn_arch_from_string(name), (tarn_arch) v) << name;
    }
}

// Text must match exactly: other case, an underscore for the hyphen or a trailing space all give
// 183. Value 159 is the exception with two accepted spellings, glm5next and glm5-next, of which
// only the second is ever given back.
TEST(ArchNames, LookupCases) {
    struct {
        const char * name;
        int value;
    } from_string[] = {
        {"glm5next", 159},  {"glm5-next", 159}, {"GLM5NEXT", 183}, {"glm5_next", 183},
        {"", 183},          {"(unknown)", 183}, {"clip", 0},       {"qwen3", 28},
        {"tiny-voca", 172}, {"domynedge", 182}, {"qwen3 ", 183},   {"Qwen3", 183},
    };
    for (const auto & c : from_string) {
        EXPECT_EQ((int) tarn_arch_from_string(c.name), c.value) << c.name;
    }
    // 183 is a real table entry and reads "(unknown)" with parentheses. Values outside the table,
    // such as 184 and -1, read "unknown" without them.
    struct {
        int value;
        const char * name;
    } names[] = {{0, "clip"},        {1, "tarn"},        {14, "modern-bert"}, {159, "glm5-next"},
                 {182, "domynedge"}, {183, "(unknown)"}, {184, "unknown"},    {-1, "unknown"}};
    for (const auto & c : names) {
        EXPECT_STREQ(tarn_arch_name((tarn_arch) c.value), c.name) << c.value;
    }
}

TEST(ArchNames, KeyTableHasOnePatternPerValue) {
    ASSERT_EQ(tarn_kv_names.size(), 329u);
    for (int v = 0; v < 329; v++) {
        // at() throws on a missing key, so together with the size check this proves that the keys
        // are exactly 0 to 328.
        const char * pattern = tarn_kv_names.at((tarn_kv_key) v);
        // Only a leading "%s." may be formatted.
        const char * rest = strncmp(pattern, "%s.", 3) == 0 ? pattern + 3 : pattern;
        EXPECT_EQ(strchr(rest, '%'), nullptr) << pattern;
    }
}

// A key is built from its pattern: a leading "%s." takes the architecture name, or arch_name when
// one is given, and a suffix is added after a dot. Key 29 with architecture 28 and suffix x gives
// qwen3.context_length.x. Patterns without the placeholder, such as key 1, ignore the
// architecture.
TEST(ArchNames, KeyNamer) {
    struct {
        int arch;
        const char * suffix;
        const char * arch_name;
        int key;
        const char * expected;
    } cases[] = {
        {183, nullptr, nullptr, 1, "general.architecture"},
        {183, nullptr, nullptr, 29, "(unknown).context_length"},
        {183, nullptr, "foo", 29, "foo.context_length"},
        {28, nullptr, nullptr, 29, "qwen3.context_length"},
        {28, "x", nullptr, 251, "tokenizer.chat_template.x"},
        {28, "x", nullptr, 29, "qwen3.context_length.x"},
        {28, nullptr, "bar", 111, "bar.attention.head_count"},
        {0, nullptr, nullptr, 0, "general.type"},
        {0, nullptr, nullptr, 106, "clip.realtime_delay_tokens"},
        {172, nullptr, nullptr, 210, "tiny-voca.rope.scaling.yarn_beta_slow"},
        {172, nullptr, nullptr, 211, "split.no"},
        {172, nullptr, nullptr, 224, "tiny-voca.wkv.head_size"},
        {172, nullptr, nullptr, 262, "tokenizer.nabla.suppress_tokens"},
        {172, nullptr, nullptr, 293, "lilicorr.mlp_hidden_size"},
        {172, nullptr, nullptr, 321, "quartz.hadamard.gdn_v_grouped"},
        {172, nullptr, nullptr, 328, "tiny-voca.dense_3_feat_out"},
    };
    for (const auto & c : cases) {
        // The suffix comes before the architecture name in the constructor; both are plain
        // strings, so swapping them would still compile.
        const llm_kv kv((tarn_arch) c.arch, c.suffix, c.arch_name);
        EXPECT_EQ(kv((tarn_kv_key) c.key), c.expected) << c.arch << " " << c.key;
    }
    // The free function gives the same result as a namer without suffix or name of its own.
    EXPECT_EQ(tarn_arch_key_name((tarn_arch) 172, (tarn_kv_key) 29), "tiny-voca.context_length");
    EXPECT_EQ(tarn_arch_key_name((tarn_arch) 172, (tarn_kv_key) 1), "general.architecture");
    // Here the architecture lies outside the table; on the next line it is the key.
    EXPECT_THROW(llm_kv((tarn_arch) 184)((tarn_kv_key) 29), std::out_of_range);
    EXPECT_THROW(llm_kv((tarn_arch) 0)((tarn_kv_key) 329), std::out_of_range);
    // Throws although key 1 has no architecture part in its text, so an invalid architecture is
    // refused before the pattern matters.
    EXPECT_THROW(tarn_arch_key_name((tarn_arch) -1, (tarn_kv_key) 1), std::out_of_range);
    // An architecture text of the file's own needs no table entry.
    EXPECT_EQ(llm_kv((tarn_arch) 184, nullptr, "foo")((tarn_kv_key) 29), "foo.context_length");
}

// Each predicate is a default plus a list of exceptions. For mixed embeddings and split tensors
// the default is true and the list holds the architectures that lack support, so a new
// architecture gets that support unless it is listed.
TEST(ArchNames, Predicates) {
    struct {
        bool (*fn)(tarn_arch);
        const char * what;
        size_t listed;       // architectures that differ from the default
        bool listed_value;   // what they give
    } preds[] = {
        {tarn_arch_is_hybrid, "hybrid", 28, true},
        {tarn_arch_is_recurrent, "recurrent", 6, true},
        {tarn_arch_supports_mixed_embd, "mixed embd", 10, false},
        {tarn_arch_supports_rs_rollback, "rollback", 17, true},
        {tarn_arch_supports_split_tensor, "split tensor", 42, false},
    };
    for (const auto & p : preds) {
        size_t n = 0;
        for (int v = 0; v < 184; v++) {
            // Adds 1 for each architecture that gives the listed value. The total alone would miss
            // two swapped entries, which is why named cases follow.
            n += p.fn((tarn_arch) v) == p.listed_value;
        }
        EXPECT_EQ(n, p.listed) << p.what;
        // 183 and values outside the table get the default.
        EXPECT_EQ(p.fn((tarn_arch) 183), !p.listed_value) << p.what;
        EXPECT_EQ(p.fn((tarn_arch) 500), !p.listed_value) << p.what;
    }
    struct {
        const char * name;
        // The columns follow the order of the checks in the loop below, not the order of the table
        // above.
        bool hybrid, recurrent, mixed, rollback, split;
    } cases[] = {
        {"qwen3next", true, false, true, false, true}, {"qwen35", true, false, true, true, true},
        {"mamba2", false, true, true, false, false},   {"rwkv7", false, true, true, false, true},
        {"inkling", true, false, false, false, false}, {"deepseek4", true, false, false, true, true},
        {"deepseek41", true, false, true, true, true}, {"gemma4-assistant", false, false, false, false, true},
        {"kimi-k31", true, false, true, true, false},  {"qwen3", false, false, true, false, true},
        {"grok", false, false, true, false, false},    {"inkling2_loop", true, false, false, true, false},
    };
    for (const auto & c : cases) {
        const tarn_arch a = tarn_arch_from_string(c.name);
        // A misspelt name would turn into the unknown architecture and quietly test the defaults
        // instead.
        ASSERT_NE(a, LLM_ARCH_UNKNOWN) << c.name;
        EXPECT_EQ(tarn_arch_is_hybrid(a), c.hybrid) << c.name;
        EXPECT_EQ(tarn_arch_is_recurrent(a), c.recurrent) << c.name;
        EXPECT_EQ(tarn_arch_supports_mixed_embd(a), c.mixed) << c.name;
        EXPECT_EQ(tarn_arch_supports_rs_rollback(a), c.rollback) << c.name;
        EXPECT_EQ(tarn_arch_supports_split_tensor(a), c.split) << c.name;
    }
}

namespace {

// The switch is read at start-up, so the test below re-runs this program with the variable set.
// In such a re-run this environment reports the switch through the exit code before any test.
class InklingSwitchReport : public ::testing::Environment {
public:
    // GoogleTest sets up environments before the first test, so a re-run ends here and cannot fork
    // again. _exit leaves at once without running tests or exit handlers. Codes 10 and 20 stay
    // clear of the 0 and 1 of an ordinary test run and of the 99 that marks a failed exec.
    void SetUp() override {
        if (getenv("TARN_TEST_INKLING_CHILD") != nullptr) {
            _exit(tarn_inkling_rel_bias ? 10 : 20);
        }
    }
};

::testing::Environment * const inkling_switch_report = ::testing::AddGlobalTestEnvironment(new InklingSwitchReport);

}   // namespace

// Each case forks, sets the variable in the child and starts the same program again, then reads
// the switch from the exit code. Unset means on, "1" and "7" are on, "0" and "off" are off.
TEST(ArchNames, InklingSwitchFollowsTheEnvironment) {
    struct {
        const char * value;   // null: unset
        bool expected;
    } cases[] = {{nullptr, true}, {"1", true}, {"0", false}, {"", false}, {"off", false}, {"7", true}};
    for (const auto & c : cases) {
        // Writes out pending output first, so the child does not start with a copy of the parent's
        // filled buffers.
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            // These changes touch only the child's environment, so the cases cannot influence each
            // other or later tests.
            setenv("TARN_TEST_INKLING_CHILD", "1", 1);
            if (c.value == nullptr) {
                // Needed because the child inherits the parent's environment, where the variable
                // may already be set.
                unsetenv("TARN_INKLING_REL_BIAS");
            } else {
                setenv("TARN_INKLING_REL_BIAS", c.value, 1);
            }
            // a filter that selects a test, so that the environment is set up
            execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=ArchNames.InklingSwitchFollowsTheEnvironment",
                  (char *) nullptr);
            // Reached only if execl fails, since a successful call does not return.
            _exit(99);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child ended by a signal has no exit code, so this has to hold before WEXITSTATUS means
        // anything.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected ? 10 : 20) << (c.value ? c.value : "(unset)");
    }
}

// Block number first, then expert number, fill the "%d" places of a name. A number without a place
// is ignored, as block 5 is for rope_freqs.weight, and -1 is printed as it stands, as in
// blk.-1.attn_q.bias. A null suffix leaves out the dot as well.
TEST(TensorNames, DescriptorCases) {
    struct {
        int tensor;
        const char * suffix;
        int bid, xid;
        const char * expected;
    } cases[] = {
        {17, "weight", 3, -1, "blk.3.attn_qkv.weight"},
        {60, "weight", 2, 5, "blk.2.ffn_gate.5.weight"},
        {0, "weight", -1, -1, "token_embd.weight"},
        {7, nullptr, -1, -1, "output"},
        {61, "weight", 0, 7, "blk.0.ffn_up.7.weight"},
        {61, nullptr, 0, -1, "blk.0.ffn_up.-1"},
        {14, "bias", -1, -1, "blk.-1.attn_q.bias"},
        {11, "weight", 5, -1, "rope_freqs.weight"},
        {176, "weight", 4, -1, "blk.4.ssm_a.weight"},
        {177, "weight", 4, -1, "blk.4.ssm_a.weight"},
        {155, "weight", -1, -1, "per_layer_token_embd.weight"},
        {303, "weight", 1, -1, "dec.blk.1.cross_attn_rel_b.weight"},
        {432, "lora_a", 2, -1, "lilicorr.layers.2.attn.in_proj.lora_a"},
        {450, "weight", 1, -1, nullptr},   // checked below: any name, with a block number
    };
    for (const auto & c : cases) {
        const tarn_tn a = {(tarn_arch) 28, (tarn_tensor_id) c.tensor, c.suffix, c.bid, c.xid};
        // Same descriptor under another architecture, to be compared with the first.
        const tarn_tn b = {(tarn_arch) 0, (tarn_tensor_id) c.tensor, c.suffix, c.bid, c.xid};
        const std::string name = tarn_tn_str(a);
        if (c.expected != nullptr) {
            EXPECT_EQ(name, c.expected) << c.tensor;
        }
        EXPECT_EQ(tarn_tn_str(b), name) << "the architecture must not change the name";
    }
}

TEST(TensorNames, NamelessIdsAreFatal) {
    // 153 and 154 are gaps inside the id range; 451 and -1 lie just beyond its ends.
    for (int id : {153, 154, 451, -1}) {
        const abort_result r = run_expect_abort([&] {
            tarn_tn tn = {(tarn_arch) 28, (tarn_tensor_id) id, "weight", 0, -1};
            tarn_tn_str(tn);
        });
        EXPECT_TRUE(r.aborted) << id;
        // The message must carry the id too, so an abort for some other reason does not pass.
        EXPECT_TRUE(is_fatal_report(r.err, "unknown tensor name for tensor id " + std::to_string(id))) << r.err;
    }
}

TEST(TensorNames, TablesAndSharedNames) {
    // Ids 0 to 450 are 451 values; without the gaps 153 and 154 that leaves 449.
    EXPECT_EQ(tarn_tensor_names.size(), 449u);
    // The 449 names less the four exceptions listed below.
    EXPECT_EQ(tarn_tensor_infos.size(), 445u);
    // Every named id but 23, 59, 60 and 61 has an info; names hold at most two "%d".
    for (const auto & e : tarn_tensor_names) {
        const int id = e.first;
        // The flag also guards the info lookup further down, which throws for these four ids.
        const bool no_info = id == 23 || id == 59 || id == 60 || id == 61;
        EXPECT_EQ(tarn_tensor_infos.count(e.first), no_info ? 0u : 1u) << id;
        const std::string p = e.second;
        size_t n = 0;
        // Steps through every percent sign, so that any format other than "%d" fails and n ends up
        // as the number of places.
        for (size_t at = p.find('%'); at != std::string::npos; at = p.find('%', at + 1)) {
            EXPECT_EQ(p.compare(at, 2, "%d"), 0) << p;
            n++;
        }
        EXPECT_LE(n, 2u) << p;
        // Input and output weights never carry a block number.
        if (!no_info && tarn_tensor_info_for(e.first).layer != TARN_TENSOR_LAYER_REPEATING) {
            EXPECT_EQ(n, 0u) << p;
        }
    }
    // Pairs of ids that produce one and the same name while keeping their own info. Ids 67 and 73
    // differ in the operation, 1 and 9 in the layer class. A name therefore does not identify an
    // id, and code that needs the info has to start from the id.
    struct {
        int a, b;
        tarn_tensor_info ia, ib;
    } shared[] = {
        {1, 9, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL}, {TARN_TENSOR_LAYER_OUTPUT, NABLA_OP_MUL}},
        {67, 73, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT}, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT_ID}},
        {68, 74, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT}, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT_ID}},
        {69, 75, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT}, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT_ID}},
        {176, 177, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_SSM_SCAN}, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL}},
        {248, 254, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL}, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL}},
        {381, 384, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT}, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT}},
        {382, 385, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_GET_ROWS}, {TARN_TENSOR_LAYER_REPEATING, NABLA_OP_ADD}},
    };
    for (const auto & s : shared) {
        // Block 2 and no expert number for both ids, so any difference in the text comes from the
        // patterns.
        const tarn_tn ta = {(tarn_arch) 28, (tarn_tensor_id) s.a, "weight", 2, -1};
        const tarn_tn tb = {(tarn_arch) 28, (tarn_tensor_id) s.b, "weight", 2, -1};
        EXPECT_EQ(tarn_tn_str(ta), tarn_tn_str(tb)) << s.a;
        const tarn_tensor_info & ia = tarn_tensor_info_for((tarn_tensor_id) s.a);
        const tarn_tensor_info & ib = tarn_tensor_info_for((tarn_tensor_id) s.b);
        EXPECT_EQ(ia.layer, s.ia.layer) << s.a;
        EXPECT_EQ(ia.op, s.ia.op) << s.a;
        EXPECT_EQ(ib.layer, s.ib.layer) << s.b;
        EXPECT_EQ(ib.op, s.ib.op) << s.b;
    }
}

// Samples single entries from each layer class, then checks totals over the whole table. A sample
// finds a wrong entry by its id, and a total shows a change in entries that were not sampled.
TEST(TensorNames, InfoClasses) {
    struct {
        int id;
        tarn_tensor_layer layer;
        nabla_op op;
    } cases[] = {
        {0, TARN_TENSOR_LAYER_INPUT, NABLA_OP_GET_ROWS},       {2, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT},
        {7, TARN_TENSOR_LAYER_OUTPUT, NABLA_OP_MUL_MAT},       {8, TARN_TENSOR_LAYER_OUTPUT, NABLA_OP_MUL},
        {11, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_ROPE},      {24, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_SCALE},
        {58, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_DIV},       {63, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT_ID},
        {109, TARN_TENSOR_LAYER_OUTPUT, NABLA_OP_ADD},         {228, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_RWKV_WKV6},
        {303, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_NONE},     {341, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_IM2COL},
        {399, TARN_TENSOR_LAYER_INPUT, NABLA_OP_NONE},         {403, TARN_TENSOR_LAYER_OUTPUT, NABLA_OP_SET_ROWS},
        {404, TARN_TENSOR_LAYER_OUTPUT, NABLA_OP_GET_ROWS},    {450, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT_ID},
        {172, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_SSM_CONV}, {449, TARN_TENSOR_LAYER_REPEATING, NABLA_OP_MUL_MAT},
    };
    for (const auto & c : cases) {
        const tarn_tensor_info & info = tarn_tensor_info_for((tarn_tensor_id) c.id);
        EXPECT_EQ(info.layer, c.layer) << c.id;
        EXPECT_EQ(info.op, c.op) << c.id;
    }
    // Holds both the four ids that have a name but no info and those without a name. The lookup
    // throws for either kind, whereas tarn_tn_str aborts for the nameless ones.
    for (int id : {23, 59, 60, 61, 153, 154, 451, -1}) {
        EXPECT_THROW(tarn_tensor_info_for((tarn_tensor_id) id), std::out_of_range) << id;
    }
    // Class sizes of the whole table.
    size_t by_class[3] = {0, 0, 0};
    size_t mul_mat_repeating = 0;
    for (const auto & e : tarn_tensor_infos) {
        // Uses the layer class as an index, so the enum values have to stay within 0 to 2.
        by_class[e.second.layer]++;
        mul_mat_repeating += e.second.layer == TARN_TENSOR_LAYER_REPEATING && e.second.op == NABLA_OP_MUL_MAT;
    }
    EXPECT_EQ(by_class[TARN_TENSOR_LAYER_INPUT], 8u);
    // The sum is 89. With 8 input entries and 445 in the whole table, 348 remain for the repeating
    // class, which is not checked separately here.
    EXPECT_EQ(by_class[TARN_TENSOR_LAYER_OUTPUT], 61u + 19u + 5u + 3u + 1u);
    EXPECT_EQ(mul_mat_repeating, 185u);
}
