// Reasoning and content markers of the template analysis.
#include "chat-auto-parser-probes.h"
#include "chat-auto-parser-steps.h"
#include "chat-auto-parser.h"

#include <algorithm>

namespace autoparser {

namespace {

// Learns how a chat template writes reasoning and content by rendering pairs of probe
// conversations that differ in one respect and reading markers out of the results. The three
// reasoning steps share reasoning_mode, reasoning_start and reasoning_end.
// compare_thinking_enabled mostly fills what compare_reasoning_presence left empty, and
// compare_reasoning_scope can overrule the mode, so the order of the calls matters.
// analyze_content takes the finished reasoning result, because it has to tell a reasoning end
// marker from a content wrapper. A failed rendering leaves the fields of that step as they were.
bool ends_with(const std::string & text, const std::string & tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}   // namespace

// Renders one exchange without and with reasoning and looks for the markers around the reasoning
// text. With REASON as that text, "<think>\nREASON\n</think>\n" gives the start "<think>\n" and
// the end "\n</think>\n", whitespace included.
void analyze_reasoning::compare_reasoning_presence() {
    const auto cmp =
        compare_variants(*tmpl, probe_params(messages_of({probe_user_message, assistant_message()}), false),
                         replace_messages(messages_of({probe_user_message, reasoning_assistant_message()})));
    if (!cmp) {
        log_step("%s: Template application failed, skipping reasoning detection", "compare_reasoning_presence");
        return;
    }
    if (cmp->diff.right.empty() || cmp->diff.right.find(probe_reasoning_text) == std::string::npos) {
        return;
    }
    // The search covers the whole rendering, not the difference: a marker that both renderings
    // contain would fall into their common part and be missed.
    const std::string & out = cmp->output_b;
    marker_match m = run_search(
        [](common_peg_parser_builder & b) {
            return b.tag("pre", b.marker() + b.space()) + b.literal(probe_reasoning_text) +
                   b.tag("post", b.space() + b.marker() + b.space()) + b.until();
        },
        out);
    if (!m.matched) {
        // Without a marker right before it, the reasoning text alone is enough and a marker after
        // it is optional. The start then stays as it was, and only an end marker makes the mode
        // tag-based.
        m = run_search(
            [](common_peg_parser_builder & b) {
                return b.literal(probe_reasoning_text) + b.space() +
                       b.optional(b.tag("post", b.marker() + b.space()) + b.until());
            },
            out);
        if (!m.matched) {
            return;
        }
    }
    const std::string pre = m.tag("pre");
    const std::string post = m.tag("post");
    if (!pre.empty() && !post.empty()) {
        reasoning_mode = reasoning_mode_kind::TAG_BASED;
        reasoning_start = pre;
        reasoning_end = post;
    } else if (!post.empty()) {
        reasoning_mode = reasoning_mode_kind::TAG_BASED;
        reasoning_end = post;
    }
}

// Compares generation prompts with thinking off (output_a) and on (output_b). The cases are chosen
// on trimmed text, so a difference in whitespace alone sets no marker.
void analyze_reasoning::compare_thinking_enabled() {
    template_params base = probe_params(messages_of({probe_user_message}), false);
    base.add_generation_prompt = true;
    base.enable_thinking = false;
    const auto cmp = compare_variants(*tmpl, base, [](template_params & p) { p.enable_thinking = true; });
    if (!cmp) {
        log_step("%s: Template application failed", "compare_thinking_enabled");
        return;
    }
    const std::string & left = cmp->diff.left;     // only with thinking off
    const std::string & right = cmp->diff.right;   // only with thinking on
    const std::string l = trim_space(left);
    const std::string r = trim_space(right);

    if (!l.empty() && !r.empty()) {
        // what follows the shared tail of one rendering in the other: an opening and a closing marker
        const std::pair<const std::string *, const std::string *> passes[] = {{&cmp->output_b, &cmp->output_a},
                                                                              {&cmp->output_a, &cmp->output_b}};
        // Each pass looks for the last 64 bytes at most of one prompt inside the other. If on ends
        // in "<bot>" and off in "<bot><think></think>", an opening and a closing marker remain
        // after the tail. A tail found at the very end leaves nothing, and the pass is skipped.
        for (const auto & [source, target] : passes) {
            const size_t n = std::min<size_t>(64, source->size());
            const std::string tail = source->substr(source->size() - n);
            const size_t at = target->rfind(tail);
            if (at == std::string::npos || at + tail.size() >= target->size()) {
                continue;
            }
            const std::string after = trim_space(target->substr(at + tail.size()));
            if (after.empty()) {
                continue;
            }
            const std::vector<segment> segs = drop_blank_segments(segmentize(after));
            // Blank segments are gone by now, so an empty block with a line break inside still
            // counts as two markers.
            if (segs.size() == 2 && segs[0].kind == segment::MARKER && segs[1].kind == segment::MARKER) {
                if (reasoning_start.empty()) {
                    reasoning_start = segs[0].text;
                }
                if (reasoning_end.empty()) {
                    reasoning_end = segs[1].text;
                }
                reasoning_mode = reasoning_mode_kind::TAG_BASED;
                break;
            }
        }
    } else if (!l.empty()) {
        // disabling thinking closes an opening that the generation prompt always has; an end
        // marker found in the history already is kept, since what thinking-off adds may hold
        // more than the closer (a whole empty reasoning block, say)
        if (ends_with(cmp->output_a, l) && reasoning_end.empty()) {
            const std::vector<segment> segs = drop_blank_segments(segmentize(cmp->output_a));
            // With on ending in "<think>" and off in "<think></think>", the added "</think>" is
            // the last segment, and the marker before it becomes the start, even over one found
            // earlier.
            if (segs.size() >= 2 && segs.back().text == l && segs[segs.size() - 2].kind == segment::MARKER) {
                reasoning_start = segs[segs.size() - 2].text;
            }
            reasoning_end = left;
            reasoning_mode = reasoning_mode_kind::TAG_BASED;
        }
    } else if (!right.empty()) {
        if (!r.empty() && ends_with(cmp->output_b, r) && reasoning_start.empty()) {
            reasoning_start = right;
            reasoning_mode = reasoning_mode_kind::TAG_BASED;
        }
    }

    if (reasoning_mode == reasoning_mode_kind::NONE && reasoning_start.empty() && !reasoning_end.empty()) {
        reasoning_mode = reasoning_mode_kind::TAG_BASED;
    }
}

// Checks whether the template keeps reasoning only beside tool calls: the text must be absent next
// to plain content and present next to a call. Any other outcome leaves the earlier result alone.
void analyze_reasoning::compare_reasoning_scope() {
    const char * tag = "compare_reasoning_scope";
    const auto cmp =
        compare_variants(*tmpl, probe_params(messages_of({probe_user_message, reasoning_assistant_message()}), true),
                         replace_messages(messages_of({probe_user_message, reasoning_tool_call_message()})));
    if (!cmp) {
        log_step("%s: Template application failed", tag);
        return;
    }
    if (cmp->output_a.find(probe_reasoning_text) != std::string::npos ||
        cmp->output_b.find(probe_reasoning_text) == std::string::npos) {
        return;
    }
    reasoning_mode = reasoning_mode_kind::TOOLS_ONLY;
    log_step("%s: Detected TOOLS_ONLY reasoning mode", tag);

    const std::string & out = cmp->output_b;
    const marker_match m3 = run_search(
        [](common_peg_parser_builder & b) {
            return b.tag("pre", b.marker() + b.space()) + b.literal(probe_reasoning_text) + b.space() +
                   b.tag("post", b.marker() + b.space());
        },
        out);
    if (m3.matched) {
        reasoning_start = m3.tag("pre");
        reasoning_end = m3.tag("post");
        return;
    }
    // Only the reasoning text is needed for this match, so the end may come out empty, and the
    // start is not touched.
    const marker_match m4 = run_search(
        [](common_peg_parser_builder & b) {
            return b.literal(probe_reasoning_text) + b.space() + b.optional(b.tag("post", b.marker() + b.space()));
        },
        out);
    if (m4.matched) {
        reasoning_end = m4.tag("post");
    } else {
        log_step("%s: Unable to extract reasoning markers, falling back to reasoning = NONE", tag);
        reasoning_mode = reasoning_mode_kind::NONE;
    }
}

// Compares a plain answer with a tool call and with a reasoning-only message; the text that only
// the plain answer has holds its content and what wraps it. With ANSWER as the probe text,
// "<out>ANSWER</out>" gives the start "<out>" and the end "</out>".
analyze_content::analyze_content(const common_chat_template * tmpl, const analyze_reasoning & reasoning) :
    analyze_base(tmpl) {
    log_phase("Phase 2: Content analysis");
    const template_params base = probe_params(messages_of({probe_user_message, assistant_message()}), true);
    const auto u =
        compare_variants(*tmpl, base, replace_messages(messages_of({probe_user_message, test_tool_call_message()})));
    const auto t =
        compare_variants(*tmpl, base, replace_messages(messages_of({probe_user_message, reasoning_only_message()})));
    if (!u || !t) {
        log_step("%s: Template application failed", "analyze_content");
        return;
    }
    const std::string & u_left = u->diff.left;
    const std::string & t_left = t->diff.left;

    if (trim_space(u_left) == probe_assistant_text) {
        const bool plain =
            run_anchored(
                [&t_left](common_peg_parser_builder & b) {
                    return b.space() + b.literal(t_left) + b.space() + b.optional(b.marker()) + b.space() + b.end();
                },
                t_left)
                .matched;
        if (plain) {
            return;
        }
        if (reasoning.reasoning_mode != reasoning_mode_kind::NONE && !reasoning.reasoning_end.empty()) {
            const std::string & end = reasoning.reasoning_end;
            const bool after_reasoning = run_search(
                                             [&end](common_peg_parser_builder & b) {
                                                 return b.literal(end) + b.space() + b.literal(probe_assistant_text);
                                             },
                                             t_left)
                                             .matched;
            if (after_reasoning) {
                return;
            }
        }
    }

    std::string d = t_left;
    // Everything through the reasoning end is cut off, or that marker could be read as the opening
    // wrapper of the content.
    if (!reasoning.reasoning_end.empty()) {
        const size_t at = d.find(reasoning.reasoning_end);
        if (at != std::string::npos) {
            d = d.substr(at + reasoning.reasoning_end.size());
        }
    }
    // The longer text is searched, since a wrapper that the other message also writes is missing
    // from the shorter difference. Equal lengths keep u_left.
    const std::string & candidate = u_left.size() < d.size() ? d : u_left;
    const marker_match m = run_search(
        [](common_peg_parser_builder & b) {
            return b.tag("pre", b.marker() + b.space()) + b.literal(probe_assistant_text) + b.space() +
                   b.tag("post", b.marker() + b.space()) + b.until();
        },
        candidate);
    content_start = m.tag("pre");
    content_end = m.tag("post");
    if (!content_start.empty() || !content_end.empty()) {
        content_mode = content_mode_kind::ALWAYS_WRAPPED;
    }
}

}   // namespace autoparser
