// Probe renderings of a chat template and their differences: what one probe rendering is given,
// the rendering itself (a failure becomes a fixed text), two renderings of a pair of inputs that
// differ in one respect, and the marker-aware split of two texts into common start, common end
// and the two differing middles. The template analysis reads every marker it finds from these.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct common_chat_template;

namespace jinja {
struct render_limits;
}

namespace autoparser {

// What one probe rendering is given.
struct template_params {
    common_json messages = common_json::array();
    common_json tools;   // null: no tools
    bool add_generation_prompt = false;
    bool enable_thinking = true;
    std::optional<common_json> extra_context;   // extra template variables
};

// Changes a copy of the base inputs into the variant's inputs.
using params_modifier = std::function<void(template_params &)>;

// One piece of a rendered text: a marker ("<" up to ">" or "[" up to "]") or the text between.
struct segment {
    enum : int32_t {
        TEXT = 0,
        MARKER = 1,
    };
    int32_t kind = TEXT;
    std::string text;
};

// A = prefix + left + suffix and B = prefix + right + suffix for the texts A and B it came from.
struct render_diff {
    std::string prefix;
    std::string suffix;
    std::string left;
    std::string right;
};

struct variant_comparison {
    render_diff diff;
    std::string output_a;   // rendering of the base inputs
    std::string output_b;   // rendering after the modifier
};

// The template rendered with the inputs (the template variable "enable_thinking" also set), its
// prompt parts joined; a rendering that throws gives `render_error_text` ("#**ERROR**#") and a
// debug line. Within a probe_render_scope of this thread the render draws on its budget and is
// remembered; outside one it draws on a fresh probe budget of its own.
std::string render_with_params(const common_chat_template & tmpl, const template_params & params);

// Renders the inputs and a modified copy of them; nothing when either rendering failed.
std::optional<variant_comparison> compare_variants(const common_chat_template & tmpl, const template_params & params,
                                                   const params_modifier & modifier);

// Common start and end on whole segments, refined on characters where both sides are text.
render_diff diff_renders(const std::string & a, const std::string & b);

std::vector<segment> segmentize(const std::string & text);
// The segments with at least one character that is not white space.
std::vector<segment> drop_blank_segments(const std::vector<segment> & segments);
// `start` followed by the texts of [first, last).
std::string join_segments(std::vector<segment>::const_iterator first, std::vector<segment>::const_iterator last,
                          const std::string & start = "");
bool segment_equal(const segment & a, const segment & b);

// With s the longest common suffix of x and y: the part of p after the last occurrence of s;
// empty when s is empty or does not occur in p.
std::string text_after_common_suffix(const std::string & p, const std::string & x, const std::string & y);
// With s the longest common prefix of x and y: the part of p before the first occurrence of s;
// empty when s is empty or does not occur in p.
std::string text_before_common_prefix(const std::string & p, const std::string & x, const std::string & y);

std::string trim_leading_space(const std::string & text);
std::string trim_space(const std::string & text);

// The work budget of one template analysis, as large as the capability probes' budget: ample for
// the few dozen small probe renders of an ordinary template.
std::shared_ptr<jinja::render_limits> make_analysis_budget();

// While alive, the probe renders of this thread draw on `budget`, so that a template that runs
// away cannot stall loading however many probes an analysis makes, and a probe rendered again
// with the same template and inputs gives its first text without rendering (probe inputs carry
// no clock, so a rendering depends on nothing else). Scopes nest; the innermost one counts.
class probe_render_scope {
public:
    explicit probe_render_scope(std::shared_ptr<jinja::render_limits> budget);
    ~probe_render_scope();
    probe_render_scope(const probe_render_scope &) = delete;
    probe_render_scope & operator=(const probe_render_scope &) = delete;

    std::shared_ptr<jinja::render_limits> budget;
    std::unordered_map<std::string, std::string> renders;   // inputs key -> rendered text

private:
    probe_render_scope * outer;
};

}   // namespace autoparser
