// Prometheus text of the metrics result against golden files, and the value forms it writes.
#include "engine/server-metrics.h"
#include "engine/tasks/server-task-result.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Binary mode keeps line ends as they are, so the comparison is byte for byte. A file that cannot
// be opened yields an empty string, which is why callers first assert that the golden text is not
// empty.
std::string read_file(const std::string & name) {
    std::ifstream in(std::string(TARN_SERVER_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_prefix(const std::string & text, const std::string & prefix) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // compare with a start of 0 is valid for lines shorter than the prefix too; they simply do
        // not match.
        n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

}   // namespace

TEST(ServerMetricsText, FreshRecordMatchesGolden) {
    server_task_result_metrics res;
    const std::string text = server_metrics_prometheus(res);
    const std::string golden = read_file("metrics-fresh.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(text, golden);
    // Fifteen of each kind means one sample per family. The per-position family is left out while
    // its list is empty.
    EXPECT_EQ(count_prefix(text, "# HELP "), 15u);
    EXPECT_EQ(count_prefix(text, "# TYPE "), 15u);
    EXPECT_EQ(count_prefix(text, "tarnkit:"), 15u);
    EXPECT_EQ(text.find("per_pos"), std::string::npos);
}

TEST(ServerMetricsText, LargeTotalsAndPerPositionCountsMatchGolden) {
    server_task_result_metrics res;
    res.n_processing_slots = 3;
    res.n_tasks_deferred = 2;
    server_metrics & m = res.metrics;
    // Values above a million matter here: a stream with its default six digits would write 1234567
    // as 1.23457e+06.
    m.n_prompt_tokens_processed_total = 1234567;
    m.n_prompt_tokens_cached_total = 2000000;
    m.t_prompt_processing_total = 3500000;
    m.n_tokens_predicted_total = 1000001;
    m.t_tokens_generation_total = 12345678;
    m.n_decode_total = 4000000;
    m.n_tokens_max = 8192;
    m.n_draft_total = 1500000;
    m.n_draft_accepted = 1200000;
    m.n_draft_steps = 300000;
    m.n_prompt_tokens_processed = 1000;
    m.t_prompt_processing = 500000;
    m.n_tokens_predicted = 301;
    // With 4000000 microseconds this is 300 / 4 = 75 steps per second.
    m.n_gen_steps = 300;   // the generation rate counts steps: a slot's first token came with its prompt
    m.t_tokens_generation = 4000000;
    m.n_busy_slots_total = 10000000;
    m.n_accepted_per_pos = {1100000, 90000, 10000};
    const std::string golden = read_file("metrics-large.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(server_metrics_prometheus(res), golden);
}

TEST(ServerMetricsText, ValueForms) {
    struct row {
        server_metric metric;
        const char * value;
    };
    // The flag picks which number is written: with true the integer counts and the double is
    // ignored, with false the reverse. The largest 64-bit value would lose its last digits if it
    // passed through a double.
    const row rows[] = {
        {{"c", "h", 0.0, true, 18446744073709551615ull}, "18446744073709551615"},   // exact beyond 2^53
        {{"c", "h", 0.0, true, 1234567}, "1234567"},
        {{"g", "h", 0.1, false, 0}, "0.1"},
        {{"g", "h", 1.0 / 3.0, false, 0}, "0.3333333333333333"},
        {{"g", "h", 0.0, false, 0}, "0"},
        {{"g", "h", 12.5, false, 0}, "12.5"},
    };
    for (const auto & r : rows) {
        // A new stream per row, so the expected text is exactly one family with its two header
        // lines and one sample.
        std::ostringstream out;
        write_metric_family(out, "gauge", {r.metric});
        const std::string expect = "# HELP tarnkit:" + r.metric.name + " h\n# TYPE tarnkit:" + r.metric.name +
                                   " gauge\ntarnkit:" + r.metric.name + " " + r.value + "\n";
        EXPECT_EQ(out.str(), expect);
    }
}
