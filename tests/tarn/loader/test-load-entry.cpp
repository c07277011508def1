// The model load entry points: parameters, the load sequence and its failures, vocabulary-only
// loads, cancellation and the default progress report.
#include "loader/tarn-model.h"

#include "nabf-writer.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// unique_ptr skips the deleter for null, so a holder can also take the result of a failed load.
struct model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using model_holder = std::unique_ptr<tarn_model, model_deleter>;

// Finds a piece of a line, as the expected texts often leave out the end of the message.
bool contains(const std::vector<std::string> & lines, const std::string & text) {
    for (const std::string & l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Adds no separators, since log lines carry their own line ends. Used to show the log when an
// assertion fails.
std::string joined(const std::vector<std::string> & lines) {
    std::string all;
    for (const std::string & l : lines) {
        all += l;
    }
    return all;
}

// Enough for tests about the entry points: the load stops before the tensors, so the files need no
// weights.
tarn_model_params vocab_only_params() {
    tarn_model_params p = tarn_model_default_params();
    p.vocab_only = true;
    return p;
}

}   // namespace

TEST(LoadEntry, DefaultParams) {
    // Most tests below start from these values and change a few, so a changed default can alter
    // what they exercise.
    const tarn_model_params p = tarn_model_default_params();
    EXPECT_EQ(p.devices, nullptr);
    EXPECT_EQ(p.n_gpu_layers, -1);
    EXPECT_EQ(p.split_mode, TARN_SPLIT_MODE_LAYER);
    EXPECT_EQ(p.load_mode, TARN_LOAD_MODE_AUTO);
    EXPECT_EQ(p.lazy_mode, 1);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_TRUE(p.use_extra_bufts);
    EXPECT_FALSE(p.vocab_only || p.check_tensors || p.no_host || p.no_alloc || p.load_nextn);
}

TEST(LoadEntry, VocabOnlyLoadNeedsNoBackend) {
    stand_in_classes classes({LLM_ARCH_TARN});
    model_dir dir;
    // The last argument is the number of tokens, which comes back below as n_vocab and from the
    // vocabulary itself.
    const std::string path = dir.write(tarn_model_writer("tarn", 2, 5), "m.nabf");

    tarn_log_capture log;
    model_holder model(tarn_model_load_from_file_impl(nullptr, nullptr, nullptr, path, {}, vocab_only_params(), 0));
    ASSERT_NE(model, nullptr) << joined(log.lines());
    EXPECT_TRUE(contains(log.lines(), "print_info: arch                  = tarn\n"));
    EXPECT_TRUE(contains(log.lines(), "print_info: vocab_only            = 1\n"));
    EXPECT_TRUE(contains(log.lines(), "print_info: no_alloc              = 0\n"));
    EXPECT_TRUE(contains(log.lines(), "print_info: n_vocab               = 5\n"));
    EXPECT_TRUE(contains(log.lines(), "tarn_model_load: vocab only - skipping tensors\n"));
    // the hyper-parameter block is left out of a vocabulary-only printout
    EXPECT_FALSE(contains(log.lines(), "n_ctx_train"));
    EXPECT_EQ(tarn_model_n_tensors(model.get()), 0u);
    EXPECT_EQ(tarn_vocab_n_tokens(tarn_model_get_vocab(model.get())), 5);

    // The second load is judged by its own lines, not by those of the first.
    log.clear();
    // The same file with default parameters asks for the tensors as well, and that is refused
    // without a backend. The file is thus not the reason for the failure.
    model_holder refused(
        tarn_model_load_from_file_impl(nullptr, nullptr, nullptr, path, {}, tarn_model_default_params(), 0));
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(contains(log.at_level(NABLA_LOG_LEVEL_ERROR), "no backends are loaded"));
}

// Every way a load request fails, each with the error line it must leave.
TEST(LoadEntry, ErrorsAsOneTable) {
    // The name gptj is recognised but has no class registered here, which gives "unsupported",
    // while a name that isn't recognised gives "unknown".
    stand_in_classes classes({LLM_ARCH_TARN, LLM_ARCH_CLIP, LLM_ARCH_MAMBA});
    model_dir dir;

    struct row {
        // Names the row in failure output and is also used as the file name.
        const char * what;
        std::function<nabf_writer()> file;   // null: no file
        // Null leaves the default parameters as they are.
        std::function<void(tarn_model_params &)> tweak;
        // Part of an error line. The vocabulary row stops after the prefix, leaving the detail
        // that follows open.
        std::string expected;
    };
    const std::vector<row> rows = {
        {"empty path", nullptr, nullptr, "exactly one out metadata, path_model, and file must be defined"},
        {"clip", [] { return tarn_model_writer("clip"); }, nullptr,
         "CLIP cannot be used as main model, use it with --mmproj instead"},
        {"unknown architecture", [] { return tarn_model_writer("no-such-arch"); }, nullptr,
         "unknown model architecture: 'no-such-arch'"},
        {"gptj", [] { return tarn_model_writer("gptj"); }, nullptr, "unsupported model architecture: 'gptj'"},
        {"tensor split on mamba", [] { return tarn_model_writer("mamba"); },
         [](tarn_model_params & p) { p.split_mode = TARN_SPLIT_MODE_TENSOR; },
         "TARN_SPLIT_MODE_TENSOR not implemented for architecture 'mamba'"},
        {"hyper-parameters",
         [] {
             // Has the architecture and nothing else, so the first required key that is looked up,
             // the context length, is the one reported.
             nabf_writer w;
             w.add_str("general.architecture", "tarn");
             return w;
         },
         nullptr, "error loading model hyperparameters: key not found in model: tarn.context_length"},
        {"vocabulary",
         [] {
             // Written without tokens, so that the faulty list added below is the only one in the
             // file.
             nabf_writer w = tarn_model_writer("tarn", 2, 0);
             // a token list whose elements are not texts
             w.add_arr("tokenizer.nabla.tokens", std::vector<uint32_t>{1, 2});
             return w;
         },
         nullptr, "error loading model vocabulary: "},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // A row without a file passes the empty path, which counts as no source at all.
        const std::string path = r.file ? dir.write(r.file(), std::string(r.what) + ".nabf") : "";
        tarn_model_params p = tarn_model_default_params();
        if (r.tweak) {
            r.tweak(p);
        }
        tarn_log_capture log;
        model_holder model(tarn_model_load_from_file(path.c_str(), p));
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(contains(log.at_level(NABLA_LOG_LEVEL_ERROR), r.expected)) << joined(log.lines());
        // When there was a file, the specific error must be accompanied by the general one. For
        // the empty path that isn't checked.
        if (r.file) {
            EXPECT_TRUE(contains(log.at_level(NABLA_LOG_LEVEL_ERROR), "failed to load model"));
        }
    }

    tarn_log_capture log;
    // A null list with count 0 must give null and an error, without the list being read.
    EXPECT_EQ(tarn_model_load_from_splits(nullptr, 0, tarn_model_default_params()), nullptr);
    EXPECT_TRUE(contains(log.at_level(NABLA_LOG_LEVEL_ERROR), "tarn_model_load_from_splits: list of splits is empty"));
}

TEST(LoadEntry, TensorSplitModeAcceptedForSupportedArchitecture) {
    stand_in_classes classes({LLM_ARCH_QWEN3});
    model_dir dir;
    const std::string path = dir.write(tarn_model_writer("qwen3"), "q.nabf");
    tarn_model_params p = vocab_only_params();
    p.split_mode = TARN_SPLIT_MODE_TENSOR;
    tarn_log_capture log;
    // the architecture passes; what remains is the device choice, which finds no GPU here
    model_holder model(tarn_model_load_from_file(path.c_str(), p));
    // This check alone would also pass if the load had failed earlier for another reason. The next
    // one shows that it got as far as choosing devices. Whether a model results is left open.
    EXPECT_FALSE(contains(log.lines(), "not implemented for architecture"));
    EXPECT_TRUE(contains(log.lines(), "TARN_SPLIT_MODE_TENSOR needs >= 1 devices"));
}

TEST(LoadEntry, LoopCountKeySelectsTheLoopedClass) {
    stand_in_classes classes({LLM_ARCH_INKLING2, LLM_ARCH_INKLING2_LOOP});
    model_dir dir;
    nabf_writer plain = tarn_model_writer("inkling2");
    nabf_writer looped = tarn_model_writer("inkling2");
    // The one difference between the two files. Both name the architecture "inkling2".
    looped.add_u32("inkling2.num_loops", 2);

    tarn_log_capture log;
    // The temporary string with the path lives until the end of the full expression, so c_str()
    // stays valid during the load.
    model_holder a(tarn_model_load_from_file(dir.write(plain, "a.nabf").c_str(), vocab_only_params()));
    model_holder b(tarn_model_load_from_file(dir.write(looped, "b.nabf").c_str(), vocab_only_params()));
    ASSERT_NE(a, nullptr) << joined(log.lines());
    ASSERT_NE(b, nullptr) << joined(log.lines());
    // Compared with plain numbers, so a shift in the values of the architecture list shows up
    // here.
    EXPECT_EQ(a->arch, 180);
    EXPECT_EQ(b->arch, 181);
    // The name follows the class that was chosen, not the text in the file.
    EXPECT_STREQ(tarn_model_arch_name(b.get()), "inkling2_loop");
}

TEST(LoadEntry, FullLoadRunsTheBaseTensorStage) {
    // The registered class keeps the base's tensor stage; the file has no weights to create.
    struct base_tensors_model : tarn_model_base {
        explicit base_tensors_model(const tarn_model_params & p) : tarn_model_base(p) {}
        void load_arch_hparams(tarn_model_loader &) override {}
        void load_arch_tensors(tarn_model_loader &) override {}
        static tarn_model_ptr make(const tarn_model_params & p) { return tarn_model_ptr(new base_tensors_model(p)); }
    };
    // Registered by hand, as the class is local to this test, and so it must also be taken out by
    // hand.
    tarn_model_register_class(LLM_ARCH_TARN, &base_tensors_model::make);
    model_dir dir;
    const std::string path = dir.write(tarn_model_writer(), "m.nabf");
    tarn_log_capture log;
    model_holder model(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
    // Comes before the assertions: a failed ASSERT leaves the test at once, and the class would
    // stay registered for the tests after it.
    tarn_model_register_class(LLM_ARCH_TARN, nullptr);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(tarn_model_n_tensors(model.get()), 0u);
    // A full load prints the hyper-parameters, unlike the vocabulary-only one above.
    EXPECT_TRUE(contains(log.lines(), "print_info: n_ctx_train           = 128\n"));
    EXPECT_TRUE(contains(log.lines(), "load_tensors: loading model tensors, this can take a while..."));
}

TEST(LoadEntry, CancellingCallbackGivesNull) {
    stand_in_classes classes({LLM_ARCH_TARN});
    model_dir dir;
    const std::string path = dir.write(tarn_model_writer(), "m.nabf");

    int calls = 0;
    tarn_model_params p = tarn_model_default_params();
    p.progress_callback = [](float, void * ud) {
        ++*(int *) ud;
        // Cancels at the first call. The count of 1 below shows that the load doesn't ask again.
        return false;
    };
    p.progress_callback_user_data = &calls;
    tarn_log_capture log;
    model_holder model(tarn_model_load_from_file(path.c_str(), p));
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(calls, 1);
    // Cancelling is the caller's wish and not a failure: it is reported at info level, and the
    // general error line must be missing.
    EXPECT_TRUE(contains(log.at_level(NABLA_LOG_LEVEL_INFO), "tarn_model_load_from_file_impl: cancelled model load\n"));
    EXPECT_FALSE(contains(log.at_level(NABLA_LOG_LEVEL_ERROR), "failed to load model"));

    // without a callback of its own the load reports dots and finishes
    log.clear();
    model_holder loaded(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
    ASSERT_NE(loaded, nullptr) << joined(log.lines());
    // One call prints at most one dot, so two dots mean two calls at which the percentage had
    // risen. The line end comes with 100 percent.
    EXPECT_EQ(log.at_level((int) TARN_LOG_LEVEL_CONT), (std::vector<std::string>{".", ".", "\n"}));
    EXPECT_GE(loaded->t_load_us, 0);
}

TEST(LoadEntry, DefaultProgressCallbackPrintsAtMostOneDotPerCall) {
    struct step {
        float progress;
        std::vector<std::string> lines;
    };
    // The percentage is cut off, not rounded: 0.005 is 0 and prints nothing, and 0.999 is 99 and
    // gives a dot without the line end. The jump from 1 to 50 gives a single dot, while repeating
    // 0.5 or falling back to 0.2 gives none.
    const std::vector<step> steps = {
        {0.0f, {}}, {0.005f, {}},    {0.01f, {"."}},      {0.5f, {"."}}, {0.5f, {}},
        {0.2f, {}}, {0.999f, {"."}}, {1.0f, {".", "\n"}}, {1.0f, {}},
    };
    // Holds the last percentage between calls, so it lives outside the loop, while the log is new
    // for each step.
    unsigned shown = 0;
    for (const step & s : steps) {
        SCOPED_TRACE(s.progress);
        tarn_log_capture log;
        EXPECT_TRUE(tarn_default_progress_callback(s.progress, &shown));
        EXPECT_EQ(log.lines(), s.lines);
    }
    EXPECT_EQ(shown, 100u);
}

TEST(LoadEntry, TensorSplitSurvivesTheCallersArray) {
    stand_in_classes classes({LLM_ARCH_TARN});
    model_dir dir;
    const std::string path = dir.write(tarn_model_writer(), "m.nabf");
    tarn_model_params p = vocab_only_params();
    // Sixteen entries, the number tarn_max_devices() returns. On the heap, so that it can be freed
    // while the model is still in use.
    float * split = new float[16];
    for (int i = 0; i < 16; i++) {
        // Multiples of one half are exact in float, so the values can be compared with == after
        // the copy.
        split[i] = (float) i * 0.5f;
    }
    p.tensor_split = split;
    tarn_log_capture log;
    model_holder model(tarn_model_load_from_file(path.c_str(), p));
    // Freed before the model's values are read. A model that had kept the caller's pointer would
    // now be reading freed memory.
    delete[] split;
    ASSERT_NE(model, nullptr);
    const float * kept = tarn_model_tensor_split(model.get());
    ASSERT_NE(kept, nullptr);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(kept[i], (float) i * 0.5f);
    }
}

TEST(LoadEntry, MetadataEntryWritesBackLoadModeAndExtraBufferTypes) {
    stand_in_classes classes({LLM_ARCH_TARN});
    // The second architecture makes the load fail, to show that the parameters are changed in that
    // case too.
    for (const char * arch : {"tarn", "no-such-arch"}) {
        SCOPED_TRACE(arch);
        nabf_init_params ip = {true, nullptr};
        std::unique_ptr<nabf_context, tarn_nabf_context_deleter> meta(
            nabf_read_bytes(tarn_model_writer(arch).bytes(), ip));
        ASSERT_NE(meta, nullptr);
        tarn_model_params p = vocab_only_params();
        // Both fields get values other than the expected ones, so that the write through the
        // pointer can be seen. A caller who reuses p afterwards gets the changed settings.
        p.load_mode = TARN_LOAD_MODE_MMAP;
        p.use_extra_bufts = true;
        tarn_log_capture log;
        model_holder model(tarn_model_init_from_metadata(meta.get(), nullptr, nullptr, &p));
        EXPECT_EQ(model != nullptr, std::string(arch) == "tarn") << joined(log.lines());
        EXPECT_EQ(p.load_mode, TARN_LOAD_MODE_NONE);
        EXPECT_FALSE(p.use_extra_bufts);
    }
}

TEST(LoadEntry, NameFunctions) {
    const struct {
        // Modes 1 and 2 are the single settings and 3 is both together.
        int32_t value;
        const char * name;
    } load_modes[] = {{-1, "auto"}, {0, "none"}, {1, "mmap"}, {2, "mlock"}, {3, "mmap+mlock"}, {4, "dio"}};
    for (const auto & m : load_modes) {
        EXPECT_STREQ(tarn_load_mode_name(m.value), m.name);
    }
    EXPECT_STREQ(tarn_flash_attn_type_name(-1), "auto");
    EXPECT_STREQ(tarn_flash_attn_type_name(0), "disabled");
    EXPECT_STREQ(tarn_flash_attn_type_name(1), "enabled");
    // The first value past the end of each list. It ends the process instead of returning a name,
    // so the call runs in a child process.
    EXPECT_DEATH(tarn_load_mode_name(5), "fatal error");
    EXPECT_DEATH(tarn_flash_attn_type_name(2), "fatal error");
    EXPECT_EQ(tarn_max_devices(), 16u);
    EXPECT_STREQ(tarn_version_string(), "1.0.0-dev");
}

TEST(LoadEntry, SystemInfoListsEveryRegistry) {
    // Copied into a string at once, because the second call below builds the text again.
    const std::string info = tarn_print_system_info();
    EXPECT_NE(info.find("CPU : "), std::string::npos);
    EXPECT_EQ(info.substr(info.size() - 3), " | ");
    // rebuilt, not appended, on every call
    EXPECT_EQ(std::string(tarn_print_system_info()), info);
}

TEST(LoadEntry, ChatApplyTemplateBufferRules) {
    const tarn_chat_message chat[] = {{"user", "hello there"}};
    char full[256];
    // The length doesn't include a terminator, so the result is read as n bytes and not as a C
    // string.
    const int32_t n = tarn_chat_apply_template(nullptr, chat, 1, true, full, sizeof(full));
    ASSERT_GT(n, 0);
    // Makes sure that `full` holds the complete text, as the checks below use it as the reference.
    ASSERT_LT(n, (int32_t) sizeof(full));
    // "chatml" is what a null name stands for
    char named[256];
    EXPECT_EQ(tarn_chat_apply_template("chatml", chat, 1, true, named, sizeof(named)), n);
    EXPECT_EQ(std::string(named, n), std::string(full, n));

    // no room: the length needed, nothing written
    char buf[8];
    // Filled with a known byte, so that any write into the buffer can be seen.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(tarn_chat_apply_template(nullptr, chat, 1, true, buf, 0), n);
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), 'x'));
    // too little room: the first bytes, without a terminator
    EXPECT_EQ(tarn_chat_apply_template(nullptr, chat, 1, true, buf, 4), n);
    // With room for 4 the call still returns the full length n. A caller sees the cut by comparing
    // the result with the size passed in. The fifth byte is still 'x', so no zero was added.
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(full, 4) + "xxxx");

    // Filled again because the call before left four bytes of text. An unknown template gives -1
    // and leaves the buffer alone.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(tarn_chat_apply_template("no-such-template", chat, 1, true, buf, sizeof(buf)), -1);
    EXPECT_EQ(buf[0], 'x');
}
