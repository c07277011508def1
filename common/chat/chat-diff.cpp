/*
 * Renders a chat template with probe inputs and splits two renderings into common start, common
 * end and the two differing middles. compare_variants drives the path: it renders base and
 * modified inputs through render_with_params, turns a failure into an empty result, and otherwise
 * hands both texts to diff_renders, which works on the pieces segmentize cuts. Renders made while
 * a probe_render_scope lives share its budget and its store of earlier texts through a
 * thread-local pointer to the innermost scope. The text functions keep no state.
 */
#include "chat-diff.h"

#include "chat-apply.h"
#include "chat-auto-parser-probes.h"
#include "chat-params.h"
#include "chat-templates.h"
#include "base/common.h"
#include "base/log.h"
#include "template-engine/caps.h"
#include "template-engine/runtime.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace autoparser {

namespace {

// Innermost live scope of this thread, not owned; null means each render gets its own budget and
// nothing is remembered.
thread_local probe_render_scope * current_scope = nullptr;

// std::isspace is undefined for negative values other than EOF, so a char holding a byte above 127
// has to be cast first.
bool is_space(char c) { return std::isspace((unsigned char) c) != 0; }

size_t common_prefix_length(const std::string & a, const std::string & b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Counts bytes from the end, bounded by the shorter text: "abc" and "xbc" give 2.
size_t common_suffix_length(const std::string & a, const std::string & b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) {
        ++i;
    }
    return i;
}

bool starts_with(const std::string & text, const std::string & head) {
    return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

}   // namespace

std::shared_ptr<jinja::render_limits> make_analysis_budget() {
    return std::make_shared<jinja::render_limits>(jinja::caps_probe_limits());
}

// Links itself in front of the scope that was current. The destructor puts that one back, so
// scopes must end in reverse order of creation and on the thread that made them.
probe_render_scope::probe_render_scope(std::shared_ptr<jinja::render_limits> budget) :
    budget(std::move(budget)), outer(current_scope) {
    current_scope = this;
}

probe_render_scope::~probe_render_scope() { current_scope = outer; }

namespace {

std::string render_uncached(const common_chat_template & tmpl, const template_params & params,
                            std::shared_ptr<jinja::render_limits> budget) {
    common_chat_render_params rp;
    rp.messages = params.messages;
    rp.tools = params.tools;
    rp.add_generation_prompt = params.add_generation_prompt;
    rp.enable_thinking = params.enable_thinking;
    rp.extra_context = params.extra_context ? *params.extra_context : common_json(common_json::object());
    // Set after the copy, so the flag wins over an "enable_thinking" entry in the extra context.
    rp.extra_context["enable_thinking"] = params.enable_thinking;
    rp.limits = std::move(budget);
    try {
        return common_chat_template_render(tmpl, rp).str();
    } catch (const std::exception & e) {
        LOG_DBG("Template application failed: %s\n", e.what());
        return render_error_text;
    }
}

}   // namespace

std::string render_with_params(const common_chat_template & tmpl, const template_params & params) {
    if (current_scope == nullptr) {
        return render_uncached(tmpl, params, std::make_shared<jinja::render_limits>(jinja::caps_probe_limits()));
    }
    // The key holds every input that render_uncached reads. The template enters by address, so it
    // must stay alive and unchanged for as long as the scope does.
    std::string key = std::to_string((uintptr_t) &tmpl);
    key += params.add_generation_prompt ? "|g1" : "|g0";
    key += params.enable_thinking ? "t1|" : "t0|";
    key += params.messages.dump();
    key += '|';
    key += params.tools.dump();
    key += '|';
    key += params.extra_context ? params.extra_context->dump() : std::string("-");
    const auto it = current_scope->renders.find(key);
    if (it != current_scope->renders.end()) {
        return it->second;
    }
    std::string text = render_uncached(tmpl, params, current_scope->budget);
    // A failed render is stored too, as its error text, so repeating the same inputs in this scope
    // does not try again.
    current_scope->renders.emplace(std::move(key), text);
    return text;
}

std::optional<variant_comparison> compare_variants(const common_chat_template & tmpl, const template_params & params,
                                                   const params_modifier & modifier) {
    // The modifier works on a copy, which leaves the caller's inputs untouched; an empty modifier
    // compares the base with itself.
    template_params variant = params;
    if (modifier) {
        modifier(variant);
    }
    variant_comparison out;
    out.output_a = render_with_params(tmpl, params);
    out.output_b = render_with_params(tmpl, variant);
    if (out.output_a == render_error_text || out.output_b == render_error_text) {
        return std::nullopt;
    }
    out.diff = diff_renders(out.output_a, out.output_b);
    return out;
}

// Joined in order, the segments give back the input. Inside a marker only its own closer counts,
// so "[a<b]" is one marker, while "a<b>c" gives text, marker, text. A marker still open at the end
// comes out as TEXT.
std::vector<segment> segmentize(const std::string & text) {
    std::vector<segment> out;
    std::string pending;
    char closer = 0;   // inside a marker: the character that ends it
    for (const char c : text) {
        if (closer == 0) {
            if (c == '<' || c == '[') {
                if (!pending.empty()) {
                    out.push_back({segment::TEXT, std::move(pending)});
                    pending.clear();
                }
                // The opening character is appended to the emptied pending text just below, so it
                // becomes the marker's first character.
                closer = c == '<' ? '>' : ']';
            }
            pending += c;
        } else {
            pending += c;
            if (c == closer) {
                out.push_back({segment::MARKER, std::move(pending)});
                pending.clear();
                closer = 0;
            }
        }
    }
    if (!pending.empty()) {
        out.push_back({segment::TEXT, std::move(pending)});
    }
    return out;
}

std::vector<segment> drop_blank_segments(const std::vector<segment> & segments) {
    std::vector<segment> out;
    for (const auto & s : segments) {
        // An empty segment is dropped as well, because any_of over no characters is false.
        if (std::any_of(s.text.begin(), s.text.end(), [](char c) { return !is_space(c); })) {
            out.push_back(s);
        }
    }
    return out;
}

std::string join_segments(std::vector<segment>::const_iterator first, std::vector<segment>::const_iterator last,
                          const std::string & start) {
    std::string out = start;
    for (; first != last; ++first) {
        out += first->text;
    }
    return out;
}

bool segment_equal(const segment & a, const segment & b) { return a.kind == b.kind && a.text == b.text; }

render_diff diff_renders(const std::string & a_text, const std::string & b_text) {
    render_diff d;
    const std::vector<segment> sa = segmentize(a_text);
    const std::vector<segment> sb = segmentize(b_text);
    // Only an empty text has no segments. Leaving here also keeps the size() - 1 below from
    // wrapping around.
    if (sa.empty()) {
        d.right = b_text;
        return d;
    }
    if (sb.empty()) {
        d.left = a_text;
        return d;
    }

    // The unmatched windows are [a, ea] and [b, eb], both ends included. Each pass takes at most
    // one equal segment from the front and one from the back, and the loop ends when nothing
    // matches or a window is down to one segment.
    size_t a = 0;
    size_t ea = sa.size() - 1;
    size_t b = 0;
    size_t eb = sb.size() - 1;
    bool a_used = false;   // the last remaining segment of A already went into the suffix
    bool b_used = false;
    std::vector<const std::string *> suffix_parts;   // innermost last
    bool window_closed = false;
    for (;;) {
        if (a == ea || b == eb) {
            window_closed = true;
            break;
        }
        bool moved = false;
        if (segment_equal(sa[a], sb[b])) {
            d.prefix += sa[a].text;
            ++a;
            ++b;
            moved = true;
        }
        if (segment_equal(sa[ea], sb[eb])) {
            suffix_parts.push_back(&sa[ea].text);
            // The window cannot shrink below one segment, so a flag records that its last one is
            // spent.
            if (a == ea) {
                a_used = true;
            } else {
                --ea;
            }
            if (b == eb) {
                b_used = true;
            } else {
                --eb;
            }
            moved = true;
        }
        if (!moved) {
            break;
        }
    }

    // A side whose last segment already went into the suffix takes no further part: matching it
    // again would put the same text into both the common start and the common end.
    if (window_closed) {
        if (a == ea && b == eb) {
            // Equal text segments are left to the character split below; only an equal marker has
            // to be taken here, since markers are not split.
            if (!a_used && !b_used && segment_equal(sa[a], sb[b]) && sa[a].kind == segment::MARKER) {
                d.prefix += sa[a].text;
                a_used = b_used = true;
            }
        } else if (a == ea) {
            // A's single segment is tried against B's end first, then its start. For "<a>" and
            // "<a><b>" the end fails and the start matches, leaving "<b>" as the right side.
            if (!a_used) {
                if (segment_equal(sa[a], sb[eb])) {
                    suffix_parts.push_back(&sb[eb].text);
                    --eb;
                    a_used = true;
                } else if (segment_equal(sa[a], sb[b])) {
                    d.prefix += sb[b].text;
                    ++b;
                    a_used = true;
                }
            }
        } else if (!b_used) {
            if (segment_equal(sa[ea], sb[b])) {
                suffix_parts.push_back(&sa[ea].text);
                --ea;
                b_used = true;
            } else if (segment_equal(sa[a], sb[b])) {
                d.prefix += sa[a].text;
                ++a;
                b_used = true;
            }
        }
    }
    // The parts were gathered from the outside in, so they are joined in reverse to restore text
    // order.
    for (auto it = suffix_parts.rbegin(); it != suffix_parts.rend(); ++it) {
        d.suffix += **it;
    }

    // A spent side has an empty middle. For "<a>x" and "<a><b>x" the loop uses up A's "x" as
    // suffix, leaving nothing on the left and "<b>" on the right.
    const std::string ma = a_used ? std::string() : join_segments(sa.begin() + a, sa.begin() + ea + 1);
    const std::string mb = b_used ? std::string() : join_segments(sb.begin() + b, sb.begin() + eb + 1);
    size_t n = 0;
    if (sa[ea].kind == segment::TEXT && sb[eb].kind == segment::TEXT) {
        n = common_suffix_length(ma, mb);
    }
    size_t i = 0;
    if (sa[a].kind == segment::TEXT && sb[b].kind == segment::TEXT) {
        // The prefix is measured only on what the suffix left over, so no character counts twice.
        // "count: 12" and "count: 32" give suffix "2", prefix "count: ", left "1" and right "3".
        i = common_prefix_length(ma.substr(0, ma.size() - n), mb.substr(0, mb.size() - n));
    }
    d.prefix += ma.substr(0, i);
    d.suffix = ma.substr(ma.size() - n) + d.suffix;
    d.left = ma.substr(i, ma.size() - i - n);
    d.right = mb.substr(i, mb.size() - i - n);

    // Equal texts are reported as all prefix, whichever way the steps above divided them.
    if (d.left.empty() && d.right.empty()) {
        d.prefix = a_text;
        d.suffix.clear();
    } else if (d.left.empty() && starts_with(b_text, a_text)) {
        // When B is A with more appended, the addition is reported as the tail. For "<s>x" and
        // "<s>x<s>x" the steps above give right "x<s>" between "<s>" and "x"; this turns it into
        // prefix "<s>x" and right "<s>x".
        d.prefix = a_text;
        d.suffix.clear();
        d.right = b_text.substr(a_text.size());
    }
    return d;
}

// With x "hi</t>" and y "yo</t>" the shared suffix is "</t>", so p "yo</t><end>" gives "<end>".
std::string text_after_common_suffix(const std::string & p, const std::string & x, const std::string & y) {
    const size_t n = common_suffix_length(x, y);
    if (n == 0) {
        return "";
    }
    const std::string s = x.substr(x.size() - n);
    const size_t at = p.rfind(s);
    return at == std::string::npos ? std::string() : p.substr(at + s.size());
}

// With x "<t>hi" and y "<t>yo" the shared prefix is "<t>", so p "A: <t>yo" gives "A: ".
std::string text_before_common_prefix(const std::string & p, const std::string & x, const std::string & y) {
    const size_t n = common_prefix_length(x, y);
    if (n == 0) {
        return "";
    }
    const size_t at = p.find(x.substr(0, n));
    return at == std::string::npos ? std::string() : p.substr(0, at);
}

std::string trim_leading_space(const std::string & text) {
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    return text.substr(i);
}

std::string trim_space(const std::string & text) { return string_trim_space(text); }

}   // namespace autoparser
