// The inputs encode writes for a speech generator step, over stub graphs that declare the inputs
// and keep them for reading back: the code and token checks and their messages, the index and
// offset rules, and the draws each step takes from the generation state's MT19937 (against plain
// models of the uniform and polar-normal draws over its raw outputs).
#include "abort-capture.h"
#include "gen-graph-run.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Registered while static objects are initialised, before googletest runs a test; the constant
// exists only to make that call happen. googletest takes ownership of the environment, so nothing
// here deletes it.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// The seed given to the generation state and also used by raw, polar_normals and the final
// generator comparison. The expected draws line up with encode's only because these start from the
// same value.
constexpr uint32_t k_seed = 1234;

// One input the stub graph declares.
struct decl {
    // Name the tensor gets in the graph and its key in declared(), so it has to match the want_
    // entries of the row that reads it back.
    std::string name;
    nabla_type type;
    int64_t ne0;
    // Second dimension; 1 suits the flat inputs, and the position tables and code windows set it
    // explicitly.
    int64_t ne1 = 1;
};

// The stub's inputs by name, for reading back after encode.
std::map<std::string, nabla_tensor *> & declared() {
    // Filled by stub_inputs::build and read by run_row. The pointers refer to tensors of the graph
    // built last, so they may be followed only while the run that built it is alive; run_row reads
    // them inside that scope.
    static std::map<std::string, nabla_tensor *> m;
    return m;
}

// Declares the inputs (also marked as outputs, so that nothing reuses their memory), the state
// slots of the model's layout, and leaf outputs of the given sizes; the graph's result reads every
// input without using it.
class stub_inputs : public mtmd_graph {
public:
    // The lists arrive by value and are moved in, so the maker in run_row keeps its own copies and
    // can build a graph more than once for one request.
    stub_inputs(mtmd_subctx & ctx, const mtmd_image_f32 & img, std::vector<decl> in, std::vector<decl> out) :
        mtmd_graph(ctx, img), in_(std::move(in)), out_(std::move(out)) {}
    // Builds a graph that computes nothing of interest: it exists so that encode finds the tensors
    // it wants to fill. Names and shapes come from the row, while the result chains through the
    // declared inputs so that they belong to the graph.
    nabla_cgraph * build() override {
        // Drops the tensors of the graph built before this one, whose memory may be gone; without
        // it a name used only by an earlier row would still be found and read.
        declared().clear();
        // One-element accumulator that the loop below extends by one term per input. It is not
        // entered in declared(), so it is not read back with the row's inputs.
        nabla_tensor * acc = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, 1);
        nabla_set_input(acc);
        nabla_set_name(acc, "stub_zero");
        std::vector<decl> all = in_;
        // The state slots are added to the row's own inputs, so a row need not list them. Slots
        // marked as tower are left out of the graph.
        for (const mtmd_state_slot & s : mtmd_gen_state_layout(model.hparams, model)) {
            if (!s.tower) {
                all.push_back({"state_in_" + s.name, NABLA_TYPE_F32, s.ne0, s.ne1});
            }
        }
        for (const decl & d : all) {
            nabla_tensor * t = nabla_new_tensor_2d(ctx0, d.type, d.ne0, d.ne1);
            nabla_set_name(t, d.name.c_str());
            nabla_set_input(t);
            nabla_set_output(t);
            declared()[d.name] = t;
            // The terms are summed in floating point, so integer inputs such as codes and
            // positions are cast first; float inputs go in as they are.
            nabla_tensor * f = d.type == NABLA_TYPE_F32 ? t : nabla_cast(ctx0, t, NABLA_TYPE_F32);
            // Makes the result depend on the input while adding nothing to it. The clamp bounds
            // the elements before the sum: an infinite sum times 0 would give NaN instead of 0.
            acc = nabla_add(ctx0, acc, nabla_scale(ctx0, nabla_sum(ctx0, nabla_clamp(ctx0, f, -1.0f, 1.0f)), 0.0f));
            // True only for names that start with the prefix, since rfind may match at position 0
            // alone. The prefix has 9 characters, so substr(9) turns "state_in_pos" into
            // "state_out_pos".
            if (d.name.rfind("state_in_", 0) == 0) {
                // Scaling by 1 gives a separate tensor with the same values, so the state that
                // comes out of the step equals the one that went in.
                nabla_tensor * o = nabla_scale(ctx0, t, 1.0f);
                nabla_set_name(o, ("state_out_" + d.name.substr(9)).c_str());
                nabla_set_output(o);
                // The state output does not feed the accumulator, so expanding acc alone would
                // leave it out of the graph.
                nabla_graph_expand(gf, o);
            }
        }
        // These leaves stand where a real graph would compute results. Only their names and sizes
        // are set here; they are not entered in declared(), so run_row does not compare their
        // contents.
        for (const decl & d : out_) {
            nabla_tensor * o = nabla_new_tensor_2d(ctx0, d.type, d.ne0, d.ne1);
            nabla_set_name(o, d.name.c_str());
            nabla_set_input(o);
            nabla_set_output(o);
            nabla_graph_expand(gf, o);
        }
        nabla_set_name(acc, "out_stub");
        nabla_set_output(acc);
        // Expanded last, once the accumulator holds the terms of the whole input list; this pulls
        // in the inputs through the chain of additions.
        nabla_graph_expand(gf, acc);
        return gf;
    }

private:
    std::vector<decl> in_;
    std::vector<decl> out_;
};

// What a row asks encode for; the pointers of the request are wired to the vectors given.
struct request {
    // Rows set the process, code0, temperature and similar fields here. The pointers for codes,
    // feats and ref are overwritten by run_row after the row has filled the request, so setting
    // them in a row has no effect.
    mtmd_encode_params p;
    std::vector<int32_t> codes;
    // Tells a request without codes (null pointer) from one with an empty list; with_codes sets it
    // along with the vector. with_feats and with_ref play the same part for their members.
    bool with_codes = false;
    std::vector<float> feats;
    bool with_feats = false;
    mtmd_gen_ref ref;
    bool with_ref = false;
    float pos = 0.0f;   // the state's stream position
    // Sends the request to encode_kokoro with an audio output attached, in place of encode.
    bool kokoro = false;
};

struct input_row {
    // Takes the parts that a row is built from; the expectations below are assigned afterwards.
    // What is left empty or at its default is not checked, so a row states only what it is about.
    input_row(const char * w, projector_type t, std::function<void(gen_graph_model &)> m, std::vector<decl> in,
              std::function<void(request &)> a, std::string e) :
        what(w),
        type(t), model(std::move(m)), inputs(std::move(in)), ask(std::move(a)), error(std::move(e)) {}
    const char * what;
    projector_type type;
    // Adds the tensors and settings whose shapes encode reads its limits from. May be null, in
    // which case run_row adds only its placeholder tensor.
    std::function<void(gen_graph_model &)> model;
    std::vector<decl> inputs;
    // Fills the request. It is stored and run later by run_row, so what it captures is captured by
    // value.
    std::function<void(request &)> ask;
    std::string error;   // empty: encode succeeds
    // Expected contents by input name, compared exactly; the float map below is compared within a
    // tolerance. Inputs of the graph that are missing from the maps go unchecked.
    std::map<std::string, std::vector<int32_t>> want_i32;
    std::map<std::string, std::vector<float>> want_f32;
    int64_t outputs_taken = -1;   // raw generator outputs the step takes; -1: not checked
    std::vector<decl> outputs;
    std::map<std::string, int64_t> want_rows;   // rows of an input as written
    bool after_compute = false;                 // the error comes after the graph computed
};

// The raw outputs of a generator of the seed.
std::vector<uint32_t> raw(size_t n) {
    // A fresh generator, so element i is the output that the (i + 1)-th draw of a step sees,
    // provided the step draws nothing before it.
    std::mt19937 rng(k_seed);
    std::vector<uint32_t> v(n);
    for (uint32_t & x : v) {
        x = rng();
    }
    return v;
}

// uniform(0, 1) of one output: its top 24 bits over 2^24.
float uniform_of(uint32_t u) { return (float) ((double) (u >> 8) / 16777216.0); }

// The first n polar normals (mean 0, sd) over the seed's outputs, and the outputs they take.
std::vector<float> polar_normals(size_t n, float sd, int64_t * taken) {
    // Restarts from the seed, so the result is right only for a step whose normals are its first
    // draws.
    std::mt19937 rng(k_seed);
    std::vector<float> out;
    *taken = 0;
    while (out.size() < n) {
        double b = 0.0, c = 0.0, s = 0.0;
        do {
            // Maps the top 24 bits to [-1, 1): 0 gives -1 and 2^23 gives 0. The result is a whole
            // number of at most 24 bits over 2^24, so the cast to float loses nothing. The first
            // output of a pair goes to b, the second to c; swapping them would swap the two
            // normals.
            b = (double) (float) ((double) (rng() >> 8) / 16777216.0 * 2.0 - 1.0);
            c = (double) (float) ((double) (rng() >> 8) / 16777216.0 * 2.0 - 1.0);
            *taken += 2;
            // Pairs on or outside the unit circle, or on an axis, are drawn again, and their two
            // outputs still count in *taken. With b and c both nonzero, s is above 0 and the
            // logarithm and division below are defined.
            s = b * b + c * c;
        } while (!(s < 1.0 && b != 0.0 && c != 0.0));
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        out.push_back((float) (b * f * sd));
        // An odd n drops the second value of the last pair although its outputs were consumed. For
        // n = 5 three pairs are accepted, so *taken is at least 6, and it is even for any n.
        if (out.size() < n) {
            out.push_back((float) (c * f * sd));
        }
    }
    return out;
}

// The values 0 to n - 1, used as reference tokens: being distinct, they show a misplaced or
// reordered token at once.
std::vector<int32_t> iota_i32(int32_t n) {
    std::vector<int32_t> v((size_t) n);
    for (int32_t i = 0; i < n; ++i) {
        v[(size_t) i] = i;
    }
    return v;
}

// Adds a zero-filled tensor of the given shape. The rows depend on the shapes, not on the weights:
// {1, 100, 4} stands for four codebooks of 100 codes and holds 400 zeros.
void add_tensor(gen_graph_model & m, const std::string & name, const std::vector<int64_t> & ne) {
    size_t n = 1;
    for (const int64_t d : ne) {
        n *= (size_t) d;
    }
    m.add(name, ne, std::vector<float>(n, 0.0f));
}

// The result of one row: encode's answer, the values of the inputs and the generator after it.
struct outcome {
    bool ok = false;
    // Stays empty, as do f32 and rows, when encode fails before the graph has computed; nothing
    // useful could be read from the inputs then.
    std::map<std::string, std::vector<int32_t>> i32;
    std::map<std::string, std::vector<float>> f32;
    std::map<std::string, int64_t> rows;
    // Copy of the state's generator taken after encode, whether or not it succeeded, so that a
    // refused request can be shown to have drawn nothing.
    std::mt19937 rng;
    std::vector<float> audio;
};

// Runs one row from start to end: builds the model, installs the stub graph for the projector
// type, fills the request, calls encode and copies out what the checks need. It asserts nothing
// itself, so both tests can use it.
outcome run_row(const input_row & r) {
    gen_graph_model m(r.type);
    // Gives the model at least one tensor, since rows with a null model function add none of their
    // own.
    add_tensor(m, "stub.unused", {1});
    if (r.model) {
        r.model(m);
    }
    m.upload();
    m.model.modality = MTMD_MODALITY_GEN_AUDIO;
    const std::vector<decl> in = r.inputs;
    const std::vector<decl> out = r.outputs;
    // Replaces the graph of this projector type by the stub. The setting outlives the call, so it
    // is taken back at the end of the function. The lambda holds copies of the two lists and hands
    // a fresh copy to each graph.
    mtmd_graph_set_test_maker(r.type,
                              [in, out](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args &) {
                                  return std::unique_ptr<mtmd_graph>(new stub_inputs(ctx, img, in, out));
                              });
    outcome o;
    {
        // The graph lives in this block. The tensors in declared() are read before it closes, and
        // the outcome is declared outside so that it survives.
        gen_graph_run run(m.model);
        request q;
        r.ask(q);
        std::vector<mtmd_state_slot> layout = mtmd_gen_state_layout(m.model.hparams, m.model);
        // Guarantees that the state has a tensor to hold the position written below. The fallback
        // is a single non-tower slot of one value.
        if (layout.empty()) {
            layout = {{"pos", 1, 1, false}};
        }
        std::unique_ptr<mtmd_subctx_gen_state> state =
            mtmd_gen_state_new(run.subctx().backends->backend_cpu, k_seed, layout);
        // Writes the position the row asks for into the first slot of the state, ahead of encode,
        // so that steps which depend on it see it.
        nabla_backend_tensor_set(state->tensors[0], &q.pos, 0, sizeof(float));
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        batch.entries.emplace_back();
        // A marker value: a request that fails must leave the caller's audio as it was, which the
        // test checks by looking for 42 again.
        o.audio = {42.0f};
        mtmd_encode_params & p = q.p;
        p.imgs = &batch;
        p.gen_state = state.get();
        // The pointers are set only now, after ask has filled the vectors, and they point into q,
        // which lives until the end of the block.
        p.codes = q.with_codes ? &q.codes : nullptr;
        p.feats = q.with_feats ? &q.feats : nullptr;
        p.ref = q.with_ref ? &q.ref : nullptr;
        if (q.kokoro) {
            p.out_audio = &o.audio;
            o.ok = run.subctx().encode_kokoro(p);
        } else {
            o.ok = run.subctx().encode(p);
        }
        o.rng = state->rng;
        // A request that was refused early has no inputs worth reading. Rows with after_compute
        // fail later, when the inputs have been written, so theirs are read despite the error.
        if (o.ok || r.after_compute) {
            for (const auto & kv : declared()) {
                const nabla_tensor * t = kv.second;
                o.rows[kv.first] = t->ne[1];
                // The rows declare only I32 and F32 inputs, and the state slots are F32, so
                // whatever is not I32 can be read as float.
                if (t->type == NABLA_TYPE_I32) {
                    std::vector<int32_t> v((size_t) nabla_nelements(t));
                    nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
                    o.i32[kv.first] = v;
                } else {
                    std::vector<float> v((size_t) nabla_nelements(t));
                    nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
                    o.f32[kv.first] = v;
                }
            }
        }
    }
    // Puts the regular graph back for this projector type, so that the stub does not leak into
    // later users of it in the same process.
    mtmd_graph_set_test_maker(r.type, nullptr);
    return o;
}

//
// The rows
//

const nabla_type I32 = NABLA_TYPE_I32;
const nabla_type F32 = NABLA_TYPE_F32;

// qwen3tts: a first-code table of 8 rows, 15 predicted groups, codebooks of 64 and 32 codes.
void qwen3tts_model(gen_graph_model & m) {
    // The sizes differ on purpose: 8 for code0, 64 for the first codebook, 32 for the rest. A
    // check against the wrong table then gives another limit, and so another message.
    add_tensor(m, "a.gen.code.out_embd.weight", {2, 8});
    add_tensor(m, "a.gen.code.head.weight", {1, 1, 15});
    add_tensor(m, "a.gen.wav.quant.first.codebook.weight", {1, 64});
    add_tensor(m, "a.gen.wav.quant.rest.codebook.weight", {1, 32});
    // Adding a tensor registers it by name only; the model's members have to be pointed at it as
    // well. at() throws if a name here does not match the one added above.
    m.model.code_out_embd = m.model.named_tensors.at("a.gen.code.out_embd.weight");
    m.model.code_head = m.model.named_tensors.at("a.gen.code.head.weight");
    m.model.rvq_first_codebook = m.model.named_tensors.at("a.gen.wav.quant.first.codebook.weight");
    m.model.rvq_rest_codebook = m.model.named_tensors.at("a.gen.wav.quant.rest.codebook.weight");
    m.model.hparams.n_frames_w = 30;
}

// 3 frames of 16 groups: frame f, group g holds (7 f + g) % 32.
std::vector<int32_t> qwen3tts_frames() {
    // Frame-major, 48 values: frame 2, group 1 holds 15 and sits at index 2 * 16 + 1 = 33. The
    // modulo keeps the codes below 32, so they are valid in both codebook sizes.
    std::vector<int32_t> c;
    for (int32_t f = 0; f < 3; ++f) {
        for (int32_t g = 0; g < 16; ++g) {
            c.push_back((7 * f + g) % 32);
        }
    }
    return c;
}

std::vector<int32_t> qwen3tts_window() {
    // group g of 30 frames: the three frames, then zeros
    std::vector<int32_t> w(16 * 30, 0);
    // The transpose of qwen3tts_frames, with 30 places per group. Frame 2, group 1 moves from
    // index 33 to 1 * 30 + 2 = 32; frames 3 to 29 of a group stay 0.
    for (int32_t g = 0; g < 16; ++g) {
        for (int32_t f = 0; f < 3; ++f) {
            w[(size_t) (g * 30 + f)] = (7 * f + g) % 32;
        }
    }
    return w;
}

// The draws are separate one-value inputs, inp_rand_0 to inp_rand_14, matching the 15 groups of
// the head in qwen3tts_model.
std::vector<decl> qwen3tts_step_inputs() {
    std::vector<decl> d = {{"inp_code0", I32, 1}};
    for (int g = 0; g < 15; ++g) {
        d.push_back({"inp_rand_" + std::to_string(g), F32, 1});
    }
    return d;
}

// Group g gets the g-th output of the seed, so the expectation also fixes the order in which the
// draws are handed out.
std::map<std::string, std::vector<float>> qwen3tts_draws() {
    const std::vector<uint32_t> u = raw(15);
    std::map<std::string, std::vector<float>> w;
    for (int g = 0; g < 15; ++g) {
        w["inp_rand_" + std::to_string(g)] = {uniform_of(u[(size_t) g])};
    }
    return w;
}

// lfm3a, drama3: a stacked code table of V = 100 codes in K codebooks.
std::function<void(gen_graph_model &)> code_table(int64_t k, int64_t draws) {
    // The sizes are captured by value because the returned function runs long after code_table has
    // returned. With draws at 0 no head is added, and code_head is left alone.
    return [k, draws](gen_graph_model & m) {
        add_tensor(m, "a.gen.code.embd.weight", {1, 100, k});
        m.model.code_embd = m.model.named_tensors.at("a.gen.code.embd.weight");
        if (draws > 0) {
            add_tensor(m, "a.gen.code.head.weight", {1, 1, draws});
            m.model.code_head = m.model.named_tensors.at("a.gen.code.head.weight");
        }
    };
}

// A forced step has inp_force with codes in place of inp_rand with uniforms; the two are
// alternatives, so the graph declares just one of them.
std::vector<decl> drama3_inputs(int64_t n_draws, bool forced) {
    return {{"inp_code0", I32, 1},
            {"inp_extra", I32, 2},
            {"inp_scale", F32, 2},
            {"inp_pos", I32, 1},
            {forced ? "inp_force" : "inp_rand", forced ? I32 : F32, n_draws}};
}

// Sets the vector and its flag together; filling codes alone would leave the request's pointer
// null.
request & with_codes(request & q, std::vector<int32_t> c) {
    q.codes = std::move(c);
    q.with_codes = true;
    return q;
}

// zonos3: 10 codebooks of 8 codes in the step's output table.
void zonos3_model(gen_graph_model & m) {
    // One flat table of 80 rows, 10 codebooks of 8 each, so codebook i starts at row 8 i.
    add_tensor(m, "a.gen.code.out_embd.weight", {1, 80});
    m.model.code_out_embd = m.model.named_tensors.at("a.gen.code.out_embd.weight");
}

// chatterbox: 50 speech tokens; with the mixer the flow takes two steps.
void chatterbox_model(gen_graph_model & m) {
    add_tensor(m, "a.gen.flow.input_embedding.weight", {1, 50});
    add_tensor(m, "a.gen.est.time_embed_mixer.weight", {1, 1});
}

// n counts reference tokens and codes together. The position tables have 2 L - 1 rows for L = n
// and L = 2 n: with n = 30 that is 59 and 119. The noise is 80 values for each of 2 n frames, 4800
// in all.
std::vector<decl> chatterbox_inputs(int64_t n) {
    return {{"inp_tokens", I32, n},
            {"inp_prompt_feat", F32, 80 * 2},
            {"inp_xvec", F32, 4},
            {"inp_pos1", F32, 512, 2 * n - 1},
            {"inp_pos2", F32, 512, 4 * n - 1},
            {"inp_noise", F32, 2 * n * 80},
            {"inp_temb", F32, 320, 3}};
}

// The feature and vector lengths here, 160 and 4, have to match inp_prompt_feat and inp_xvec in
// chatterbox_inputs, and ref_tokens.size() + n_codes has to equal the n given there.
void chatterbox_ask(request & q, const std::vector<int32_t> & ref_tokens, int32_t n_codes) {
    q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_MEL;
    q.ref.tokens = ref_tokens;
    q.ref.prompt_feat.assign(160, 0.5f);
    q.ref.xvec = {1.0f, 2.0f, 3.0f, 4.0f};
    q.with_ref = true;
    std::vector<int32_t> c;
    for (int32_t i = 0; i < n_codes; ++i) {
        // The modulo keeps the codes inside the table of 50: i = 16 gives 48 and i = 17 wraps to
        // 1.
        c.push_back((3 * i) % 50);
    }
    with_codes(q, c);
}

// Rows i of the flow's timestep table for t = 0, 0.5 and 1: sin then cos of 1000 t / 10000^(j / 159).
std::vector<float> chatterbox_temb() {
    std::vector<float> v;
    // Two flow steps have three time points, hence the three rows of inp_temb.
    for (const double t : {0.0, 0.5, 1.0}) {
        std::vector<float> row(320);
        for (int j = 0; j < 160; ++j) {
            // The angle falls from 1000 t at j = 0 to t / 10 at j = 159. For t = 0 the row is 160
            // zeros followed by 160 ones, which shows at once whether sines and cosines are in the
            // right halves.
            const double a = 1000.0 * t / std::pow(10000.0, j / 159.0);
            row[(size_t) j] = (float) std::sin(a);
            row[(size_t) (160 + j)] = (float) std::cos(a);
        }
        v.insert(v.end(), row.begin(), row.end());
    }
    return v;
}

// kokoro: a text embedding of 12 tokens, backbone rows of 4 values.
void kokoro_model(gen_graph_model & m) {
    add_tensor(m, "a.gen.text.embedding.weight", {2, 12});
    add_tensor(m, "a.gen.bert_enc.weight", {4, 1});
}

void kokoro_ask(request & q, std::vector<int32_t> tokens) {
    q.kokoro = true;
    // 256 values followed by 4 per token, 268 for three tokens; the 4 is the width of bert_enc in
    // kokoro_model. The size is taken here because the tokens are moved away below.
    q.feats.assign(256 + 4 * tokens.size(), 0.0f);
    q.with_feats = true;
    with_codes(q, std::move(tokens));
}

// moshi: first codes of 6, text tokens of 9, K = 2 codebooks of 5 codes in the codec.
void moshi_model(gen_graph_model & m) {
    // The limits 6, 9 and 5 are all different, so the rows below can tell which table each kind of
    // code is checked against.
    add_tensor(m, "a.gen.code.out_embd.weight", {1, 6});
    add_tensor(m, "a.gen.code.tok_embd.weight", {1, 9});
    add_tensor(m, "a.gen.code.head.weight", {1, 1, 2});
    add_tensor(m, "a.gen.wav.quant.first.codebook.weight", {1, 5});
    m.model.code_out_embd = m.model.named_tensors.at("a.gen.code.out_embd.weight");
    m.model.code_tok_embd = m.model.named_tensors.at("a.gen.code.tok_embd.weight");
    m.model.code_head = m.model.named_tensors.at("a.gen.code.head.weight");
    m.model.rvq_first_codebook = m.model.named_tensors.at("a.gen.wav.quant.first.codebook.weight");
}

// pockettts: latents of 2 values, one flow step.
void pockettts_model(gen_graph_model & m) {
    add_tensor(m, "a.gen.input_linear.weight", {2, 1});
    m.model.hparams.n_step = 1;
}

std::vector<input_row> rows() {
    std::vector<input_row> r;
    // Makes the ask function of a plain step. Rows that need more call it first, as in step(0)(q),
    // and then add codes, a position or a temperature.
    const auto step = [](int32_t code0) {
        return [code0](request & q) {
            q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
            q.p.code0 = code0;
        };
    };
    // The first value past the end: with 8 rows in the table, codes 0 to 7 are valid.
    r.push_back({"qwen3tts code0 equal to the vocabulary", PROJECTOR_TYPE_QWEN3TTS_GEN, qwen3tts_model,
                 qwen3tts_step_inputs(), step(8), "encode: code0 out of range (8, vocab 8)\n"});
    {
        input_row x{"qwen3tts step: code0 and one uniform draw per predicted group",
                    PROJECTOR_TYPE_QWEN3TTS_GEN,
                    qwen3tts_model,
                    qwen3tts_step_inputs(),
                    step(0),
                    ""};
        x.want_i32 = {{"inp_code0", {0}}};
        x.want_f32 = qwen3tts_draws();
        x.outputs_taken = 15;
        r.push_back(x);
    }
    {
        input_row x{"qwen3tts chunk: 3 frames of 16 groups in a window of 30",
                    PROJECTOR_TYPE_QWEN3TTS_GEN,
                    qwen3tts_model,
                    {{"inp_codes", I32, 30, 16}},
                    [](request & q) {
                        q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
                        with_codes(q, qwen3tts_frames());
                    },
                    ""};
        x.want_i32 = {{"inp_codes", qwen3tts_window()}};
        // A chunk only decodes codes it is given, so the generator must come back in its seeded
        // state.
        x.outputs_taken = 0;
        r.push_back(x);
    }
    {
        input_row x{"lfm3a step: a missing code counts as 0 unmasked, the others offset by V g",
                    PROJECTOR_TYPE_LFM3A_GEN,
                    code_table(2, 0),
                    {{"inp_codes", I32, 2}, {"inp_mask", F32, 2}},
                    [=](request & q) {
                        step(0)(q);
                        // Codebook 0 has no code: it is written as 0 and its mask is 0, so the
                        // index stays valid. Code 5 in codebook 1 becomes 100 + 5 = 105 with mask
                        // 1.
                        with_codes(q, {-1, 5});
                    },
                    ""};
        x.want_i32 = {{"inp_codes", {0, 105}}};
        x.want_f32 = {{"inp_mask", {0.0f, 1.0f}}};
        r.push_back(x);
    }
    r.push_back({"lfm3a step with a code of the vocabulary's size",
                 PROJECTOR_TYPE_LFM3A_GEN,
                 code_table(2, 0),
                 {{"inp_codes", I32, 2}},
                 [=](request & q) {
                     step(0)(q);
                     with_codes(q, {3, 100});
                 },
                 "encode: code out of range (100, vocab 100)\n"});
    // With K = 4 the rows further down pass with no codes and with 8; 6 fits neither form and is
    // refused before anything is drawn.
    r.push_back({"drama3 K 4 with 6 codes", PROJECTOR_TYPE_DRAMA3_GEN, code_table(4, 3), drama3_inputs(3, false),
                 [=](request & q) {
                     step(2)(q);
                     with_codes(q, {1, 2, 3, 4, 5, 6});
                 },
                 "encode: invalid tower input (code0 2, 6 codes)\n"});
    // The count of 8 is right here, but code0 is 2 while codes[4] is 5. The two must agree, as
    // they do in the forced row below, where both are 7.
    r.push_back({"drama3 K 4 forced with code0 not the fifth code", PROJECTOR_TYPE_DRAMA3_GEN, code_table(4, 3),
                 drama3_inputs(3, true),
                 [=](request & q) {
                     step(2)(q);
                     with_codes(q, {1, 2, 3, 4, 5, 6, 7, 8});
                 },
                 "encode: invalid tower input (code0 2, 8 codes)\n"});
    {
        input_row x{"drama3 K 4 with code0 -1 and no codes",
                    PROJECTOR_TYPE_DRAMA3_GEN,
                    code_table(4, 3),
                    drama3_inputs(3, false),
                    step(-1),
                    ""};
        const std::vector<uint32_t> u = raw(3);
        // With no previous codes the extra indices are the bare codebook offsets 2 * 100 and 3 *
        // 100. They remain valid rows, and the zero scales mark them as absent.
        x.want_i32 = {{"inp_code0", {0}}, {"inp_extra", {200, 300}}, {"inp_pos", {0}}};
        x.want_f32 = {{"inp_scale", {0.0f, 0.0f}},
                      {"inp_rand", {uniform_of(u[0]), uniform_of(u[1]), uniform_of(u[2])}}};
        x.outputs_taken = 3;
        r.push_back(x);
    }
    {
        input_row x{"drama3 K 4 forced: the previous codes clamped, the forced ones taken, no draw",
                    PROJECTOR_TYPE_DRAMA3_GEN,
                    code_table(4, 3),
                    drama3_inputs(3, true),
                    [=](request & q) {
                        step(7)(q);
                        // Just below the limit, and with a fraction: the expected position is
                        // 4095, so the value is cut off and not rounded up to 4096, which would be
                        // refused.
                        q.pos = 4095.9f;
                        with_codes(q, {1, 2, 150, -4, 7, 99, 100, -1});
                    },
                    ""};
        // extra: 2 V + 150 clamped to 99, 3 V + -4 clamped to 0; forced: codes 5..7 clamped
        x.want_i32 = {{"inp_code0", {7}}, {"inp_extra", {299, 300}}, {"inp_pos", {4095}}, {"inp_force", {99, 99, 0}}};
        x.want_f32 = {{"inp_scale", {1.0f, 1.0f}}};
        x.outputs_taken = 0;
        r.push_back(x);
    }
    // The limit itself, a value far beyond the integer range, and NaN. NaN compares false with
    // everything, so the check has to be one that fails for it, and it has to come before the
    // conversion to an integer.
    for (const float pos : {4096.0f, 1e30f, std::nanf("")}) {
        r.push_back({"drama3 tower step at a stream position past 4095", PROJECTOR_TYPE_DRAMA3_GEN, code_table(4, 3),
                     drama3_inputs(3, false),
                     [=](request & q) {
                         step(1)(q);
                         q.pos = pos;
                     },
                     "encode: the codebook tower holds at most 4096 rows\n"});
    }
    r.push_back({"qwen3tts chunk with a code beyond the other codebooks",
                 PROJECTOR_TYPE_QWEN3TTS_GEN,
                 qwen3tts_model,
                 {{"inp_codes", I32, 30, 16}},
                 [](request & q) {
                     q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
                     with_codes(q, qwen3tts_frames());
                     // Frame 1, group 5. The value 32 would be valid in the first codebook of 64
                     // but is one past the end of the others, so the row tests which limit
                     // applies.
                     q.codes[16 + 5] = 32;
                 },
                 "encode: code out of range (frame 1, group 5, code 32, vocab 32)\n"});
    r.push_back({"moshi text token equal to the text vocabulary",
                 PROJECTOR_TYPE_MOSHI_GEN,
                 moshi_model,
                 {{"inp_code0", I32, 1}},
                 step(9),
                 "encode: text token out of range (9)\n"});
    {
        input_row x{"moshi text step: the token and K uniform draws",
                    PROJECTOR_TYPE_MOSHI_GEN,
                    moshi_model,
                    {{"inp_code0", I32, 1}, {"inp_rand", F32, 2}},
                    step(8),
                    ""};
        const std::vector<uint32_t> u = raw(2);
        x.want_i32 = {{"inp_code0", {8}}};
        x.want_f32 = {{"inp_rand", {uniform_of(u[0]), uniform_of(u[1])}}};
        x.outputs_taken = 2;
        r.push_back(x);
    }
    r.push_back({"moshi code step with a code of the first-code vocabulary's size",
                 PROJECTOR_TYPE_MOSHI_GEN,
                 moshi_model,
                 {{"inp_codes", I32, 2}},
                 [=](request & q) {
                     step(0)(q);
                     // Code 5 passes and 6 is refused, so the limit is the first-code table of 6
                     // rows, not the text table of 9.
                     with_codes(q, {5, 6});
                 },
                 "encode: code out of range (6)\n"});
    {
        input_row x{"moshi wave step: frames codebook-major",
                    PROJECTOR_TYPE_MOSHI_GEN,
                    moshi_model,
                    {{"inp_codes", I32, 6}},
                    [](request & q) {
                        q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
                        // Three frames of K = 2: (0 1), (2 3), (4 0). Codebook 0 comes first with
                        // 0 2 4, then codebook 1 with 1 3 0.
                        with_codes(q, {0, 1, 2, 3, 4, 0});
                    },
                    ""};
        x.want_i32 = {{"inp_codes", {0, 2, 4, 1, 3, 0}}};
        r.push_back(x);
    }
    r.push_back({"moshi wave step with a code of the codebook's size",
                 PROJECTOR_TYPE_MOSHI_GEN,
                 moshi_model,
                 {{"inp_codes", I32, 2}},
                 [](request & q) {
                     q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
                     // A wave step is limited by the codec's codebook of 5 codes, so 5 is refused
                     // here although the code step above accepts it.
                     with_codes(q, {4, 5});
                 },
                 "encode: code out of range (5, codebook size 5)\n"});
    r.push_back({"fish_s2 code0 equal to the vocabulary",
                 PROJECTOR_TYPE_FISH_S2_GEN,
                 code_table(4, 0),
                 {{"inp_code0", I32, 1}},
                 step(100),
                 "encode: code0 out of range (100, vocab 100)\n"});
    {
        input_row x{"fish_s2 step: the first code",
                    PROJECTOR_TYPE_FISH_S2_GEN,
                    code_table(4, 0),
                    {{"inp_code0", I32, 1}},
                    step(99),
                    ""};
        x.want_i32 = {{"inp_code0", {99}}};
        x.outputs_taken = 0;
        r.push_back(x);
    }
    // The expected text spells the projector type as a number, so it has to follow if that number
    // changes.
    r.push_back({"yue2 without feature frames",
                 PROJECTOR_TYPE_YUE2_GEN,
                 nullptr,
                 {{"inp_feats", F32, 4}},
                 [](request & q) { q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_LATENT_IN; },
                 "encode: the graph of projector type 89 takes feature frames\n"});
    {
        // the tower limit is for tower steps: a wave step at 4096 goes on
        input_row x{"drama3 wave step: codebook-major, each code clamped into its codebook",
                    PROJECTOR_TYPE_DRAMA3_GEN,
                    [](gen_graph_model & m) {
                        code_table(3, 3)(m);
                        add_tensor(m, "a.gen.wav.quant.first.codebook.weight", {1, 8});
                        add_tensor(m, "a.gen.wav.quant.rest.codebook.weight", {1, 4});
                        m.model.rvq_first_codebook = m.model.named_tensors.at("a.gen.wav.quant.first.codebook.weight");
                        m.model.rvq_rest_codebook = m.model.named_tensors.at("a.gen.wav.quant.rest.codebook.weight");
                    },
                    {{"inp_codes", I32, 6}},
                    [](request & q) {
                        q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
                        q.pos = 4096.0f;
                        // Clamping is per codebook: 9 becomes 7 in codebook 0, 4 becomes 3 in
                        // codebook 1 and -2 becomes 0 in codebook 2, while the codes of the second
                        // frame are in range and stay.
                        with_codes(q, {9, 4, -2, 7, 1, 3});
                    },
                    ""};
        // frames (9 4 -2) and (7 1 3); codebook 0 of 8 codes, the others of 4
        x.want_i32 = {{"inp_codes", {7, 7, 3, 1, 0, 3}}};
        x.outputs_taken = 0;
        r.push_back(x);
    }
    {
        input_row x{"zonos3 wave step: -1 in codebook 3 of frame 0 drops it and counts as 0",
                    PROJECTOR_TYPE_ZONOS3_GEN,
                    nullptr,
                    {{"inp_codes", I32, 20}, {"inp_keep", F32, 18}},
                    [](request & q) {
                        q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
                        with_codes(q, {5, 1, 2, -1, 4, 5, 6, 7, 8, 9, 6, 11, 12, 13, 14, 15, 16, 17, 18, 4095});
                    },
                    ""};
        // codebook-major over F = 2 frames; codebooks 1..9 offset by (i - 1) 4096
        std::vector<int32_t> codes(20);
        const std::vector<int32_t> frames = {5, 1, 2, 0, 4, 5, 6, 7, 8, 9, 6, 11, 12, 13, 14, 15, 16, 17, 18, 4095};
        for (int f = 0; f < 2; ++f) {
            for (int i = 0; i < 10; ++i) {
                // Codebooks 0 and 1 both start at 0, and from codebook 2 on the offset grows by
                // 4096. The last code, 4095 in codebook 9, becomes 8 * 4096 + 4095 = 36863.
                codes[(size_t) (i * 2 + f)] = frames[(size_t) (f * 10 + i)] + (i == 0 ? 0 : (i - 1) * 4096);
            }
        }
        std::vector<float> keep(18, 1.0f);
        // The mask covers codebooks 1 to 9 over 2 frames, so codebook 3 of frame 0 is element 4.
        keep[(3 - 1) * 2 + 0] = 0.0f;
        x.want_i32 = {{"inp_codes", codes}};
        x.want_f32 = {{"inp_keep", keep}};
        r.push_back(x);
    }
    r.push_back({"zonos3 wave step: -1 in codebook 0",
                 PROJECTOR_TYPE_ZONOS3_GEN,
                 nullptr,
                 {{"inp_codes", I32, 10}, {"inp_keep", F32, 9}},
                 [](request & q) {
                     q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
                     // The keep mask has 9 entries for one frame, none of them for codebook 0. A
                     // missing code there cannot be masked out, so it is an error.
                     with_codes(q, {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9});
                 },
                 "encode: code out of range (-1, codebook size 4096)\n"});
    {
        input_row x{"zonos3 code step: each code offset into its codebook",
                    PROJECTOR_TYPE_ZONOS3_GEN,
                    zonos3_model,
                    {{"inp_codes", I32, 10}},
                    [=](request & q) {
                        step(0)(q);
                        with_codes(q, {7, 0, 1, 2, 3, 4, 5, 6, 7, 0});
                    },
                    ""};
        // Code i is moved by 8 i: 2 in codebook 3 becomes 26, and 0 in codebook 9 becomes 72.
        // Unlike in the wave step, codebook 1 is already offset.
        x.want_i32 = {{"inp_codes", {7, 8, 17, 26, 35, 44, 53, 62, 71, 72}}};
        r.push_back(x);
    }
    r.push_back({"zonos3 code step with nine codes",
                 PROJECTOR_TYPE_ZONOS3_GEN,
                 zonos3_model,
                 {{"inp_codes", I32, 10}},
                 [=](request & q) {
                     step(0)(q);
                     with_codes(q, {1, 2, 3, 4, 5, 6, 7, 0, 1});
                 },
                 "encode: expected 10 codes, got 9\n"});
    {
        input_row x{"music3 frame index: Y 10 frames over E 4",
                    PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN,
                    [](gen_graph_model & m) { m.model.hparams.n_embd = 3; },
                    {{"inp_feats", F32, 30}, {"inp_idx", I32, 4}},
                    [](request & q) {
                        q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_FRAME_INDEX;
                        // 30 values at an embedding width of 3 are Y = 10 frames; E = 4 is the
                        // length of inp_idx, which gives the factor 10 / 4 = 2.5.
                        q.feats.assign(30, 0.5f);
                        q.with_feats = true;
                    },
                    ""};
        // floor(2.5 a) for a = 0..3
        x.want_i32 = {{"inp_idx", {0, 2, 5, 7}}};
        x.want_f32 = {{"inp_feats", std::vector<float>(30, 0.5f)}};
        r.push_back(x);
    }
    {
        input_row x{"music3 flow time",
                    PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN,
                    nullptr,
                    {{"inp_t", F32, 1}},
                    [](request & q) {
                        q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_FLOW_T;
                        q.p.flow_t = 0.375f;
                    },
                    ""};
        x.want_f32 = {{"inp_t", {0.375f}}};
        r.push_back(x);
    }
    {
        int64_t taken = 0;
        input_row x{"chatterbox mel step: 10 reference tokens and 20 codes",
                    PROJECTOR_TYPE_CHATTERBOX,
                    chatterbox_model,
                    chatterbox_inputs(30),
                    [](request & q) { chatterbox_ask(q, iota_i32(10), 20); },
                    "encode: unexpected hift source module\n"};
        // the host vocoding after the mel graph stops at the model's missing source module
        x.after_compute = true;
        x.outputs = {{"out_mel", F32, 80}, {"out_f0", F32, 1}};
        std::vector<int32_t> tokens = iota_i32(10);
        for (int32_t i = 0; i < 20; ++i) {
            tokens.push_back((3 * i) % 50);
        }
        x.want_i32 = {{"inp_tokens", tokens}};
        x.want_f32 = {{"inp_noise", polar_normals(4800, 1.0f, &taken)},
                      {"inp_temb", chatterbox_temb()},
                      {"inp_prompt_feat", std::vector<float>(160, 0.5f)},
                      {"inp_xvec", {1.0f, 2.0f, 3.0f, 4.0f}}};
        x.want_rows = {{"inp_pos1", 59}, {"inp_pos2", 119}};
        // Valid only after the polar_normals call above has stored its count. Rejected pairs make
        // it larger than the 4800 values drawn, so it cannot be written as a constant.
        x.outputs_taken = taken;
        (void) taken;
        r.push_back(x);
    }
    r.push_back({"chatterbox mel step with a token of the table's size", PROJECTOR_TYPE_CHATTERBOX, chatterbox_model,
                 chatterbox_inputs(3),
                 [](request & q) {
                     // The bad token is in the voice reference, not in the codes, so the reference
                     // tokens must be checked against the same table. Two of them and one code
                     // make the 3 of chatterbox_inputs(3).
                     chatterbox_ask(q, {1, 50}, 1);
                 },
                 "encode: speech token out of range (50, codebook size 50)\n"});
    {
        int64_t taken = 0;
        input_row x{"voxcpm2 flow: the patch, normals whose sd is the temperature, positions",
                    PROJECTOR_TYPE_VOXCPM2_GEN,
                    nullptr,
                    {{"inp_cond", F32, 256}, {"inp_noise", F32, 6}, {"inp_pos_dit", I32, 3}, {"inp_pos_enc", I32, 2}},
                    [](request & q) {
                        q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
                        // Here the temperature is the standard deviation itself, which is why the
                        // expected normals use 0.5 directly; the pockettts row further down has
                        // another rule.
                        q.p.temperature = 0.5f;
                        q.feats.assign(256, 0.25f);
                        q.with_feats = true;
                    },
                    ""};
        x.want_f32 = {{"inp_cond", std::vector<float>(256, 0.25f)}, {"inp_noise", polar_normals(6, 0.5f, &taken)}};
        x.want_i32 = {{"inp_pos_dit", {0, 1, 2}}, {"inp_pos_enc", {0, 1}}};
        x.outputs_taken = taken;
        r.push_back(x);
    }
    {
        input_row x{"voxcpm2 residual input with the rows' features",
                    PROJECTOR_TYPE_VOXCPM2_GEN,
                    nullptr,
                    {{"inp_feats", F32, 4}},
                    [](request & q) {
                        q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_FEATS_IN;
                        q.feats = {1.0f, 2.0f, 3.0f, 4.0f};
                        q.with_feats = true;
                    },
                    ""};
        x.want_f32 = {{"inp_feats", {1.0f, 2.0f, 3.0f, 4.0f}}};
        x.outputs_taken = 0;
        r.push_back(x);
    }
    {
        // The request leaves the temperature at its default. The noise must be written as zeros
        // all the same, and the generator must not move.
        input_row x{"pockettts step at temperature 0: zeros, no draw",
                    PROJECTOR_TYPE_POCKETTTS_GEN,
                    pockettts_model,
                    {{"inp_noise", F32, 6}},
                    step(0),
                    ""};
        x.want_f32 = {{"inp_noise", std::vector<float>(6, 0.0f)}};
        x.outputs_taken = 0;
        r.push_back(x);
    }
    {
        int64_t taken = 0;
        input_row x{"pockettts step at temperature 0.25: normals of sd 0.5",
                    PROJECTOR_TYPE_POCKETTTS_GEN,
                    pockettts_model,
                    {{"inp_noise", F32, 5}},
                    [=](request & q) {
                        step(0)(q);
                        // The deviation is the square root of the temperature: 0.25 gives 0.5.
                        // Five values also cover the odd count, where the last pair is used by
                        // half.
                        q.p.temperature = 0.25f;
                    },
                    ""};
        x.want_f32 = {{"inp_noise", polar_normals(5, 0.5f, &taken)}};
        x.outputs_taken = taken;
        r.push_back(x);
    }
    // One past the end and one below zero, placed between valid tokens so that the check has to
    // look beyond the first.
    for (const int32_t token : {12, -1}) {
        input_row x{"kokoro with a token outside the vocabulary",
                    PROJECTOR_TYPE_KOKORO,
                    kokoro_model,
                    {{"inp_tokens", I32, 3}},
                    [=](request & q) {
                        kokoro_ask(q, {1, token, 2});
                    },
                    "encode_kokoro: phoneme token out of range (" + std::to_string(token) + ", vocabulary size 12)\n"};
        r.push_back(x);
    }
    {
        // the text encoder gives 2 values where 512 per token are due: the request fails late
        input_row x{"kokoro failing after its first stage",
                    PROJECTOR_TYPE_KOKORO,
                    kokoro_model,
                    {{"inp_tokens", I32, 3}},
                    [=](request & q) {
                        kokoro_ask(q, {1, 11, 0});
                    },
                    "encode_kokoro: the text encoder gives 2 values for 3 tokens, expected 512 each\n"};
        // Three tokens call for 3 * 512 = 1536 values, and this leaf holds 2. after_compute stays
        // false, so the test also demands that the generator and the caller's audio are untouched
        // although a stage has run.
        x.outputs = {{"out_text", F32, 2}};
        r.push_back(x);
    }
    return r;
}

TEST(GenInputs, EachGeneratorWritesAndChecksItsStepInputs) {
    for (const input_row & r : rows()) {
        SCOPED_TRACE(r.what);
        // A new log for each row, so that a message left by an earlier row cannot satisfy the
        // check.
        mtmd_log_lines log;
        const outcome o = run_row(r);
        // Stops at the first row whose result is wrong, with the last logged line as explanation;
        // the list may be empty, so back() is guarded.
        ASSERT_EQ(o.ok, r.error.empty()) << (log.lines.empty() ? "" : log.lines.back());
        if (!r.error.empty()) {
            EXPECT_TRUE(log.has(r.error, NABLA_LOG_LEVEL_ERROR)) << (log.lines.empty() ? "" : log.lines.back());
        }
        if (!r.error.empty() && !r.after_compute) {
            // nothing is drawn and nothing written before the checks pass
            EXPECT_TRUE(o.rng == std::mt19937(k_seed));
            EXPECT_EQ(o.audio, std::vector<float>{42.0f});
            continue;
        }
        for (const auto & w : r.want_i32) {
            ASSERT_EQ(o.i32.count(w.first), 1u) << w.first;
            EXPECT_EQ(o.i32.at(w.first), w.second) << w.first;
        }
        for (const auto & w : r.want_f32) {
            ASSERT_EQ(o.f32.count(w.first), 1u) << w.first;
            const std::vector<float> & got = o.f32.at(w.first);
            // The sizes have to agree before the loop, which indexes both vectors with the same i.
            ASSERT_EQ(got.size(), w.second.size()) << w.first;
            for (size_t i = 0; i < got.size(); ++i) {
                // the polar draws run in single precision: ln s near 1 keeps only a few digits
                ASSERT_NEAR(got[i], w.second[i], 1e-5 + 1e-5 * std::fabs(w.second[i])) << w.first << " " << i;
            }
        }
        for (const auto & w : r.want_rows) {
            EXPECT_EQ(o.rows.at(w.first), w.second) << w.first;
        }
        if (r.outputs_taken >= 0) {
            std::mt19937 want(k_seed);
            // Comparing whole generators catches a step that draws too few outputs as well as one
            // that draws too many; for 0 the state must still be the seeded one.
            want.discard((unsigned long long) r.outputs_taken);
            EXPECT_TRUE(o.rng == want);
        }
    }
}

// Requests that break the agreement with the graph built for them stop the process.
TEST(GenInputs, MissingRequestPartsAreFatal) {
    // Each entry pairs a request with the assertion text it must trigger. The error string of the
    // row stays empty because this test does not look at it.
    std::vector<std::pair<input_row, std::string>> fatal;
    fatal.push_back(
        {input_row(
             "qwen3tts chunk without codes", PROJECTOR_TYPE_QWEN3TTS_GEN, qwen3tts_model, {{"inp_codes", I32, 30, 16}},
             [](request & q) { q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV; }, ""),
         "NABLA_ASSERT(params->codes != nullptr) failed"});
    fatal.push_back({input_row(
                         "qwen3tts chunk of 31 frames in a window of 30", PROJECTOR_TYPE_QWEN3TTS_GEN, qwen3tts_model,
                         {{"inp_codes", I32, 30, 16}},
                         [](request & q) {
                             q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
                             // Exactly one frame more than the window holds; the codes themselves
                             // are valid, so only the frame count can stop it.
                             with_codes(q, std::vector<int32_t>(16 * 31, 0));
                         },
                         ""),
                     "NABLA_ASSERT(n_frames > 0 && n_frames <= n_frames_w) failed"});
    fatal.push_back({input_row(
                         "lfm3a step with four codes for two codebooks", PROJECTOR_TYPE_LFM3A_GEN, code_table(2, 0),
                         {{"inp_codes", I32, 2}},
                         [](request & q) {
                             q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
                             // Four codes would be two frames for two codebooks, but a step takes
                             // a single one.
                             with_codes(q, {1, 2, 3, 4});
                         },
                         ""),
                     "NABLA_ASSERT(params->codes->size() == (size_t) n_cb) failed"});
    fatal.push_back({input_row(
                         "chatterbox mel step without a voice reference", PROJECTOR_TYPE_CHATTERBOX, chatterbox_model,
                         chatterbox_inputs(1),
                         [](request & q) {
                             q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_MEL;
                             with_codes(q, {1});
                         },
                         ""),
                     "NABLA_ASSERT(params->ref) failed"});
    // The request leaves kokoro false, so it goes through plain encode, which has no stage record
    // to pass on; encode_kokoro is the way in for this projector type.
    fatal.push_back(
        {input_row(
             "kokoro stage without its record", PROJECTOR_TYPE_KOKORO, kokoro_model, {{"inp_tokens", I32, 3}},
             [](request & q) { q.p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV; }, ""),
         "NABLA_ASSERT(io) failed"});
    for (const auto & f : fatal) {
        SCOPED_TRACE(f.first.what);
        // Runs the row where an abort can be observed and its error output kept. The outcome of
        // run_row is dropped, since a row that returns at all has already failed the test.
        const abort_result r = run_expect_abort([&] { run_row(f.first); });
        EXPECT_TRUE(r.aborted);
        EXPECT_TRUE(is_fatal_report(r.err, f.second)) << r.err;
    }
}

}   // namespace
