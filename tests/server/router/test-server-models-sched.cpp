// The load scheduler over a registry of preset models: breakdown JSON, calibration and accounting
// arithmetic on injected breakdowns, shortfalls and the limits, the least-recently-used choice, the
// join queue and its evictions, and (with the child double as instance and measure child) making
// room before a load and the measurement children.
#include "common-log-file.h"
#include "runtime/memory-breakdown.h"
#include "router-test-kit.h"
#include "router/server-child-protocol.h"
#include "router/server-models-sched.h"

#include <gtest/gtest.h>

#include <climits>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

// 64 bits wide, so that sizes given in MiB are multiplied without overflow.
constexpr uint64_t MiB = 1ull << 20;
// Kept in alphabetical order: the tests on ties and on the measuring queue expect the registry to
// go through the models in this order.
const std::vector<std::string> NAMES = {"a", "b", "c", "d", "e", "f"};

// Builds a device row whose whole need is in the model field; context and compute keep their
// defaults, so the need used by the scheduler is exactly need_mib.
server_memory_device dev(const std::string & name, uint64_t total_mib, uint64_t free_mib, uint64_t need_mib,
                         const std::string & kind = "device") {
    server_memory_device d;
    d.kind = kind;
    d.name = name;
    d.total = total_mib * MiB;
    d.free = free_mib * MiB;
    d.model = need_mib * MiB;
    return d;
}

server_memory_breakdown bd(std::vector<server_memory_device> rows, uint32_t n_ctx = 512) {
    server_memory_breakdown b;
    b.n_ctx = n_ctx;
    b.devices = std::move(rows);
    return b;
}

// Gives each test a registry of six preset models and two ways to drive it: real loads with the
// child double as the program, or records whose status is simply written. A test calls make()
// first, then enable_memory() if it needs the memory rules, and holds the registry's mutex while
// it touches records or calls scheduler operations that take the lock.
class Sched : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();
    common_params params;
    std::unique_ptr<server_models> m;
    bool faked = false;   // records were given statuses without children

    void SetUp() override {
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
        for (const std::string & n : NAMES) {
            // The kit is shared between tests, so what an earlier one left for or from the double
            // is removed, including the script that tells a measure child what to do.
            kit.clear_child(n);
            std::error_code ec;
            fs::remove(kit.child_file(n, ".measure"), ec);
        }
    }
    void TearDown() override {
        // A test may end before it has built a registry.
        if (!m) {
            return;
        }
        // A record with a written status has no process behind it, and its unload would never
        // complete. Such records are set back to unloaded first, and the lock is released before
        // unload_all runs.
        if (faked) {
            std::lock_guard<std::mutex> lock(m->mutex);
            for (auto & e : m->models) {
                e.second.meta.status = SERVER_MODEL_STATUS_UNLOADED;
                e.second.active_requests = 0;
            }
            m->stopping.clear();
        }
        m->unload_all();
    }

    void make() {
        std::string ini;
        for (const std::string & n : NAMES) {
            // The model files do not exist and need not: the double stands in for the program. The
            // short stop timeout limits how long a child that does not exit can hold up a test.
            ini += "[" + n + "]\nmodel = /" + n + ".nabf\nstop-timeout = 2\n\n";
        }
        const fs::path p = kit.fresh("sched-presets") / "models.ini";
        router_kit::write_text(p, ini);
        params.models_preset = p.string();
        m = tarn_test::router_make_models(params, ROUTER_CHILD_DOUBLE_BIN);
    }

    // Memory rules on (margin in MiB), with the double as measure child. The registry is built with
    // them off, so that no measurement starts before the double is the program.
    void enable_memory(int32_t margin_mib) {
        std::lock_guard<std::mutex> lock(m->mutex);
        m->base_params.models_memory_margin = margin_mib;
        for (auto & e : m->models) {
            // The arguments of each record are built again, so that they match the changed
            // settings and name the double as the program.
            update_args(e.second.meta, *m->preset_ctx, m->program_path);
        }
    }

    server_models_sched & s() { return *m->sched; }
    // Gives a reference into the registry, valid only while the mutex is held and the model stays
    // registered; meta() returns a copy and is called with the mutex free.
    server_model_meta & rec(const std::string & name) { return m->models.at(name).meta; }   // under the mutex
    server_model_meta meta(const std::string & name) { return tarn_test::router_meta(*m, name); }

    // A record given a status without a child (the caller holds the mutex).
    void fake(const std::string & name, int32_t status, int64_t last_used = 0, int active = 0) {
        // Tells TearDown to reset the records before it unloads.
        faked = true;
        rec(name).status = status;
        rec(name).last_used = last_used;
        m->models.at(name).active_requests = active;
    }
    // Uses one breakdown as both min and max and leaves attempts at 0, so a test can tell these
    // values from those a child has reported. The caller holds the mutex.
    void measured(const std::string & name, const server_memory_breakdown & min) {
        rec(name).memory.status = SERVER_MODEL_MEMORY_MEASURED;
        rec(name).memory.min = min;
        rec(name).memory.max = min;
    }
    bool until(const std::function<bool(const server_model_meta &)> & pred, const std::string & name,
               int timeout_ms = 10000) {
        // Each poll works on a fresh copy of the record, so the predicate needs no lock and the
        // registry can change between polls.
        return tarn_test::router_wait_until([&] { return pred(meta(name)); }, timeout_ms);
    }
    bool status_is(const std::string & name, int32_t status) {
        return until([&](const server_model_meta & x) { return x.status == status; }, name);
    }
    bool memory_is(const std::string & name, int32_t status) {
        return until([&](const server_model_meta & x) { return x.memory.status == status; }, name);
    }
};

// ---- breakdowns ----

TEST(MemoryBreakdown, JsonFormsKeepTheirKeyOrder) {
    server_memory_device gpu = dev("GPU0", 0, 0, 0);
    // Plain small numbers, all different within a row, replace the MiB sizes, so a field written
    // under the wrong key shows up in the text.
    gpu.total = 1000;
    gpu.free = 500;
    gpu.model = 1;
    gpu.context = 2;
    gpu.compute = 3;
    server_memory_device host;
    host.kind = "host";
    host.name = "Host";
    host.total = 7;   // carried, not shown: only device rows show their sizes
    host.free = 8;
    host.model = 4;
    host.context = 5;
    host.compute = 6;
    const server_memory_breakdown b = bd({gpu, host}, 512);
    const std::string text = R"({"n_ctx":512,"devices":[{"kind":"device","name":"GPU0","model":1,"context":2,)"
                             R"("compute":3,"total":1000,"free":500},{"kind":"host","name":"Host","model":4,)"
                             R"("context":5,"compute":6}]})";
    EXPECT_EQ(memory_breakdown_to_json(b).dump(), text);
    // Text to breakdown and back must give the same text. The host's total and free are not part
    // of it, so they cannot survive this way.
    EXPECT_EQ(memory_breakdown_to_json(memory_breakdown_from_json(common_json::parse(text))).dump(), text);

    server_model_memory mem;
    EXPECT_EQ(model_memory_to_json(mem).dump(), R"({"status":"unmeasured","min":null,"max":null,"effective":null})");
    // 9 is no defined status and must still give a readable word.
    const std::vector<std::pair<int32_t, std::string>> names = {
        {1, "measuring"}, {2, "measured"}, {3, "failed"}, {9, "unknown"}};
    for (const auto & n : names) {
        mem.status = n.first;
        EXPECT_EQ(model_memory_to_json(mem).at("status").get<std::string>(), n.second);
    }
    // min stays null here: the two breakdowns are written independently of each other.
    mem.max = bd({}, 64);
    EXPECT_EQ(model_memory_to_json(mem).at("max").dump(), R"({"n_ctx":64,"devices":[]})");
}

TEST(MemoryBreakdown, FromDeviceRowsMapsTheKinds) {
    std::vector<common_memory_row> rows;
    // 5 is not a known kind; its row must be kept, with an empty kind, and not dropped.
    for (int32_t kind : {0, 1, 2, 5}) {
        common_memory_row r;
        r.kind = kind;
        r.name = "n" + std::to_string(kind);
        r.description = "not carried";
        // Each field has its own tens and each kind its own unit: kind 2 gives total 12, free 22,
        // model 32, context 42 and compute 52, so a mixed-up field or row cannot pass.
        r.total = 10 + kind;
        r.free = 20 + kind;
        r.model = 30 + kind;
        r.context = 40 + kind;
        r.compute = 50 + kind;
        rows.push_back(r);
    }
    const server_memory_breakdown b = memory_breakdown_from_data(4096, rows);
    EXPECT_EQ(b.n_ctx, 4096u);
    ASSERT_EQ(b.devices.size(), 4u);
    const char * kinds[] = {"device", "host", "buffer_type", ""};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const int k = rows[i].kind;
        EXPECT_EQ(b.devices[i].kind, kinds[i]);
        EXPECT_EQ(b.devices[i].name, rows[i].name);
        EXPECT_EQ(b.devices[i].total, 10u + k);
        EXPECT_EQ(b.devices[i].free, 20u + k);
        EXPECT_EQ(b.devices[i].model, 30u + k);
        EXPECT_EQ(b.devices[i].context, 40u + k);
        EXPECT_EQ(b.devices[i].compute, 50u + k);
    }
}

TEST(MemoryBreakdown, MalformedReportsThrowAndOptionalSizesReadZero) {
    // Holds only the required members; total and free are left to the cases that need them.
    const std::string row = R"("kind":"device","name":"G","model":1,"context":2,"compute":3)";
    // Each entry has one fault. Among the numbers, 4294967296 is 2^32, one more than n_ctx can
    // hold, and 3e19 is above the 64-bit maximum of about 1.8e19.
    const std::vector<std::string> bad = {
        R"([])",
        R"({"devices":[]})",
        R"({"n_ctx":"512","devices":[]})",
        R"({"n_ctx":512})",
        R"({"n_ctx":512,"devices":{}})",
        R"({"n_ctx":512,"devices":[7]})",
        R"({"n_ctx":512,"devices":[{"kind":1,"name":"G","model":1,"context":2,"compute":3}]})",
        R"({"n_ctx":512,"devices":[{"kind":"device","model":1,"context":2,"compute":3}]})",
        R"({"n_ctx":512,"devices":[{"kind":"device","name":"G","model":"1","context":2,"compute":3}]})",
        R"({"n_ctx":512,"devices":[{"kind":"device","name":"G","model":1,"context":2}]})",
        // sizes that are no whole number of the field's type: negative, fractional, beyond it
        R"({"n_ctx":-264,"devices":[]})",
        R"({"n_ctx":-2.2e67,"devices":[]})",
        R"({"n_ctx":1e300,"devices":[]})",
        R"({"n_ctx":4294967296,"devices":[]})",
        R"({"n_ctx":12.5,"devices":[]})",
        R"({"n_ctx":512,"devices":[{"kind":"device","name":"G","model":-1,"context":2,"compute":3}]})",
        R"({"n_ctx":512,"devices":[{"kind":"device","name":"G","model":1,"context":3e19,"compute":3}]})",
        R"({"n_ctx":512,"devices":[{"kind":"device","name":"G","model":1,"context":2,"compute":-1e300}]})",
    };
    for (const std::string & text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(memory_breakdown_from_json(common_json::parse(text)), std::exception);
    }
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    const server_memory_breakdown b =
        memory_breakdown_from_json(common_json::parse(R"({"n_ctx":8,"devices":[{)" + row + R"(,"total":"x"}]})"));
    ASSERT_EQ(b.devices.size(), 1u);
    // A total of the wrong type is reported once and read as 0, while the same fault in a required
    // size throws. The absent free also reads 0.
    EXPECT_EQ(b.devices[0].total, 0u);
    EXPECT_EQ(b.devices[0].free, 0u);
    EXPECT_EQ(b.devices[0].compute, 3u);
    EXPECT_EQ(log.count("Wrong type supplied for parameter 'total'"), 1u);
    // whole numbers written as such in any form, up to the type's largest
    const server_memory_breakdown w = memory_breakdown_from_json(common_json::parse(
        R"({"n_ctx":4294967295,"devices":[{"kind":"device","name":"G","model":2048.0,"context":0,"compute":18446744073709551615}]})"));
    EXPECT_EQ(w.n_ctx, 4294967295u);
    ASSERT_EQ(w.devices.size(), 1u);
    // Written as 2048.0 it is still a whole number, so it is accepted where 12.5 is not.
    EXPECT_EQ(w.devices[0].model, 2048u);
    EXPECT_EQ(w.devices[0].compute, 18446744073709551615u);
}

// ---- arithmetic on injected breakdowns ----

TEST_F(Sched, CalibrationArithmetic) {
    make();
    struct row {
        const char * what;
        server_memory_device device;
        // Empty for a measurement. Otherwise it names the instance that made the report: its own
        // need is taken from the row and its accounted entry is skipped. For "a", 400 - 200 - 50 =
        // 150 are external, and 1000 - 150 - 150 = 700 available.
        std::string for_model;
        int64_t external_mib;
        int64_t available_mib;
    };
    // accounted: a 100 MiB and b 50 MiB on GPU0; 1000 MiB total
    const std::vector<row> rows = {
        {"measurement: all accounted models count", dev("GPU0", 1000, 600, 200), "", 250, 600},
        {"instance: its own need and the others", dev("GPU0", 1000, 600, 200), "a", 150, 700},
        {"never negative", dev("GPU0", 1000, 990, 0), "", 0, 850},
        {"a model not accounted counts as an other", dev("GPU0", 1000, 500, 100), "c", 250, 600},
    };
    std::unique_lock<std::mutex> lk(m->mutex);
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        s().calibration.clear();
        // The same accounts for each row. The 30 MiB on GPU1 must not enter the figures for GPU0.
        s().usage = {{"a", {{"GPU0", 100 * MiB}}}, {"b", {{"GPU0", 50 * MiB}, {"GPU1", 30 * MiB}}}};
        s().calibrate(bd({r.device}), r.for_model);
        ASSERT_EQ(s().calibration.count("GPU0"), 1u);
        EXPECT_EQ(s().calibration.at("GPU0").total, (int64_t) (1000 * MiB));
        // In the third row only 10 MiB are in use but 150 are accounted, so the difference of -140
        // becomes 0. In the fourth "c" has no account: 500 - 100 - 150 = 250.
        EXPECT_EQ(s().calibration.at("GPU0").external, r.external_mib * (int64_t) MiB);
        EXPECT_EQ(s().available("GPU0"), r.available_mib * (int64_t) MiB);
    }
    // host rows and devices of unknown size are not calibrated; an uncalibrated device has no limit
    s().calibration.clear();
    // The host row is skipped for its kind although its total is known, and GPU2 because its total
    // of 0 means unknown.
    s().calibrate(bd({dev("Host", 1000, 10, 5, "host"), dev("GPU2", 0, 0, 5)}), "");
    EXPECT_TRUE(s().calibration.empty());
    EXPECT_EQ(s().available("GPU2"), INT64_MAX);
}

TEST_F(Sched, AccountingFollowsTheInstance) {
    make();
    enable_memory(1);
    std::unique_lock<std::mutex> lk(m->mutex);
    const server_memory_breakdown min = bd(
        {dev("GPU0", 1000, 900, 100), dev("Host", 0, 0, 7, "host"), dev("GPU1", 0, 0, 9), dev("GPU1b", 1000, 900, 40)});
    measured("a", min);
    fake("a", SERVER_MODEL_STATUS_LOADING);

    s().reserve(lk, "a");   // from min at launch: device rows of known size only
    // The host row and GPU1, whose total is 0, are left out: usage is only kept where it can be
    // set against a known total.
    EXPECT_EQ(s().usage.at("a"), (std::map<std::string, uint64_t>{{"GPU0", 100 * MiB}, {"GPU1b", 40 * MiB}}));
    rec("a").memory.effective = bd({dev("GPU0", 1000, 500, 300)});
    // A second reservation must not change the account of a launch already under way, even though
    // effective now holds a larger value.
    s().reserve(lk, "a");   // an existing entry stays
    EXPECT_EQ(s().usage.at("a").at("GPU0"), 100 * MiB);

    // the instance's own report replaces the reservation and calibrates with its own name
    fake("a", SERVER_MODEL_STATUS_LOADED);
    s().usage["b"] = {{"GPU0", 50 * MiB}};
    const server_memory_breakdown reported = bd({dev("GPU0", 1000, 500, 300)});
    s().on_model_loaded(lk, "a", reported);
    // The report replaces the entry as a whole: GPU1b is not in it, so its reservation is gone.
    EXPECT_EQ(s().usage.at("a"), (std::map<std::string, uint64_t>{{"GPU0", 300 * MiB}}));
    ASSERT_TRUE(rec("a").memory.effective.has_value());
    EXPECT_EQ(s().calibration.at("GPU0").external, (int64_t) (150 * MiB));   // 1000 - 500 - 300 - 50
    // 1000 total - 150 external - 300 for a - 50 for b = 500.
    EXPECT_EQ(s().available("GPU0"), (int64_t) (500 * MiB));

    // Drops the account but keeps effective, which the next call needs to rebuild it when no new
    // report comes.
    s().release_usage(lk, "a");   // sleeping
    EXPECT_EQ(s().usage.count("a"), 0u);
    s().on_model_loaded(lk, "a", std::nullopt);   // woken without a report: from effective
    EXPECT_EQ(s().usage.at("a").at("GPU0"), 300 * MiB);
    // Unlike sleeping, unloading also forgets effective, so the next launch is reserved from min
    // again.
    s().on_model_unloaded(lk, "a");
    EXPECT_EQ(s().usage.count("a"), 0u);
    EXPECT_FALSE(rec("a").memory.effective.has_value());

    // with the memory rules off a loaded report changes nothing
    m->base_params.models_memory_margin = 0;
    s().on_model_loaded(lk, "a", reported);
    EXPECT_EQ(s().usage.count("a"), 0u);
    EXPECT_FALSE(rec("a").memory.effective.has_value());
}

// A shortfall is the need less what is available after the margin, for each device that is
// calibrated. On GPU1, 1000 - 900 = 100 are available and the margin takes all of it, so a need of
// 1 MiB is already short by 1.
TEST_F(Sched, ShortfallsAndTheMemoryLimit) {
    make();
    enable_memory(100);
    std::unique_lock<std::mutex> lk(m->mutex);
    // GPU0: 1000 total, 100 external, a holds 300: 600 available, 500 after the margin
    s().calibration["GPU0"] = {(int64_t) (1000 * MiB), (int64_t) (100 * MiB)};
    s().calibration["GPU1"] = {(int64_t) (1000 * MiB), (int64_t) (900 * MiB)};
    s().usage["a"] = {{"GPU0", 300 * MiB}};
    struct row {
        const char * what;
        std::vector<server_memory_device> min;
        std::map<std::string, uint64_t> expect;
    };
    const std::vector<row> rows = {
        {"fits exactly", {dev("GPU0", 1000, 0, 500)}, {}},
        {"short", {dev("GPU0", 1000, 0, 600)}, {{"GPU0", 100 * MiB}}},
        {"two devices", {dev("GPU0", 1000, 0, 501), dev("GPU1", 1000, 0, 1)}, {{"GPU0", MiB}, {"GPU1", 1 * MiB}}},
        {"uncalibrated device", {dev("GPU9", 1000, 0, 100000)}, {}},
        {"host row", {dev("GPU0", 1000, 0, 100000, "host")}, {}},
        {"device of unknown size", {dev("GPU0", 0, 0, 100000)}, {}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        measured("e", bd(r.min));
        // Only devices that fall short are listed. 500 against 500 fits and gives an empty map,
        // 600 is short by 100 and 501 by 1.
        EXPECT_EQ(s().shortfalls("e"), r.expect);
    }
    // Without a measured min there is nothing to compare, so an unmeasured or failed model is not
    // held back by memory.
    rec("e").memory = server_model_memory();   // never measured: never short
    EXPECT_TRUE(s().shortfalls("e").empty());
    rec("e").memory.status = SERVER_MODEL_MEMORY_FAILED;
    EXPECT_TRUE(s().shortfalls("e").empty());
    EXPECT_FALSE(s().limits_exceeded(lk, "e", true));

    // short with something loaded: exceeded, one debug line per device
    measured("e", bd({dev("GPU0", 1000, 0, 600), dev("GPU1", 1000, 0, 200)}));
    // Sleeping counts as present here, so there is something that could be evicted and the limit
    // holds.
    fake("a", SERVER_MODEL_STATUS_SLEEPING);
    {
        tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
        EXPECT_TRUE(s().limits_exceeded(lk, "e", true));
        EXPECT_EQ(log.count("model name=e is short by 100 MiB on GPU0"), 1u);
        EXPECT_EQ(log.count("model name=e is short by 200 MiB on GPU1"), 1u);
        EXPECT_TRUE(s().limits_exceeded(lk, "e", false));
        // Still two lines after the call with false: the last argument decides only whether the
        // shortfall is logged, not the answer.
        EXPECT_EQ(log.count("is short by"), 2u);
    }
    // nothing loaded, loading or sleeping: loaded anyway, one warning per device
    fake("a", SERVER_MODEL_STATUS_UNLOADED);
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    EXPECT_FALSE(s().limits_exceeded(lk, "e", true));
    EXPECT_EQ(log.count("model name=e is projected to be short by 100 MiB on GPU0 with nothing else loaded, "
                        "loading anyway"),
              1u);
    EXPECT_EQ(log.count("is projected to be short by"), 2u);
}

// The limit is reached when the number of loading, loaded and sleeping models is at least
// models_max, since the new model would be one more. Zero and negative values mean no limit.
TEST_F(Sched, CountLimit) {
    struct row {
        int32_t models_max;
        int active;
        bool exceeded;
    };
    const std::vector<row> rows = {{4, 3, false}, {4, 4, true}, {2, 3, true}, {0, 5, false}, {-1, 5, false}};
    make();
    std::unique_lock<std::mutex> lk(m->mutex);
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.models_max) + " / " + std::to_string(r.active));
        m->base_params.models_max = r.models_max;
        // The three statuses are mixed in turn: with 3 active, a is loading, b loaded and c
        // sleeping. If one of them were not counted, the row {4, 4} would come out as below the
        // limit.
        const int32_t kinds[] = {SERVER_MODEL_STATUS_LOADING, SERVER_MODEL_STATUS_LOADED, SERVER_MODEL_STATUS_SLEEPING};
        for (int i = 0; i < 5; ++i) {
            fake(NAMES[i], i < r.active ? kinds[i % 3] : SERVER_MODEL_STATUS_UNLOADED);
        }
        // "f" is the model to be loaded and is never one of the five that are given a status.
        EXPECT_EQ(s().limits_exceeded(lk, "f", false), r.exceeded);
        // No memory rules are on in this test, so both functions rest on the count alone and must
        // be exact opposites.
        EXPECT_EQ(s().below_models_max(), !r.exceeded);
    }
}

TEST_F(Sched, LeastRecentlyUsedIdleModelIsChosen) {
    make();
    std::unique_lock<std::mutex> lk(m->mutex);
    struct row {
        const char * what;
        std::function<void()> change;
        std::string expect;
    };
    // Each row disqualifies the model chosen before it or gives another an earlier time. At the
    // end a is busy, b stopping, c awaited, d loading, and e and f are unloaded, so the choice is
    // the empty string.
    const std::vector<row> rows = {
        {"equal times: name order", [] {}, "a"},
        {"active requests", [&] { m->models.at("a").active_requests = 1; }, "b"},
        {"stopping", [&] { m->stopping.insert("b"); }, "c"},
        {"awaited by a queued request", [&] { s().join(lk, "c"); }, "d"},
        {"loading", [&] { rec("d").status = SERVER_MODEL_STATUS_LOADING; }, "e"},
        {"smaller time wins", [&] { rec("f").last_used = 4; }, "f"},
        {"sleeping counts",
         [&] {
             // With time 3 against 4 for f, e wins although it sleeps: a sleeping model is as good
             // a candidate as a loaded one.
             rec("e").status = SERVER_MODEL_STATUS_SLEEPING;
             rec("e").last_used = 3;
         },
         "e"},
        {"none",
         [&] {
             rec("e").status = SERVER_MODEL_STATUS_UNLOADED;
             rec("f").status = SERVER_MODEL_STATUS_UNLOADED;
         },
         ""},
    };
    for (const std::string & n : NAMES) {
        // All start with the same time, so the first choices depend only on the name order.
        fake(n, SERVER_MODEL_STATUS_LOADED, 5);
    }
    for (const row & r : rows) {   // each change stays for the rows below it
        SCOPED_TRACE(r.what);
        r.change();
        EXPECT_EQ(s().pick_lru(), r.expect);
    }
    // Takes back what the rows left in the registry and the queue; leave() needs the lock that is
    // still held here.
    m->stopping.clear();
    s().leave(lk, "c");
}

TEST_F(Sched, OperationsRefuseALockThatIsNotTheRegistrys) {
    // In this style the dying process is a new run of the test program and not a fork of this one,
    // which could have other threads holding locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    make();
    std::mutex other;
    // Held, but on another mutex, while the next one names the right mutex without holding it.
    // Each breaks one half of the condition.
    std::unique_lock<std::mutex> wrong(other);
    std::unique_lock<std::mutex> unlocked(m->mutex, std::defer_lock);
    // A regular expression, so the parentheses of the condition are escaped.
    const char * text = "lk.owns_lock\\(\\) && lk.mutex\\(\\) == &models.mutex";
    // the dying child runs this test from its start, in a temporary tree of its own: it removes it
    // before the abort that skips every clean-up
    auto dies = [&](const std::function<void()> & op) {
        std::error_code ec;
        fs::remove_all(kit.root, ec);
        op();
    };
    EXPECT_DEATH(dies([&] { s().join(wrong, "a"); }), text);
    EXPECT_DEATH(dies([&] { s().tick(unlocked); }), text);
    EXPECT_DEATH(dies([&] { s().limits_exceeded(unlocked, "a", false); }), text);
}

// ---- join queue ----

TEST_F(Sched, JoinQueueCountsWaitersAndAdmitsOnlyTheFront) {
    make();
    std::unique_lock<std::mutex> lk(m->mutex);
    {
        tarn_test::common_log_file log(LOG_LEVEL_INFO);
        for (int i = 0; i < 3; ++i) {
            s().join(lk, "b");
        }
        s().join(lk, "c");
        EXPECT_EQ(log.count("request for name=b queued at position 1"), 1u);
        EXPECT_EQ(log.count("request for name=b joined the queue, 3 waiting"), 1u);
        EXPECT_EQ(log.count("request for name=c queued at position 2"), 1u);
    }
    ASSERT_EQ(s().join_queue.size(), 2u);
    // Three joins for b share one entry, so c stands at position 2 and not 4.
    EXPECT_EQ(s().join_queue.front().waiting, 3);

    EXPECT_FALSE(s().try_admit(lk, "c"));   // never overtakes b
    EXPECT_TRUE(s().try_admit(lk, "b"));
    // The admitted flag stays set, so that only one of the waiting requests starts the load.
    EXPECT_FALSE(s().try_admit(lk, "b"));   // once
    // After a load that went well the flag must stay, or another waiter would start the model
    // again.
    s().unadmit(lk, "b", true);
    EXPECT_TRUE(s().join_queue.front().admitted);
    s().unadmit(lk, "b", false);   // the load failed: it may try again
    EXPECT_FALSE(s().join_queue.front().admitted);
    EXPECT_TRUE(s().try_admit(lk, "b"));

    s().leave(lk, "b");
    s().leave(lk, "b");
    // Two of three have left; the entry keeps its place for the last one.
    EXPECT_EQ(s().join_queue.front().name, "b");
    s().leave(lk, "b");
    ASSERT_EQ(s().join_queue.size(), 1u);
    EXPECT_EQ(s().join_queue.front().name, "c");
    s().leave(lk, "zz");   // unknown: ignored
    EXPECT_EQ(s().join_queue.size(), 1u);

    // at the count limit the front waits, until a slot is free
    m->base_params.models_max = 1;
    fake("a", SERVER_MODEL_STATUS_LOADED);
    // Refused although a is idle: at the count limit an entry waits for a free slot, and freeing
    // one is the work of tick.
    EXPECT_FALSE(s().try_admit(lk, "c"));
    fake("a", SERVER_MODEL_STATUS_UNLOADED);
    EXPECT_TRUE(s().try_admit(lk, "c"));
    s().leave(lk, "c");
    EXPECT_TRUE(s().join_queue.empty());
}

// For memory, unlike the count limit, an entry is admitted while still short if an idle model
// could be evicted, since the load itself then makes room.
TEST_F(Sched, ShortFrontIsAdmittedOnlyWhenAnIdleModelCanMakeRoom) {
    make();
    enable_memory(10);
    std::unique_lock<std::mutex> lk(m->mutex);
    // 1000 - 900 = 100 are available and 90 after the margin, so e with its 500 is short by 410.
    s().calibration["GPU0"] = {(int64_t) (1000 * MiB), 0};
    s().usage["a"] = {{"GPU0", 900 * MiB}};
    measured("e", bd({dev("GPU0", 1000, 0, 500)}));
    fake("a", SERVER_MODEL_STATUS_LOADED, 1, 1);   // busy
    s().join(lk, "e");
    // The only model that could make room is serving a request, so admitting e would lead to a
    // load that is refused.
    EXPECT_FALSE(s().try_admit(lk, "e"));
    m->models.at("a").active_requests = 0;   // idle: make_room can evict it
    EXPECT_TRUE(s().try_admit(lk, "e"));
    s().leave(lk, "e");
}

TEST_F(Sched, TickEvictsIdleModelsForWaitingEntries) {
    make();
    m->base_params.models_max = 2;
    std::unique_lock<std::mutex> lk(m->mutex);
    fake("a", SERVER_MODEL_STATUS_LOADED, 2);
    fake("b", SERVER_MODEL_STATUS_SLEEPING, 1);
    s().tick(lk);   // nobody waits
    EXPECT_TRUE(m->stopping.empty());

    s().join(lk, "c");
    {
        tarn_test::common_log_file log(LOG_LEVEL_INFO);
        // Two of two slots are taken and one entry waits, so one model has to go: b, with time 1
        // against 2, although it is asleep.
        s().tick(lk);
        EXPECT_EQ(log.count("evicting idle LRU name=b for a queued request"), 1u);
    }
    EXPECT_EQ(m->stopping, (std::set<std::string>{"b"}));
    s().tick(lk);   // b is leaving: its slot counts as free
    // A second eviction for the same waiter would stop a without need. With b leaving, 2 - 1 = 1
    // slot is free for 1 waiting entry.
    EXPECT_EQ(m->stopping.size(), 1u);

    s().join(lk, "d");
    // Now two entries wait for the one slot that b frees, so a has to leave as well.
    s().tick(lk);
    EXPECT_EQ(m->stopping, (std::set<std::string>{"a", "b"}));

    // an admitted entry whose model is not loading yet holds a slot of its own
    m->stopping.clear();
    fake("a", SERVER_MODEL_STATUS_LOADED, 2);
    fake("b", SERVER_MODEL_STATUS_UNLOADED);
    s().leave(lk, "d");
    // From here c is admitted but its model has no active status yet. If it were not counted as
    // pending, the slot would look free for d too.
    ASSERT_TRUE(s().try_admit(lk, "c"));   // 1 loaded of 2
    s().join(lk, "d");
    s().tick(lk);   // free = 2 - 1 pending - 1 loaded = 0 < 1 waiting
    EXPECT_EQ(m->stopping, (std::set<std::string>{"a"}));

    // no count limit: nothing is ever evicted
    m->stopping.clear();
    // d is still waiting, but without a limit it has no need of a slot.
    m->base_params.models_max = 0;
    s().tick(lk);
    EXPECT_TRUE(m->stopping.empty());
    s().leave(lk, "c");
    s().leave(lk, "d");
}

// ---- loads through the double ----

TEST_F(Sched, FifthModelEvictsTheLeastRecentlyUsedIdleOne) {
    make();   // defaults: four models, no memory rules
    // b is loaded first although a comes first by name, so a choice by name instead of time would
    // evict the wrong model.
    for (const char * n : {"b", "a", "c", "d"}) {
        m->load(n);
        ASSERT_TRUE(status_is(n, SERVER_MODEL_STATUS_LOADED)) << n;
        // Keeps the times of use apart; with equal times the name would decide.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    m->load("e");
    EXPECT_EQ(meta("b").status, SERVER_MODEL_STATUS_UNLOADED);   // make_room waited for it
    // The double was asked to exit over its input, and was not simply killed.
    EXPECT_TRUE(kit.got_exit("b"));
    EXPECT_EQ(log.count("limits reached, removing LRU name=b"), 1u);
    ASSERT_TRUE(status_is("e", SERVER_MODEL_STATUS_LOADED));
    for (const char * n : {"a", "c", "d"}) {
        EXPECT_EQ(meta(n).status, SERVER_MODEL_STATUS_LOADED) << n;
    }
    for (const std::string & n : NAMES) {   // nothing is measured without a margin
        EXPECT_EQ(meta(n).memory.attempts, 0) << n;
        EXPECT_EQ(meta(n).memory.status, SERVER_MODEL_MEMORY_UNMEASURED) << n;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    EXPECT_FALSE(m->sched->measuring_process);
}

// A direct load does not wait in the queue: when the limit is reached and no model may be evicted,
// it throws. Four reasons that protect a model are each tried against both limits.
TEST_F(Sched, DirectLoadIsRefusedWhenNoModelCanBeEvicted) {
    make();
    struct row {
        const char * what;
        // Receives the lock that the caller holds, because joining the queue needs it.
        std::function<void(std::unique_lock<std::mutex> &)> busy;
    };
    const std::vector<row> rows = {
        {"active requests", [&](std::unique_lock<std::mutex> &) { fake("a", SERVER_MODEL_STATUS_LOADED, 1, 1); }},
        {"loading", [&](std::unique_lock<std::mutex> &) { fake("a", SERVER_MODEL_STATUS_LOADING, 1); }},
        {"stopping",
         [&](std::unique_lock<std::mutex> &) {
             fake("a", SERVER_MODEL_STATUS_LOADED, 1);
             m->stopping.insert("a");
         }},
        {"awaited",
         [&](std::unique_lock<std::mutex> & lk) {
             fake("a", SERVER_MODEL_STATUS_SLEEPING, 1);
             s().join(lk, "a");
         }},
    };
    for (const bool by_memory : {false, true}) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(r.what) + (by_memory ? " (memory)" : " (count)"));
            {
                std::unique_lock<std::mutex> lk(m->mutex);
                // Undoes what the row before left behind, so each refusal has only its own reason.
                m->stopping.clear();
                s().join_queue.clear();
                // Only one limit applies at a time: a single slot with the margin off, or four
                // slots with the margin on, where e needs 500 but 1000 - 900 - 10 = 90 are left.
                m->base_params.models_max = by_memory ? 4 : 1;
                m->base_params.models_memory_margin = by_memory ? 10 : 0;
                s().calibration["GPU0"] = {(int64_t) (1000 * MiB), 0};
                s().usage["a"] = {{"GPU0", 900 * MiB}};
                measured("e", bd({dev("GPU0", 1000, 0, 500)}));
                // The lock ends with this block, because load takes the mutex itself.
                r.busy(lk);
            }
            try {
                m->load("e");
                ADD_FAILURE() << "loaded";
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), "model limit reached, try again later");
            }
            EXPECT_EQ(meta("e").status, SERVER_MODEL_STATUS_UNLOADED);
        }
    }
    // Refusal comes before launch: no process was started in any of the eight rounds.
    EXPECT_EQ(kit.starts("e"), 0u);
    std::lock_guard<std::mutex> lock(m->mutex);
    // The entry joined in the last row has no request behind it; it is removed, and the memory
    // rules are turned off, before the clean-up.
    s().join_queue.clear();
    s().usage.clear();
    m->base_params.models_memory_margin = 0;
}

TEST_F(Sched, ShortWithNothingLoadedLoadsWithOneWarningPerDevice) {
    make();
    enable_memory(100);
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        // 1000 - 950 = 50 are available, which the margin of 100 turns into -50. A need of 20 is
        // therefore short by 70 and, on GPU1, a need of 30 by 80.
        s().calibration["GPU0"] = {(int64_t) (1000 * MiB), (int64_t) (950 * MiB)};
        s().calibration["GPU1"] = {(int64_t) (1000 * MiB), (int64_t) (950 * MiB)};
        measured("e", bd({dev("GPU0", 1000, 50, 20), dev("GPU1", 1000, 50, 30), dev("GPU2", 1000, 50, 30)}));
    }
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    m->load("e");
    ASSERT_TRUE(status_is("e", SERVER_MODEL_STATUS_LOADED));
    EXPECT_EQ(log.count("model name=e is projected to be short by 70 MiB on GPU0 with nothing else loaded"), 1u);
    EXPECT_EQ(log.count("model name=e is projected to be short by 80 MiB on GPU1 with nothing else loaded"), 1u);
    EXPECT_EQ(log.count("is projected to be short by"), 2u);   // GPU2 was never calibrated
    EXPECT_EQ(meta("e").memory.attempts, 0);                   // already measured
}

// ---- measurement children ----

const std::string MEASURED =
    std::string(ROUTER_CMD_STATE_PREFIX) +
    R"({"state":"measuring","payload":{"result":"measured","n_ctx_train":4096,)"
    R"("min":{"n_ctx":256,"devices":[{"kind":"device","name":"GPU0","model":104857600,"context":10485760,)"
    R"("compute":10485760,"total":1048576000,"free":838860800},{"kind":"host","name":"Host","model":1,)"
    R"("context":2,"compute":3}]},)"
    R"("max":{"n_ctx":4096,"devices":[{"kind":"device","name":"GPU0","model":104857600,"context":209715200,)"
    R"("compute":20971520,"total":1048576000,"free":838860800}]}}})";

TEST_F(Sched, MeasurementChildReportIsReadAndCalibrates) {
    make();
    enable_memory(64);
    // The script of the double: print the report as one line, then exit with 0.
    router_kit::write_text(kit.child_file("e", ".measure"), "out " + MEASURED + "\nexit 0\n");
    tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
    {
        std::unique_lock<std::mutex> lk(m->mutex);
        s().request_measurement(lk, "e", false);
        // Nothing else is being measured, so the request starts the child at once and does not
        // stay in the queue.
        EXPECT_EQ(rec("e").memory.status, SERVER_MODEL_MEMORY_MEASURING);
        EXPECT_EQ(s().measuring, "e");
    }
    ASSERT_TRUE(memory_is("e", SERVER_MODEL_MEMORY_MEASURED));
    // The status changes with the report, while the measurement is over only when the process has
    // gone.
    ASSERT_TRUE(tarn_test::router_wait_until([&] {
        std::unique_lock<std::mutex> lk(m->mutex);
        return !s().is_measuring(lk);
    }));
    const server_model_meta got = meta("e");
    EXPECT_EQ(got.memory.attempts, 1);
    ASSERT_TRUE(got.memory.min && got.memory.max);
    EXPECT_EQ(got.memory.min->n_ctx, 256u);
    EXPECT_EQ(got.memory.max->n_ctx, 4096u);
    EXPECT_EQ(got.memory.min->devices.size(), 2u);
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        ASSERT_EQ(s().calibration.count("GPU0"), 1u);   // from max, all accounted models as others
        // 1048576000 bytes are 1000 MiB and 838860800 are 800 MiB; with no model accounted, the
        // whole difference of 200 is external.
        EXPECT_EQ(s().calibration.at("GPU0").external, (int64_t) (200 * MiB));
    }
    EXPECT_EQ(log.count("measuring memory for model name=e"), 1u);
    // The needs add model, context and compute: 100 + 10 + 10 = 120 MiB for min and 100 + 200 + 20
    // = 320 MiB for max. The host row gets no such figures.
    EXPECT_EQ(log.count("model name=e needs on GPU0: 120 MiB at n_ctx=256 (min), 320 MiB at n_ctx=4096 (max), "
                        "800 MiB free"),
              1u);
    EXPECT_EQ(log.count("device GPU0: total=1000 MiB, external=200 MiB, available=800 MiB"), 1u);
    EXPECT_EQ(log.count("event 'model_memory' for model 'e': "
                        "{\"model\":\"e\",\"event\":\"model_memory\",\"data\":{\"status\":\"measured\""),
              1u);

    // the child: the model's arguments and "--offline", the router's port, the measure role, no keys
    const std::vector<std::string> args = kit.record("e", "arg");
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back(), "--offline");
    const std::vector<std::string> env = kit.record("e", "env");
    auto has = [&](const std::string & e) { return std::find(env.begin(), env.end(), e) != env.end(); };
    EXPECT_TRUE(has("TARN_SERVER_CHILD_ROLE=measure"));
    EXPECT_TRUE(has("TARN_SERVER_ROUTER_PORT=" + std::to_string(params.port)));
    // 24 is the length of the compared text, so the test finds the variable whatever its value is.
    EXPECT_FALSE(std::any_of(env.begin(), env.end(),
                             [](const std::string & e) { return e.compare(0, 24, "TARN_SERVER_CHILD_TOKEN=") == 0; }));
}

TEST_F(Sched, MeasurementKilledAtItsLimitFailsAndIsRetriedOnceAfterALoad) {
    make();
    enable_memory(64);
    // The script neither reports nor exits, so each measurement can end only through the time
    // limit.
    router_kit::write_text(kit.child_file("e", ".measure"), "hang\n");
    {
        std::unique_lock<std::mutex> lk(m->mutex);
        s().measure_timeout_seconds = 1;
    }
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    // the load waits for the urgent measurement, which the limit ends
    m->load("e");
    EXPECT_EQ(meta("e").memory.status, SERVER_MODEL_MEMORY_FAILED);
    EXPECT_EQ(log.count("measure process for model name=e exited with status 99 before reporting, memory limits "
                        "will not apply to it"),
              1u);
    // loaded with a report: measured once more
    ASSERT_TRUE(status_is("e", SERVER_MODEL_STATUS_LOADED));
    // A model that failed to be measured gets a second attempt once it has loaded; the counter is
    // what stops further ones.
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.memory.attempts == 2; }, "e"));
    ASSERT_TRUE(memory_is("e", SERVER_MODEL_MEMORY_FAILED));
    // The second child must be gone before the unload and the next load, so that a later attempt
    // could only be a new one.
    ASSERT_TRUE(tarn_test::router_wait_until([&] {
        std::unique_lock<std::mutex> lk(m->mutex);
        return !s().is_measuring(lk);
    }));
    // and never a third time
    m->unload("e");
    ASSERT_TRUE(status_is("e", SERVER_MODEL_STATUS_UNLOADED));
    m->load("e");
    ASSERT_TRUE(status_is("e", SERVER_MODEL_STATUS_LOADED));
    // Time for an unwanted third attempt to start before the counter is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(meta("e").memory.attempts, 2);
    EXPECT_EQ(meta("e").memory.status, SERVER_MODEL_MEMORY_FAILED);
    std::unique_lock<std::mutex> lk(m->mutex);
    EXPECT_FALSE(s().is_measuring(lk));
}

TEST_F(Sched, UrgentRequestMovesToTheFrontWithoutInterruptingTheRunningChild) {
    make();
    enable_memory(64);
    router_kit::write_text(kit.child_file("a", ".measure"), "hang\n");
    // Held to the end of the test, so no report or exit of a child can change the queue between a
    // call and its check.
    std::unique_lock<std::mutex> lk(m->mutex);
    s().measure_all(lk);   // a starts, the others queue in name order
    EXPECT_EQ(s().measuring, "a");
    EXPECT_EQ(s().measure_queue, (std::deque<std::string>{"b", "c", "d", "e", "f"}));
    s().request_measurement(lk, "d", true);
    s().request_measurement(lk, "c", false);   // already queued: unchanged
    // d has moved and was not added twice; the others keep their order, and the request for c,
    // which is not urgent, changes nothing.
    EXPECT_EQ(s().measure_queue, (std::deque<std::string>{"d", "b", "c", "e", "f"}));
    EXPECT_EQ(s().measuring, "a");
    EXPECT_EQ(rec("a").memory.status, SERVER_MODEL_MEMORY_MEASURING);
    // A place at the front changes the order only; the status changes when the child starts.
    EXPECT_EQ(rec("d").memory.status, SERVER_MODEL_MEMORY_UNMEASURED);
    rec("f").memory.status = SERVER_MODEL_MEMORY_FAILED;   // only unmeasured models are requested
    s().request_measurement(lk, "f", true);
    // If the failed f had been accepted, its urgent request would stand at the front now.
    EXPECT_EQ(s().measure_queue.front(), "d");
}

TEST_F(Sched, ReportsAreReadAsTables) {
    make();
    // The smallest breakdown that is accepted: both members present, with no device.
    const std::string good_bd = R"({"n_ctx":8,"devices":[]})";
    struct row {
        const char * what;
        std::string payload;
        int32_t status;
        std::string log;
    };
    // Only the result "measured" with two readable breakdowns succeeds. Any other payload is a
    // failure, logged with its error text if it has one and else as an unknown error.
    const std::vector<row> rows = {
        {"measured", R"({"result":"measured","n_ctx_train":8,"min":)" + good_bd + R"(,"max":)" + good_bd + "}",
         SERVER_MODEL_MEMORY_MEASURED, ""},
        {"malformed min", R"({"result":"measured","min":{"n_ctx":"8"},"max":)" + good_bd + "}",
         SERVER_MODEL_MEMORY_FAILED, "malformed memory measurement for model name=e:"},
        {"missing max", R"({"result":"measured","min":)" + good_bd + "}", SERVER_MODEL_MEMORY_FAILED,
         "malformed memory measurement for model name=e:"},
        {"failed", R"({"result":"failed","error":"out of memory"})", SERVER_MODEL_MEMORY_FAILED,
         "measuring memory for model name=e failed: out of memory"},
        {"failed without text", R"({"result":"failed"})", SERVER_MODEL_MEMORY_FAILED,
         "measuring memory for model name=e failed: unknown error"},
        {"result of the wrong type", R"({"result":7})", SERVER_MODEL_MEMORY_FAILED,
         "measuring memory for model name=e failed: unknown error"},
        {"not an object", R"("measured")", SERVER_MODEL_MEMORY_FAILED,
         "measuring memory for model name=e failed: unknown error"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        {
            std::lock_guard<std::mutex> lock(m->mutex);
            rec("e").memory = server_model_memory();
            // Old values are put in so that the test can see a failed report clear them; a stale
            // breakdown must not outlive the failure.
            rec("e").memory.min = bd({dev("OLD", 1, 1, 1)});
            rec("e").memory.max = bd({dev("OLD", 1, 1, 1)});
        }
        tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
        // Called without the lock held, as it takes the mutex itself.
        s().handle_measured("e", common_json::parse(r.payload));
        const server_model_memory got = meta("e").memory;
        EXPECT_EQ(got.status, r.status);
        if (r.status == SERVER_MODEL_MEMORY_MEASURED) {
            ASSERT_TRUE(got.min && got.max);
            EXPECT_EQ(got.min->n_ctx, 8u);
        } else {
            EXPECT_FALSE(got.min.has_value());
            EXPECT_FALSE(got.max.has_value());
            EXPECT_EQ(log.count(r.log), 1u);
        }
        // Listeners are told once about either outcome.
        EXPECT_EQ(log.count("event 'model_memory' for model 'e'"), 1u);
    }
    // an unknown model, and an exit of a child that is not the current measurement: nothing
    tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
    s().handle_measured("zz", common_json::parse(R"({"result":"failed"})"));
    // The process object is a new one that was never started as the measurement, so its exit must
    // not change the record of e or announce anything.
    s().on_measure_exit("e", std::make_shared<server_subproc>(), 1);
    EXPECT_EQ(log.count("model_memory"), 0u);
    EXPECT_EQ(meta("e").memory.status, SERVER_MODEL_MEMORY_FAILED);
}

TEST_F(Sched, MakeRoomStopsWaitingForAVictimThatLeavesTheRegistry) {
    make();
    m->base_params.models_max = 1;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        fake("a", SERVER_MODEL_STATUS_LOADED, 1);   // no child: its unload never completes
    }
    // Plays a registry change during the wait: once make_room has marked a as stopping, the record
    // is erased and the condition variable notified.
    std::thread remover([&] {
        tarn_test::router_wait_until([&] {
            std::lock_guard<std::mutex> lock(m->mutex);
            return m->stopping.count("a") != 0;
        });
        std::lock_guard<std::mutex> lock(m->mutex);
        // Erased under the mutex, so the waiting thread cannot see a half-changed map; the
        // notification then makes it look again.
        m->models.erase("a");
        m->cv.notify_all();
    });
    // Blocks this thread until the remover has acted, so it is called without the mutex, which the
    // other thread needs.
    s().make_room("b");   // returns once "a" is gone and the limit no longer holds
    remover.join();
    std::unique_lock<std::mutex> lk(m->mutex);
    EXPECT_EQ(m->models.count("a"), 0u);
    EXPECT_FALSE(s().limits_exceeded(lk, "b", false));
}

}   // namespace
