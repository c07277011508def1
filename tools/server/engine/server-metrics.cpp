/*
 * Turns one metrics snapshot into Prometheus exposition text. Numbers are first wrapped as
 * server_metric entries, either with an exact integer or as a plain double, then gathered into a
 * counter list and a gauge list that are written in that order. The accepted-per-position draft
 * counts follow as a labelled family. Nothing is kept between calls, so the text is as current as
 * the snapshot passed in.
 */
#include "server-metrics.h"

#include "engine/tasks/server-task-result.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace {

server_metric counter(const char * name, const char * help, uint64_t count) {
    server_metric m;
    m.name = name;
    m.help = help;
    // A double represents integers without gaps only up to 2^53, so write_value prints count
    // instead when exact is set.
    m.value = (double) count;
    m.exact = true;
    m.count = count;
    return m;
}

server_metric real(const char * name, const char * help, double value) {
    server_metric m;
    m.name = name;
    m.help = help;
    m.value = value;
    return m;
}

void write_value(std::ostream & out, const server_metric & m) {
    if (m.exact) {
        out << m.count;
        return;
    }
    // shortest text that reads back as the same double
    char buf[64];
    // to_chars ignores the locale, so the decimal mark stays a point, and it adds no terminating
    // zero, hence the write by length. The shortest form of a double needs at most 24 characters.
    const auto res = std::to_chars(buf, buf + sizeof(buf), m.value);
    out.write(buf, res.ptr - buf);
}

// count x 10^6 / time, 0 without time
double rate(uint64_t count, uint64_t t_us) { return t_us == 0 ? 0.0 : (double) count / (double) t_us * 1e6; }

}   // namespace

// Name and help are written unescaped, so neither may contain a line break.
void write_metric_family(std::ostream & out, const char * type, const std::vector<server_metric> & metrics) {
    for (const auto & m : metrics) {
        out << "# HELP tarnkit:" << m.name << " " << m.help << "\n";
        out << "# TYPE tarnkit:" << m.name << " " << type << "\n";
        out << "tarnkit:" << m.name << " ";
        write_value(out, m);
        out << "\n";
    }
}

std::string server_metrics_prometheus(const server_task_result_metrics & res) {
    const server_metrics & s = res.metrics;

    const std::vector<server_metric> counters = {
        counter("prompt_tokens_total", "Number of prompt tokens processed, excluding cached tokens",
                s.n_prompt_tokens_processed_total),
        counter("prompt_tokens_cached_total", "Number of prompt tokens reused from the cache",
                s.n_prompt_tokens_cached_total),
        real("prompt_seconds_total", "Total time spent processing prompts", (double) s.t_prompt_processing_total / 1e6),
        counter("tokens_predicted_total", "Number of generation tokens processed", s.n_tokens_predicted_total),
        real("tokens_predicted_seconds_total", "Total time spent generating tokens",
             (double) s.t_tokens_generation_total / 1e6),
        counter("n_decode_total",
                "Total number of tarn_decode() calls, excluding speculative decoding and multimodal decoding",
                s.n_decode_total),
        counter("n_tokens_max", "Largest observed sequence length (prompt + generation)", s.n_tokens_max),
        counter("spec_decode_num_draft_tokens_total", "Speculative: Total draft tokens generated", s.n_draft_total),
        counter("spec_decode_num_accepted_tokens_total", "Speculative: Total draft tokens accepted by the target model",
                s.n_draft_accepted),
        counter("spec_decode_num_drafts_total", "Speculative: Total speculative decoding verification steps",
                s.n_draft_steps),
    };

    // The two throughput gauges use the current window, unlike the totals above: 50 tokens in
    // 2000000 us give 25 tokens/s, and an empty window gives 0. Busy slots per decode is an
    // average since start, and its divisor is at least 1, so it reads 0 before the first decode.
    const std::vector<server_metric> gauges = {
        real("prompt_tokens_seconds", "Average prompt throughput in tokens/s",
             rate(s.n_prompt_tokens_processed, s.t_prompt_processing)),
        real("predicted_tokens_seconds", "Average generation throughput in tokens/s",
             rate(s.n_gen_steps, s.t_tokens_generation)),
        real("requests_processing", "Number of requests processing", (double) res.n_processing_slots),
        real("requests_deferred", "Number of requests deferred", (double) res.n_tasks_deferred),
        real("n_busy_slots_per_decode", "Average number of busy slots per tarn_decode() call",
             (double) s.n_busy_slots_total / (double) std::max<uint64_t>(1, s.n_decode_total)),
    };

    std::ostringstream out;
    write_metric_family(out, "counter", counters);
    write_metric_family(out, "gauge", gauges);

    // Written by hand because the samples share one HELP and TYPE pair and differ by label, which
    // write_metric_family cannot express. Counts {5, 3} give position="0" 5 and position="1" 3.
    if (!s.n_accepted_per_pos.empty()) {
        out << "# HELP tarnkit:spec_decode_num_accepted_tokens_per_pos_total Accepted tokens per draft position\n";
        out << "# TYPE tarnkit:spec_decode_num_accepted_tokens_per_pos_total counter\n";
        for (size_t i = 0; i < s.n_accepted_per_pos.size(); ++i) {
            out << "tarnkit:spec_decode_num_accepted_tokens_per_pos_total{position=\"" << i << "\"} "
                << s.n_accepted_per_pos[i] << "\n";
        }
    }
    return out.str();
}
