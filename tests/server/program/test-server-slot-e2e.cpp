// Slot files and adapter scales end to end: a tiny decoder loaded by the real start-up, served by
// the real dispatcher and slot-update pass over loopback HTTP. A saved, erased and restored slot
// serves the same prompt from its restored cache with the same greedy output; a file whose token
// ids are out of range is refused and leaves the slot empty; adapter scales set over HTTP change
// what the model generates.
#include "engine/server-context-meta.h"
#include "engine/tasks/server-dispatch.h"
#include "http/server-http.h"
#include "server-in-process.h"
#include "server-program-model.h"
#include "api/server-route-table.h"
#include "api/server-routes.h"
#include "engine/slots/server-slot-select.h"
#include "server-test-client.h"
#include "server-tiny-models.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

// Embedding length and vocabulary size of the program model.
constexpr int64_t MODEL_EMBD = 8;
constexpr int64_t MODEL_VOCAB = 261;

// A rank-2 adapter on the output projection with seeded weights large enough to outweigh the
// base logits, so greedy output with it applied differs from the base model's.
std::string write_output_adapter(const model_dir & dir) {
    nabf_writer w;
    w.add_str("general.type", "adapter");
    w.add_str("general.architecture", "tarn");
    w.add_str("adapter.type", "lora");
    w.add_str("adapter.lora.task_name", "shift");
    const int64_t rank = 2;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> a((size_t) (MODEL_EMBD * rank));
    std::vector<float> b((size_t) (rank * MODEL_VOCAB));
    for (float & x : a) {
        x = dist(rng);
    }
    for (float & x : b) {
        x = 4.0f * dist(rng);
    }
    w.add_tensor_f32("output.weight.lora_a", {MODEL_EMBD, rank}, a);
    w.add_tensor_f32("output.weight.lora_b", {rank, MODEL_VOCAB}, b);
    return dir.write(w, "shift-adapter.nabf");
}

std::vector<uint8_t> read_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

struct answer {
    int status = 0;
    common_json json;
};

// The program model served in this process: loaded as start-up loads it, its main loop on a
// thread and its routes on a loopback listener.
class served_model {
public:
    explicit served_model(common_params p) :
        srv_(with_serving(std::move(p)), [](server_context & ctx) {
            // Slots released inside the update pass need the reset of their timings to be reused.
            if (!ctx.slot_env.reset) {
                ctx.slot_env.reset = [](server_slot & s) { reset(s); };
            }
        }) {}

    bool ok() const { return srv_.ok(); }
    server_context & ctx() { return srv_.ctx(); }

    answer ask(const std::string & method, const std::string & target, const std::string & body = "") {
        const test_client::reply r =
            test_client::request(srv_.port(), method, target, body, {{"Content-Type", "application/json"}});
        answer a;
        a.status = r.status;
        try {
            a.json = common_json::parse(r.body);
        } catch (const std::exception &) {
            a.json = common_json(r.body);
        }
        return a;
    }

private:
    static common_params with_serving(common_params p) {
        p.chat_template = "chatml";
        p.threads_http = 2;
        return p;
    }

    server_in_process srv_;
};

class SlotEndToEnd : public ::testing::Test {
protected:
    static model_dir & dir() {
        static model_dir d;
        return d;
    }
    static const std::string & model_path() {
        static const std::string path = write_server_program_model(dir());
        return path;
    }

    // One thread, no prompt cache in RAM (a restored slot must not be refilled from it), two slots.
    static common_params params() { return tarn_test::serving_params(model_path(), 512, 2); }
};

// Greedy completion of a fixed prompt on slot 1.
const char * const GREEDY_ON_SLOT_1 =
    R"({"prompt": "the quick brown fox jumps", "n_predict": 8, "temperature": 0, "id_slot": 1})";

TEST_F(SlotEndToEnd, SaveEraseRestoreReusesTheCacheAndABadTokenIsRefused) {
    common_params p = params();
    p.slot_save_path = dir().path("slots") + "/";
    std::filesystem::create_directories(dir().path("slots"));
    served_model srv(p);
    ASSERT_TRUE(srv.ok());

    const answer first = srv.ask("POST", "/completion", GREEDY_ON_SLOT_1);
    ASSERT_EQ(first.status, 200) << first.json.dump();
    const std::string content = first.json.at("content");
    EXPECT_FALSE(content.empty());
    EXPECT_EQ(first.json["timings"].at("cache_n"), 0);
    // the same prompt again on the same slot: what a warm cache gives
    const answer warm = srv.ask("POST", "/completion", GREEDY_ON_SLOT_1);
    ASSERT_EQ(warm.status, 200);
    EXPECT_EQ(warm.json.at("content"), content);
    const int cache_warm = warm.json["timings"].at("cache_n");
    EXPECT_GT(cache_warm, 0);

    const answer saved = srv.ask("POST", "/slots/1?action=save", R"({"filename": "one.bin"})");
    ASSERT_EQ(saved.status, 200) << saved.json.dump();
    EXPECT_EQ(saved.json.at("id_slot"), 1);
    EXPECT_EQ(saved.json.at("filename"), "one.bin");
    const int n_saved = saved.json.at("n_saved");
    EXPECT_GT(n_saved, cache_warm);
    EXPECT_GT(saved.json.at("n_written").get<int64_t>(), 0);

    const answer erased = srv.ask("POST", "/slots/1?action=erase", "{}");
    ASSERT_EQ(erased.status, 200) << erased.json.dump();
    EXPECT_EQ(erased.json.at("n_erased"), n_saved);
    EXPECT_EQ(srv.ask("POST", "/slots/1?action=erase").json.at("n_erased"), 0);   // nothing left

    const answer restored = srv.ask("POST", "/slots/1?action=restore", R"({"filename": "one.bin"})");
    ASSERT_EQ(restored.status, 200) << restored.json.dump();
    EXPECT_EQ(restored.json.at("n_restored"), n_saved);
    EXPECT_EQ(restored.json.at("n_read"), saved.json.at("n_written"));

    const answer after = srv.ask("POST", "/completion", GREEDY_ON_SLOT_1);
    ASSERT_EQ(after.status, 200) << after.json.dump();
    EXPECT_EQ(after.json.at("content"), content);
    EXPECT_EQ(after.json["timings"].at("cache_n"), cache_warm);

    // The same file with one prompt token id replaced by the vocabulary size.
    const answer tok = srv.ask("POST", "/tokenize", R"({"content": "the quick brown fox jumps"})");
    ASSERT_EQ(tok.status, 200);
    const std::vector<int32_t> ids = tok.json.at("tokens").get<std::vector<int32_t>>();
    ASSERT_GE(ids.size(), 2u);
    std::vector<uint8_t> bytes = read_bytes(p.slot_save_path + "one.bin");
    std::vector<uint8_t> needle(ids.size() * sizeof(int32_t));
    std::memcpy(needle.data(), ids.data(), needle.size());
    const auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    ASSERT_NE(at, bytes.end()) << "the prompt's ids are not in the saved file";
    const int32_t n_vocab = tarn_vocab_n_tokens(srv.ctx().vocab);
    ASSERT_EQ(n_vocab, MODEL_VOCAB);
    std::memcpy(&*(at + sizeof(int32_t)), &n_vocab, sizeof(int32_t));
    write_bytes(p.slot_save_path + "bad.bin", bytes);

    const answer bad = srv.ask("POST", "/slots/1?action=restore", R"({"filename": "bad.bin"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json["error"]["message"], "Unable to restore slot: Invalid tokens in slot save file")
        << bad.json.dump();
    // the slot is empty: nothing to erase, and the prompt is evaluated from the start
    EXPECT_EQ(srv.ask("POST", "/slots/1?action=erase").json.at("n_erased"), 0);
    const answer cold = srv.ask("POST", "/completion", GREEDY_ON_SLOT_1);
    ASSERT_EQ(cold.status, 200);
    EXPECT_EQ(cold.json["timings"].at("cache_n"), 0);
    EXPECT_EQ(cold.json.at("content"), content);
}

TEST_F(SlotEndToEnd, AdapterScalesSetOverHttpDecideTheOutput) {
    std::string base;
    {
        served_model plain(params());
        ASSERT_TRUE(plain.ok());
        const answer r = plain.ask("POST", "/completion", GREEDY_ON_SLOT_1);
        ASSERT_EQ(r.status, 200) << r.json.dump();
        base = r.json.at("content");
    }

    common_params p = params();
    common_lora_spec spec;
    spec.path = write_output_adapter(dir());
    spec.scale = 1.0f;
    p.lora_adapters.push_back(spec);
    served_model srv(p);
    ASSERT_TRUE(srv.ok());

    const answer listed = srv.ask("GET", "/lora-adapters");
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.json.size(), 1u) << listed.json.dump();
    EXPECT_EQ(listed.json[0].at("id"), 0);
    EXPECT_EQ(listed.json[0].at("path"), spec.path);
    EXPECT_EQ(listed.json[0].at("scale"), 1.0);
    EXPECT_EQ(listed.json[0].at("task_name"), "shift");
    EXPECT_FALSE(listed.json[0].contains("alora_invocation_tokens"));

    const answer shifted = srv.ask("POST", "/completion", GREEDY_ON_SLOT_1);
    ASSERT_EQ(shifted.status, 200);
    const std::string with_adapter = shifted.json.at("content");
    EXPECT_NE(with_adapter, base);

    // [] switches every adapter off: the base model's output, on the slot that held the other
    const answer off = srv.ask("POST", "/lora-adapters", "[]");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.json, common_json({{"success", true}}));
    EXPECT_EQ(srv.ask("GET", "/lora-adapters").json[0].at("scale"), 0.0);
    const answer plain = srv.ask("POST", "/completion", GREEDY_ON_SLOT_1);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.json.at("content"), base);

    // unknown ids are ignored; adapter 0 back at scale 1 shifts the output again
    EXPECT_EQ(srv.ask("POST", "/lora-adapters", R"([{"id": 0, "scale": 1}, {"id": 7, "scale": 3}])").status, 200);
    EXPECT_EQ(srv.ask("GET", "/lora-adapters").json[0].at("scale"), 1.0);
    const answer again = srv.ask("POST", "/completion", GREEDY_ON_SLOT_1);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.json.at("content"), with_adapter);

    // a request's own list wins over the server-wide scales
    const answer per_request = srv.ask(
        "POST", "/completion",
        R"({"prompt": "the quick brown fox jumps", "n_predict": 8, "temperature": 0, "lora": [{"id": 0, "scale": 0}]})");
    ASSERT_EQ(per_request.status, 200);
    EXPECT_EQ(per_request.json.at("content"), base);
}

}   // namespace
