/*
 * Builds PEG parsers as a flat array of nodes, runs them over text and turns the same nodes into
 * grammar rules. A builder appends nodes and hands out handles that hold node ids; build()
 * replaces references with rule nodes and moves the arena out. Parsing starts at the root and goes
 * through parse_at for each node, which visits it with a peg_engine that calls parse_at again for
 * children; the shared context collects AST nodes, nesting counters and the furthest byte
 * examined. An incremental parse adds a memo table, so that appended input reruns only what looked
 * at the old end. build_grammar walks the nodes a second way, emitting rule text instead of
 * matching.
 */
#include "peg-parser.h"

#include "base/common.h"
#include "json-schema-to-grammar.h"
#include "json-schema.h"
#include "base/log.h"
#include "nabla.h"
#include "trie.h"
#include "unicode-utf8.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_set>
#include <utility>

// Limit on how often one rule body may be open inside itself. Each level recurses on the C++ call
// stack, so deeper input ends in common_peg_recursion_error rather than in unbounded recursion.
// The memo lookup uses the same number.
static constexpr int32_t COMMON_PEG_MAX_RULE_DEPTH = 64;

const char * common_peg_parse_result_type_name(common_peg_parse_result_type type) {
    switch (type) {
        case COMMON_PEG_PARSE_RESULT_FAIL: return "fail";
        case COMMON_PEG_PARSE_RESULT_SUCCESS: return "success";
        case COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT: return "need_more_input";
    }
    return "unknown";
}

// ---- AST ----

std::string common_peg_ast_node::text_utf8() const {
    // Without invalid spans the bytes are copied as they stand, which is the common path.
    if (invalid_spans.empty()) {
        return std::string(text);
    }
    // The UTF-8 bytes of U+FFFD, the replacement character.
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    size_t cursor = 0;   // offset into text
    // Span positions count from the start of the whole input, while the text begins at the node's
    // start. With start 10 and a span at 13 of length 2, bytes 0 to 2 of the text are copied, one
    // replacement is added and the cursor moves to 5.
    for (const auto & span : invalid_spans) {
        if (span.position < start) {
            continue;
        }
        const size_t from = (size_t) (span.position - start);
        // Stopping at the first span beyond the text relies on the spans being in ascending order.
        if (from >= text.size()) {
            break;
        }
        if (from >= cursor) {
            out.append(text.substr(cursor, from - cursor));
        }
        out.append(replacement);
        // The cursor never moves back and never passes the end of the text, so a span that runs
        // over the node's end still leaves a valid offset for the final append.
        cursor = std::min(text.size(), std::max(cursor, from + (size_t) span.length));
    }
    out.append(text.substr(cursor));
    return out;
}

// Stores the node under its own index. Ids therefore stay dense, and they remain valid for the
// life of the arena because this method only appends.
common_peg_ast_id common_peg_ast_arena::add(common_peg_ast_node node) {
    node.id = nodes.size();
    nodes.push_back(std::move(node));
    return nodes.back().id;
}

// Walks each top-level node of the result and then its descendants, parents before children and
// siblings in order. Nodes in the arena that the result does not reach, such as those of an
// abandoned alternative, are not visited.
void common_peg_ast_arena::visit(const common_peg_parse_result & result,
                                 const std::function<void(const common_peg_ast_node &)> & fn) const {
    std::function<void(common_peg_ast_id)> walk = [&](common_peg_ast_id id) {
        const common_peg_ast_node & node = at(id);
        fn(node);
        for (common_peg_ast_id child : node.children) {
            walk(child);
        }
    };
    for (common_peg_ast_id id : result.nodes) {
        if (id != COMMON_PEG_INVALID_ID) {
            walk(id);
        }
    }
}

// Depth-first search below the node, which is not tested itself. Direct children are level 1, so a
// max_depth of 1 looks at them alone and 0 finds nothing. A match deep under the first child is
// returned before a match that is the second child itself.
common_peg_ast_id common_peg_ast_arena::find_by_tag(const common_peg_ast_node & node, const std::string & tag,
                                                    int max_depth) const {
    std::function<common_peg_ast_id(const common_peg_ast_node &, int)> search = [&](const common_peg_ast_node & parent,
                                                                                    int level) -> common_peg_ast_id {
        if (level > max_depth) {
            return COMMON_PEG_INVALID_ID;
        }
        for (common_peg_ast_id child_id : parent.children) {
            const common_peg_ast_node & child = at(child_id);
            if (child.tag == tag) {
                return child_id;
            }
            const common_peg_ast_id found = search(child, level + 1);
            if (found != COMMON_PEG_INVALID_ID) {
                return found;
            }
        }
        return COMMON_PEG_INVALID_ID;
    };
    return search(node, 1);
}

std::string common_peg_ast_arena::dump() const {
    std::string out;
    std::function<void(common_peg_ast_id, int)> line = [&](common_peg_ast_id id, int depth) {
        const common_peg_ast_node & node = at(id);
        out.append((size_t) depth * 2, ' ');
        out += "NODE " + std::to_string(node.id);
        if (!node.rule.empty()) {
            out += " (rule " + node.rule + ")";
        }
        if (!node.tag.empty()) {
            out += " (tag " + node.tag + ")";
        }
        out += " ['";
        out.append(node.text);
        out += "']\n";
        for (common_peg_ast_id child : node.children) {
            line(child, depth + 1);
        }
    };
    // Starts a tree at each node in the arena, so a node with a parent is printed again under that
    // parent. Nodes left by alternatives that later failed are listed too.
    for (size_t id = 0; id < nodes.size(); ++id) {
        line(id, 0);
    }
    return out;
}

// Node texts are views into the input buffer and dangle once the string has moved. The byte
// offsets stay right, so the views are rebuilt from them; an empty match at the end of the input
// gets an empty view.
void common_peg_ast_arena::rebase(std::string_view input) {
    for (auto & node : nodes) {
        node.text = node.start < input.size() ? input.substr(node.start, node.end - node.start) : std::string_view();
    }
}

// ---- parse context ----

common_peg_parse_context::common_peg_parse_context(std::string input, std::vector<int32_t> tokens, int32_t flags) :
    input(std::move(input)), tokens(std::move(tokens)), flags(flags) {
    // Tokens are either absent or given one per input byte. The check needs this-> because the
    // parameters have the same names as the members and have already been moved from.
    if (!(this->tokens.empty() || this->tokens.size() == this->input.size())) {
        nabla_abort("common/chat", __LINE__, "NABLA_ASSERT(%s) failed",
                    "this->tokens.empty() || this->tokens.size() == this->input.size()");
    }
}

// ---- arena ----

common_peg_parser_id common_peg_arena::resolve_ref(const std::string & name) const {
    // Maps a rule name to its current node. An unknown name throws, so build() reports a child
    // that refers to a rule nobody defined before any parsing starts.
    auto it = rules.find(name);
    if (it == rules.end()) {
        throw std::runtime_error("Rule not found: " + name);
    }
    return it->second;
}

common_peg_parser_id common_peg_arena::resolve_ref(const common_peg_ref_parser & ref) const {
    return resolve_ref(ref.name);
}

namespace {

std::string join(const std::vector<std::string> & parts, const std::string & sep) {
    return string_join_sep(parts, sep);
}

// Renders a node and its children as nested text for traces, with one overload of text per node
// type. A new node type needs an overload here or the visit does not compile.
struct peg_dumper {
    const common_peg_arena & arena;
    std::unordered_set<common_peg_parser_id> seen;

    std::string count_text(int32_t n) { return n == -1 ? std::string("unbounded") : std::to_string(n); }

    std::string operator()(common_peg_parser_id id) {
        const common_peg_node & node = arena.get(id);
        // Each id is expanded once per dump. A second visit prints the marker instead, whether it
        // came through recursion or through a node shared by two parents, and this is what ends
        // the walk on recursive rules.
        if (!seen.insert(id).second) {
            return "[cycle]";
        }
        return std::visit([&](const auto & p) { return text(p); }, node);
    }

    std::string text(const common_peg_epsilon_parser &) { return "Epsilon"; }
    std::string text(const common_peg_start_parser &) { return "Start"; }
    std::string text(const common_peg_end_parser &) { return "End"; }
    std::string text(const common_peg_literal_parser & p) { return "Literal(" + p.literal + ")"; }
    std::string list(const std::vector<common_peg_parser_id> & ids) {
        std::vector<std::string> parts;
        for (auto c : ids) {
            parts.push_back((*this)(c));
        }
        return join(parts, ", ");
    }
    std::string text(const common_peg_sequence_parser & p) { return "Sequence(" + list(p.children) + ")"; }
    std::string text(const common_peg_choice_parser & p) { return "Choice(" + list(p.children) + ")"; }
    std::string text(const common_peg_repetition_parser & p) {
        const std::string child = (*this)(p.child);
        return "Repetition(" + child + ", " + std::to_string(p.min_count) + ", " + count_text(p.max_count) + ")";
    }
    std::string text(const common_peg_and_parser & p) { return "And(" + (*this)(p.child) + ")"; }
    std::string text(const common_peg_not_parser & p) { return "Not(" + (*this)(p.child) + ")"; }
    std::string text(const common_peg_any_parser &) { return "Any"; }
    std::string text(const common_peg_space_parser &) { return "Space"; }
    std::string text(const common_peg_chars_parser & p) {
        return "CharRepeat(" + p.pattern + ", " + std::to_string(p.min_count) + ", " + count_text(p.max_count) + ")";
    }
    std::string text(const common_peg_string_parser & p) { return std::string("String(") + p.quote + ")"; }
    std::string text(const common_peg_until_parser & p) { return "Until(" + join(p.delimiters, " | ") + ")"; }
    std::string text(const common_peg_schema_parser & p) {
        const std::string child = (*this)(p.child);
        return "Schema(" + child + ", " +
               (p.schema != nullptr ? std::string(common_chat_schema_kind_name(p.schema->kind())) : "null") + ")";
    }
    std::string text(const common_peg_rule_parser & p) { return "Rule(" + p.name + ", " + (*this)(p.child) + ")"; }
    // References print by name and are not followed.
    std::string text(const common_peg_ref_parser & p) { return "Ref(" + p.name + ")"; }
    std::string text(const common_peg_atomic_parser & p) { return "Atomic(" + (*this)(p.child) + ")"; }
    std::string text(const common_peg_tag_parser & p) { return "Tag(" + p.tag + ", " + (*this)(p.child) + ")"; }
    std::string text(const common_peg_nbnf_parser & p) { return "Nbnf(" + p.grammar + ", " + (*this)(p.child) + ")"; }
    std::string text(const common_peg_ac_parser & p) {
        return "Ac(" + join(p.delimiters, " | ") + ", " + (*this)(p.child) + ")";
    }
};

}   // namespace

std::string common_peg_arena::dump(common_peg_parser_id id) const {
    peg_dumper d{*this, {}};
    return d(id);
}

// ---- parse engine ----

namespace {

using result_t = common_peg_parse_result;

// Short names for the three outcomes. NEED_MORE means that the input matched as far as it goes and
// ended too early, which the steps below report only for lenient contexts.
constexpr auto FAIL = COMMON_PEG_PARSE_RESULT_FAIL;
constexpr auto SUCCESS = COMMON_PEG_PARSE_RESULT_SUCCESS;
constexpr auto NEED_MORE = COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT;

// Bytes past a scan position that one step may examine: a UTF-8 sequence, a \uXXXX escape.
constexpr size_t UTF8_LOOK = 3;
constexpr size_t ESCAPE_LOOK = 5;

bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Up to 60 bytes of input from `pos`, control characters escaped, for trace lines.
std::string trace_snippet(const std::string & input, size_t pos) {
    // Positions at or past the end would make the subtraction below wrap around.
    if (pos >= input.size()) {
        return "<EOF>";
    }
    const size_t n = std::min<size_t>(60, input.size() - pos);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const char c = input[pos + i];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    if (pos + n < input.size()) {
        out += "...";
    }
    return out;
}

// Adds a child's nodes and spans to those of its parent. The first batch is moved out of r and
// later ones are copied, so afterwards only the type and offsets of r may be read.
void append_result(std::vector<common_peg_ast_id> & nodes, std::vector<common_peg_invalid_span> & spans, result_t & r) {
    if (nodes.empty()) {
        nodes = std::move(r.nodes);
    } else {
        nodes.insert(nodes.end(), r.nodes.begin(), r.nodes.end());
    }
    if (spans.empty()) {
        spans = std::move(r.invalid_spans);
    } else {
        spans.insert(spans.end(), r.invalid_spans.begin(), r.invalid_spans.end());
    }
}

// Where a scan or a repetition picks up again once the input has grown: its state after the
// last step that examined no byte at or past the end.
struct peg_resume {
    bool set = false;
    size_t pos = 0;
    int32_t count = 0;
    // Furthest byte examined up to pos. Repetitions store and restore it; scans leave it 0, since
    // their next step touches bytes beyond all earlier ones anyway.
    size_t reach = 0;
    std::vector<common_peg_ast_id> nodes;
    std::vector<common_peg_invalid_span> spans;
};

}   // namespace

struct common_peg_memo_entry {
    common_peg_parse_result result;
    size_t input_size = 0;   // when it was parsed
    // Furthest byte examined, capped at the input size. A value equal to input_size means that the
    // parse noticed the end, so its result may change when input is added.
    size_t reach = 0;
    int32_t nesting = 0;   // deepest rule nesting inside, above the nesting at the node
    peg_resume resume;
};

// A result depends on the node and on where it starts, so both form the key. The size of the input
// is kept in the entry instead, which lets a longer input find the result of a shorter one.
struct common_peg_memo_key {
    common_peg_parser_id id;
    size_t pos;
    bool operator==(const common_peg_memo_key & o) const { return id == o.id && pos == o.pos; }
};

struct common_peg_memo_key_hash {
    size_t operator()(const common_peg_memo_key & k) const {
        // Ids and positions are both small numbers. Multiplying the id spreads it over all 64 bits
        // first; a plain xor would give id 1 at position 2 and id 2 at position 1 the same hash.
        return std::hash<uint64_t>()(k.id * 0x9E3779B97F4A7C15ull ^ (uint64_t) k.pos);
    }
};

struct common_peg_memo_table {
    std::unordered_map<common_peg_memo_key, common_peg_memo_entry, common_peg_memo_key_hash> entries;
};

namespace {

// Matches one node at one position, with one call operator per node type. An engine lives for a
// single visit; everything that outlasts it is in ctx, in the result or in the two resume states.
// Results carry offsets into the whole input, and a failure may report an end past pos to show how
// far it got.
struct peg_engine {
    const common_peg_arena & arena;
    common_peg_parse_context & ctx;
    size_t pos;
    common_peg_parser_id id;
    peg_resume * from = nullptr;   // the state to continue from, when set
    peg_resume * to = nullptr;     // where to record this parse's state, when memoizing

    const std::string & in() const { return ctx.input; }
    size_t n() const { return ctx.input.size(); }
    bool lenient() const { return ctx.is_lenient(); }
    bool debug() const { return ctx.is_debug(); }
    // Two spaces for each level of depth; the clamp keeps a negative depth from becoming a huge
    // size.
    std::string indent() const { return std::string((size_t) std::max(0, ctx.depth) * 2, ' '); }

    // Goes back through the arena instead of visiting directly, so that the child's result is
    // looked up and stored in the memo too.
    result_t child(common_peg_parser_id c, size_t at) const { return arena.parse_at(c, ctx, at); }

    // Records that the parse examined byte `at` (the input size: that it checked for the end).
    void touch(size_t at) const { ctx.reach = std::max(ctx.reach, std::min(at, n())); }

    // True when an earlier parse of this node at this position left a state to go on from. Without
    // a memo, from is null and each parse starts at pos.
    bool resuming() const { return from != nullptr && from->set; }

    result_t operator()(const common_peg_epsilon_parser &) const { return result_t(SUCCESS, pos, pos); }

    // Matches at offset 0 of the whole input only, not at the position where a parse was asked to
    // begin.
    result_t operator()(const common_peg_start_parser &) const { return result_t(pos == 0 ? SUCCESS : FAIL, pos, pos); }

    result_t operator()(const common_peg_end_parser &) const {
        // Both outcomes depend on where the input ends. At the end this marks the result as
        // unsettled, so it is not reused after an append.
        touch(pos);
        return result_t(pos >= n() ? SUCCESS : FAIL, pos, pos);
    }

    // Compares byte by byte so that a literal cut off by the end can be told from a mismatch. For
    // "<tool" against an input of "<to", k reaches 3, the input is used up, and a lenient parse
    // returns NEED_MORE covering 3 bytes; "<ta" fails at k = 2. An empty literal succeeds at once.
    result_t operator()(const common_peg_literal_parser & p) const {
        const std::string & lit = p.literal;
        for (size_t k = 0; k < lit.size(); ++k) {
            // Touched before the bounds check, so that running into the end is recorded as well.
            touch(pos + k);
            if (pos + k >= n()) {
                return lenient() ? result_t(NEED_MORE, pos, pos + k) : result_t(FAIL, pos, pos);
            }
            if (in()[pos + k] != lit[k]) {
                return result_t(FAIL, pos, pos);
            }
        }
        return result_t(SUCCESS, pos, pos + lit.size());
    }

    // Runs the children one after another, each from the end of the one before. The first failure
    // discards the nodes gathered so far, and the first child that needs more input ends the
    // sequence with what has been gathered, leaving the later children untried. With no children
    // it succeeds on the empty string.
    result_t operator()(const common_peg_sequence_parser & p) const {
        if (debug() && common_log_threshold() >= 5) {
            common_logger_write(common_logger_instance(), COMMON_LOG_LEVEL_DEBUG,
                                "%sSEQ start at %zu '%s' (%zu children)\n", indent().c_str(), pos,
                                trace_snippet(in(), pos).c_str(), p.children.size());
        }
        ctx.depth++;
        size_t q = pos;
        std::vector<common_peg_ast_id> nodes;
        std::vector<common_peg_invalid_span> spans;
        for (size_t i = 0; i < p.children.size(); ++i) {
            if (debug()) {
                fprintf(stderr, "%sSEQ child %zu: %s\n", indent().c_str(), i, arena.dump(p.children[i]).c_str());
            }
            result_t r = child(p.children[i], q);
            if (debug()) {
                fprintf(stderr, "%sSEQ child %zu: %s at %zu->%zu\n", indent().c_str(), i,
                        common_peg_parse_result_type_name(r.type), r.start, r.end);
            }
            if (r.fail()) {
                ctx.depth--;
                if (debug()) {
                    fprintf(stderr, "%sSEQ -> FAIL\n", indent().c_str());
                }
                // Reports the child's end and no nodes. AST nodes that earlier children added stay
                // in the arena, but no result refers to them any more.
                return result_t(FAIL, pos, r.end);
            }
            // Done before the check for missing input, so that a partial last child still shows up
            // in the partial result.
            append_result(nodes, spans, r);
            if (r.need_more_input()) {
                ctx.depth--;
                if (debug()) {
                    fprintf(stderr, "%sSEQ -> NEED_MORE\n", indent().c_str());
                }
                result_t out(NEED_MORE, pos, r.end);
                out.nodes = std::move(nodes);
                out.invalid_spans = std::move(spans);
                return out;
            }
            q = r.end;
        }
        ctx.depth--;
        if (debug()) {
            fprintf(stderr, "%sSEQ -> SUCCESS at %zu->%zu\n", indent().c_str(), pos, q);
        }
        result_t out(SUCCESS, pos, q);
        out.nodes = std::move(nodes);
        out.invalid_spans = std::move(spans);
        return out;
    }

    // Ordered choice: the first option that does not fail decides, and later ones are never tried.
    // NEED_MORE counts as not failing. Given the literals "ab" and "ac" on the lenient input "a",
    // the first option returns NEED_MORE and the second gets its turn only once the next byte
    // rules out "ab".
    result_t operator()(const common_peg_choice_parser & p) const {
        if (debug()) {
            fprintf(stderr, "%sCHOICE start at %zu '%s' (%zu options)\n", indent().c_str(), pos,
                    trace_snippet(in(), pos).c_str(), p.children.size());
        }
        ctx.depth++;
        for (size_t i = 0; i < p.children.size(); ++i) {
            if (debug()) {
                fprintf(stderr, "%sCHOICE option %zu: %s\n", indent().c_str(), i, arena.dump(p.children[i]).c_str());
            }
            result_t r = child(p.children[i], pos);
            if (debug()) {
                fprintf(stderr, "%sCHOICE option %zu: %s\n", indent().c_str(), i,
                        common_peg_parse_result_type_name(r.type));
            }
            if (!r.fail()) {
                ctx.depth--;
                if (debug()) {
                    fprintf(stderr, "%sCHOICE -> %s (option %zu)\n", indent().c_str(),
                            common_peg_parse_result_type_name(r.type), i);
                }
                return r;
            }
        }
        ctx.depth--;
        if (debug()) {
            fprintf(stderr, "%sCHOICE -> FAIL (no options matched)\n", indent().c_str());
        }
        return result_t(FAIL, pos, pos);
    }

    // Greedy repetition without backtracking: it takes iterations until the child fails, the input
    // ends or max_count is reached, where -1 means no limit. For the memo it also keeps a mark
    // after the last iteration from which a longer input can go on.
    result_t operator()(const common_peg_repetition_parser & p) const {
        if (debug()) {
            fprintf(stderr, "%sREPEAT start at %zu '%s' (min=%d, max=%d)\n", indent().c_str(), pos,
                    trace_snippet(in(), pos).c_str(), p.min_count, p.max_count);
        }
        ctx.depth++;
        int32_t count = 0;
        size_t q = pos;
        std::vector<common_peg_ast_id> nodes;
        std::vector<common_peg_invalid_span> spans;
        // Continues after the iterations an earlier parse has settled. Restoring their reach keeps
        // the reach of this parse as large as that of a full run.
        if (resuming()) {
            count = from->count;
            q = from->pos;
            nodes = std::move(from->nodes);
            spans = std::move(from->spans);
            touch(from->reach);
        }
        // the iterations so far that examined no byte at or past the end
        bool settled = true;
        peg_resume mark;
        // When no iteration settles during this parse, the mark handed on is the one that was
        // resumed from.
        mark.set = resuming();
        mark.pos = q;
        mark.count = count;
        mark.reach = ctx.reach;
        // The mark holds only counts, since nodes and spans grow at the end. The settled prefix is
        // copied out once, in record.
        size_t mark_nodes = nodes.size();
        size_t mark_spans = spans.size();
        // Has to run before nodes and spans are moved into a result, because it copies their
        // settled prefix. What came after the mark is left out and is parsed again next time.
        auto record = [&]() {
            if (to != nullptr && mark.set) {
                *to = std::move(mark);
                to->nodes.assign(nodes.begin(), nodes.begin() + (std::ptrdiff_t) mark_nodes);
                to->spans.assign(spans.begin(), spans.begin() + (std::ptrdiff_t) mark_spans);
            }
        };
        while (p.max_count == -1 || count < p.max_count) {
            // At the end of the input the child is not tried. The loop stops with what it has, and
            // the touch keeps the result from being reused once there is more to match.
            if (q >= n()) {
                touch(n());
                if (debug()) {
                    fprintf(stderr, "%sREPEAT: at end of input, count=%d\n", indent().c_str(), count);
                }
                break;
            }
            const size_t outer_reach = ctx.reach;
            // Cleared so that the reach of this one iteration can be read on its own; the larger
            // of both values is put back straight after.
            ctx.reach = 0;
            result_t r = child(p.child, q);
            const size_t child_reach = ctx.reach;
            ctx.reach = std::max(outer_reach, child_reach);
            // Once one iteration has seen the end, none after it counts as settled, even if it
            // examined less itself, because the mark must follow an unbroken run of settled
            // iterations.
            settled = settled && child_reach < n();
            if (debug()) {
                fprintf(stderr, "%sREPEAT iter %d: %s at %zu->%zu, nodes=%zu\n", indent().c_str(), count,
                        common_peg_parse_result_type_name(r.type), r.start, r.end, r.nodes.size());
                fprintf(stderr, "%sREPEAT CHILD: %s\n", indent().c_str(), arena.dump(p.child).c_str());
            }
            if (r.success()) {
                // A match that consumes nothing would repeat at the same place for ever, so it
                // ends the loop and is not counted.
                if (r.end == q) {
                    if (debug()) {
                        fprintf(stderr, "%s  REPEAT: empty match, stopping\n", indent().c_str());
                    }
                    break;
                }
                append_result(nodes, spans, r);
                q = r.end;
                count++;
                if (settled) {
                    mark.set = true;
                    mark.pos = q;
                    mark.count = count;
                    mark.reach = ctx.reach;
                    mark_nodes = nodes.size();
                    mark_spans = spans.size();
                }
                continue;
            }
            if (r.need_more_input()) {
                // The nodes of the partial iteration go into the result but not into the mark, so
                // the next parse runs that iteration again from its start.
                append_result(nodes, spans, r);
                record();
                ctx.depth--;
                if (debug()) {
                    fprintf(stderr, "%sREPEAT -> NEED_MORE (count=%d, nodes=%zu)\n", indent().c_str(), count,
                            nodes.size());
                }
                result_t out(NEED_MORE, pos, r.end);
                out.nodes = std::move(nodes);
                out.invalid_spans = std::move(spans);
                return out;
            }
            if (debug()) {
                fprintf(stderr, "%sREPEAT: child failed, stopping\n", indent().c_str());
            }
            break;
        }
        record();
        ctx.depth--;
        // Too few iterations. If the input ran out in a lenient parse, more may still come and the
        // answer is NEED_MORE; otherwise the repetition fails. Asking for one or more on an empty
        // rest therefore waits in a lenient parse and fails in a strict one.
        if (p.min_count > 0 && count < p.min_count) {
            if (q >= n()) {
                touch(n());
            }
            if (q >= n() && lenient()) {
                if (debug()) {
                    fprintf(stderr, "%sREPEAT -> NEED_MORE (not enough matches: %d < %d)\n", indent().c_str(), count,
                            p.min_count);
                }
                result_t out(NEED_MORE, pos, q);
                out.nodes = std::move(nodes);
                out.invalid_spans = std::move(spans);
                return out;
            }
            if (debug()) {
                fprintf(stderr, "%sREPEAT -> FAIL (not enough matches: %d < %d)\n", indent().c_str(), count,
                        p.min_count);
            }
            return result_t(FAIL, pos, q);
        }
        if (debug()) {
            fprintf(stderr, "%sREPEAT -> SUCCESS (count=%d, nodes=%zu)\n", indent().c_str(), count, nodes.size());
        }
        result_t out(SUCCESS, pos, q);
        out.nodes = std::move(nodes);
        out.invalid_spans = std::move(spans);
        return out;
    }

    // Positive lookahead: passes on the child's outcome with zero width and drops its nodes, so
    // what was looked at is still there for the next parser.
    result_t operator()(const common_peg_and_parser & p) const {
        const result_t r = child(p.child, pos);
        return result_t(r.type, pos, pos);
    }

    // Negative lookahead: swaps success and failure and consumes nothing. NEED_MORE stays as it
    // is, because the child could still go either way.
    result_t operator()(const common_peg_not_parser & p) const {
        const result_t r = child(p.child, pos);
        if (r.success()) {
            return result_t(FAIL, pos, pos);
        }
        if (r.fail()) {
            return result_t(SUCCESS, pos, pos);
        }
        return result_t(NEED_MORE, pos, pos);
    }

    result_t operator()(const common_peg_any_parser &) const {
        // A UTF-8 sequence has at most four bytes, so the decision can depend on up to three bytes
        // after pos.
        touch(pos + UTF8_LOOK);
        const utf8_decode_result d = utf8_decode_at(in(), pos);
        switch (d.status) {
            case utf8_decode_status::ok: return result_t(SUCCESS, pos, pos + d.length);
            case utf8_decode_status::incomplete: return result_t(lenient() ? NEED_MORE : FAIL, pos, pos);
            case utf8_decode_status::invalid: break;
        }
        return result_t(FAIL, pos, pos);
    }

    result_t operator()(const common_peg_space_parser &) const {
        size_t q = pos;
        while (q < n() && is_ascii_space((unsigned char) in()[q])) {
            ++q;
        }
        // Marks the byte that stopped the run, or the end. Whitespace running up to the end is
        // thus scanned again after an append, as more of it may follow.
        touch(q);
        return result_t(SUCCESS, pos, q);
    }

    // Tests a code point against the inclusive ranges, then flips the answer for a negated class.
    // With no ranges a plain class matches nothing and a negated one matches everything.
    static bool in_class(const common_peg_chars_parser & p, uint32_t c) {
        bool found = false;
        for (const auto & r : p.ranges) {
            if (r.first <= c && c <= r.last) {
                found = true;
                break;
            }
        }
        return found != p.negated;
    }

    // A scan's step at `q` decided with bytes before the end only: the steps up to the first
    // one that is not settled need not run again once the input has grown.
    void scan_step(size_t q, size_t look, size_t count = 0) const {
        touch(q + look);
        // Only the first step that may have seen the end is stored; later ones find the state
        // already set. With 10 bytes and a look of 3, the step at 6 examines up to byte 9 and is
        // settled, while the step at 7 could reach the end, so the next parse starts at 7.
        if (to != nullptr && !to->set && q + look >= n()) {
            to->set = true;
            to->pos = q;
            to->count = (int32_t) count;
        }
    }

    // Takes between min_count and max_count characters of a class, counted in code points and not
    // in bytes. It is greedy and never gives characters back.
    result_t operator()(const common_peg_chars_parser & p) const {
        int32_t i = 0;
        size_t q = pos;
        if (resuming()) {
            q = from->pos;
            i = from->count;
        }
        while (p.max_count == -1 || i < p.max_count) {
            scan_step(q, UTF8_LOOK, (size_t) i);
            const utf8_decode_result d = utf8_decode_at(in(), q);
            if (d.status == utf8_decode_status::incomplete) {
                // A sequence cut short by the end does not undo a run that is long enough already;
                // the match stops in front of it. Only a run that is still too short waits for the
                // missing bytes.
                if (i >= p.min_count) {
                    return result_t(SUCCESS, pos, q);
                }
                return lenient() ? result_t(NEED_MORE, pos, q) : result_t(FAIL, pos, pos);
            }
            // An undecodable byte ends the run in the same way as a character outside the class.
            if (d.status == utf8_decode_status::invalid) {
                return i >= p.min_count ? result_t(SUCCESS, pos, q) : result_t(FAIL, pos, pos);
            }
            if (!in_class(p, d.codepoint)) {
                break;
            }
            q += d.length;
            ++i;
        }
        if (i >= p.min_count) {
            return result_t(SUCCESS, pos, q);
        }
        touch(q);
        if (q >= n() && lenient()) {
            return result_t(NEED_MORE, pos, q);
        }
        return result_t(FAIL, pos, q);
    }

    // Matches the inside of a quoted string and stops in front of the closing quote, which the
    // surrounding sequence consumes. On the bytes ab" with a double quote it succeeds with end 2.
    // Escapes are checked but not decoded, so the matched text keeps its backslashes.
    result_t operator()(const common_peg_string_parser & p) const {
        size_t q = resuming() ? from->pos : pos;
        while (true) {
            scan_step(q, ESCAPE_LOOK);
            if (q >= n()) {
                return result_t(lenient() ? NEED_MORE : FAIL, pos, n());
            }
            const unsigned char b = (unsigned char) in()[q];
            if (b == (unsigned char) p.quote) {
                return result_t(SUCCESS, pos, q);
            }
            if (b != '\\') {
                const utf8_decode_result d = utf8_decode_at(in(), q);
                if (d.status == utf8_decode_status::incomplete) {
                    return lenient() ? result_t(NEED_MORE, pos, q) : result_t(FAIL, pos, pos);
                }
                if (d.status == utf8_decode_status::invalid) {
                    return result_t(FAIL, pos, pos);
                }
                q += d.length;
                continue;
            }
            if (q + 1 >= n()) {
                return lenient() ? result_t(NEED_MORE, pos, q) : result_t(FAIL, pos, pos);
            }
            const unsigned char e = (unsigned char) in()[q + 1];
            if (e == (unsigned char) p.quote || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                e == 't') {
                q += 2;
                continue;
            }
            if (e == 'u') {
                // The digits sit at q + 2 to q + 5. Running out of input among them waits in a
                // lenient parse, whereas a byte that is not a hex digit fails at once.
                for (size_t k = 0; k < 4; ++k) {
                    const size_t at = q + 2 + k;
                    if (at >= n()) {
                        return lenient() ? result_t(NEED_MORE, pos, q) : result_t(FAIL, pos, pos);
                    }
                    if (!is_hex_digit((unsigned char) in()[at])) {
                        return result_t(FAIL, pos, pos);
                    }
                }
                q += 6;
                continue;
            }
            return result_t(FAIL, pos, pos);
        }
    }

    // Takes text up to the first delimiter without consuming the delimiter. Undecodable bytes do
    // not stop the scan; they are passed over and recorded as invalid spans, which text_utf8 later
    // replaces. With no delimiters the text runs to the end.
    result_t operator()(const common_peg_until_parser & p) const {
        const common_trie trie = common_trie_from_strings(p.delimiters);
        // The characters that can begin a delimiter: at any other character no delimiter can match,
        // so the scan of long plain text (a stream's output is parsed whole at every token) skips
        // the trie there.
        bool lead[0x80] = {};
        bool lead_multibyte = false;
        for (const auto & child : trie.nodes[0].children) {
            if (child.first < 0x80) {
                lead[child.first] = true;
            } else {
                // The table covers ASCII only. If one delimiter starts with a wider character,
                // each wider character in the text is checked against the trie.
                lead_multibyte = true;
            }
        }
        std::vector<common_peg_invalid_span> spans;
        size_t q = pos;
        size_t look = UTF8_LOOK;   // a delimiter's bytes and the last one's UTF-8 sequence
        for (const auto & d : p.delimiters) {
            // Widens the window to the longest delimiter. A delimiter of 4 bytes gives a look of
            // 7, so a step settles only if a whole delimiter starting there would lie before the
            // end.
            look = std::max(look, d.size() + UTF8_LOOK);
        }
        if (resuming()) {
            q = from->pos;
            spans = std::move(from->spans);
        }
        size_t settled_spans = spans.size();
        // Common exit: saves the spans that belong to the resume state before the full list is
        // moved into the result. Spans found after the resume point are left out, since the next
        // parse finds them again.
        auto finish = [&](common_peg_parse_result_type type, size_t end) {
            if (to != nullptr && to->set) {
                to->spans.assign(spans.begin(), spans.begin() + (std::ptrdiff_t) settled_spans);
            }
            result_t out(type, pos, end);
            out.invalid_spans = std::move(spans);
            return out;
        };
        auto step = [&]() {
            // Follows the number of spans until the resume point is set and then freezes it, so
            // that the count matches the position that scan_step stores.
            if (to != nullptr && !to->set) {
                settled_spans = spans.size();
            }
            scan_step(q, look);
        };
        while (q < n()) {
            const unsigned char b = (unsigned char) in()[q];
            step();
            // Fast path for an ASCII byte that starts no delimiter. It is a complete character in
            // itself, so neither decoding nor the trie is needed.
            if (b < 0x80 && !lead[b]) {
                q++;
                continue;
            }
            const utf8_decode_result d = utf8_decode_at(in(), q);
            if (d.status == utf8_decode_status::incomplete && lenient()) {
                // the cut-off tail is not part of the span
                return finish(NEED_MORE, q);
            }
            // Records the bad bytes with their offset in the whole input and goes on behind them,
            // instead of failing the whole text.
            if (d.status != utf8_decode_status::ok) {
                spans.push_back({q, d.length});
                q += d.length;
                continue;
            }
            if (b >= 0x80 && !lead_multibyte) {
                q += d.length;
                continue;
            }
            const common_trie_match m = trie.match_at(in(), q);
            if (m == common_trie_match::complete) {
                return finish(SUCCESS, q);
            }
            // The start of a delimiter at the end of unfinished input may be completed by the next
            // append, so the text ends in front of it. With the delimiter "</" and the input
            // "abc<" the match ends at 3; once the input is complete the "<" is ordinary text and
            // the match ends at 4.
            if (m == common_trie_match::partial && !ctx.is_input_complete()) {
                return finish(SUCCESS, q);
            }
            q += d.length;
        }
        step();   // the end, when no step before it reached it
        // No delimiter was found. A lenient parse cannot tell whether one is still to come, while
        // a strict one accepts everything up to the end.
        return lenient() ? finish(NEED_MORE, n()) : finish(SUCCESS, q);
    }

    // Schema, nbnf and ac nodes match just like their child. Their other fields matter to grammar
    // emission and dumps, not to parsing.
    result_t operator()(const common_peg_schema_parser & p) const { return child(p.child, pos); }
    result_t operator()(const common_peg_nbnf_parser & p) const { return child(p.child, pos); }
    result_t operator()(const common_peg_ac_parser & p) const { return child(p.child, pos); }

    // Rule and Tag matches become AST nodes.
    result_t with_ast_node(result_t r, const std::string & rule, const std::string & tag) const {
        if (r.fail()) {
            return r;
        }
        common_peg_ast_node node;
        node.rule = rule;
        node.tag = tag;
        node.start = r.start;
        node.end = r.end;
        // An empty match at the end of the input keeps the node's default text, so no view is
        // formed there.
        if (r.start < n()) {
            node.text = std::string_view(in()).substr(r.start, r.end - r.start);
        }
        node.children = std::move(r.nodes);
        node.is_partial = r.need_more_input();
        // Copied and not moved, because enclosing nodes take their spans from the same result.
        node.invalid_spans = r.invalid_spans;
        r.nodes = {ctx.ast.add(std::move(node))};
        return r;
    }

    // Runs the rule body under two counters. rule_depth counts how often this body is open and
    // enforces the limit; rule_nesting counts open rules of any kind, and its peak tells the memo
    // how deep a result went.
    result_t operator()(const common_peg_rule_parser & p) const {
        // parse() sizes this table, but parse_at can also be entered without it.
        if (ctx.rule_depth.size() < arena.size()) {
            ctx.rule_depth.resize(arena.size(), 0);
        }
        const int32_t k = ctx.rule_depth.at(p.child);
        // k is the number of openings already in progress: 64 nested ones are accepted and the
        // next one throws.
        if (k >= COMMON_PEG_MAX_RULE_DEPTH) {
            throw common_peg_recursion_error("input is nested more than " + std::to_string(COMMON_PEG_MAX_RULE_DEPTH) +
                                             " levels deep");
        }
        ctx.rule_depth[p.child] = k + 1;
        ctx.rule_nesting++;
        ctx.rule_peak = std::max(ctx.rule_peak, ctx.rule_nesting);
        result_t r;
        try {
            // The context outlives an exception, so both counters are put back before it travels
            // on. Otherwise the next use of the same context would start with levels that are no
            // longer open.
            r = child(p.child, pos);
        } catch (...) {
            ctx.rule_depth[p.child] = k;
            ctx.rule_nesting--;
            throw;
        }
        ctx.rule_depth[p.child] = k;
        ctx.rule_nesting--;
        return with_ast_node(std::move(r), p.name, "");
    }

    result_t operator()(const common_peg_tag_parser & p) const {
        if (debug()) {
            fprintf(stderr, "%sTAG: %s\n", indent().c_str(), p.tag.c_str());
        }
        return with_ast_node(child(p.child, pos), "", p.tag);
    }

    // Looks the name up while parsing. build() replaces references held as children or as root, so
    // this path serves a reference node that is parsed directly.
    result_t operator()(const common_peg_ref_parser & p) const { return child(arena.resolve_ref(p), pos); }

    // Hides partial results: while the child still needs input its nodes are dropped, so consumers
    // see the subtree complete or not at all. The outcome and the end offset do not change.
    result_t operator()(const common_peg_atomic_parser & p) const {
        result_t r = child(p.child, pos);
        if (r.need_more_input()) {
            r.nodes.clear();
        }
        return r;
    }
};

}   // namespace

// Entry point for a whole parse. It clears the rule depths left from an earlier run on the same
// context and throws when no root has been set.
common_peg_parse_result common_peg_arena::parse(common_peg_parse_context & ctx, size_t start) const {
    if (root == COMMON_PEG_INVALID_ID) {
        throw std::runtime_error("No root parser set");
    }
    ctx.rule_depth.assign(nodes.size(), 0);
    return parse_at(root, ctx, start);
}

namespace {

// A result kept from an earlier parse stands when its parse examined no byte at or past the end
// it saw, and when running it again here could not have nested rules too deeply.
common_peg_parse_result memo_parse_at(const common_peg_arena & arena, common_peg_parser_id id,
                                      common_peg_parse_context & ctx, size_t pos) {
    auto & entries = ctx.memo->entries;
    const common_peg_memo_key key{id, pos};
    peg_resume from;
    auto it = entries.find(key);
    // The limit applies to each rule, but the check uses the nesting of all rules together, which
    // can only be larger. With 10 rules open and a result 5 deep the sum is 15 and the entry is
    // usable; with 60 open it is 65, so the node is parsed afresh and the exact per-rule check
    // decides.
    if (it != entries.end() && ctx.rule_nesting + it->second.nesting <= COMMON_PEG_MAX_RULE_DEPTH) {
        common_peg_memo_entry & e = it->second;
        // Settled: no byte that was not yet there could have changed this result. Reach and peak
        // are still passed on, or an enclosing node would record less than its subtree really
        // examined. The returned AST ids stay good because the arena of nodes is kept along with
        // the memo.
        if (e.reach < e.input_size) {
            ctx.reach = std::max(ctx.reach, e.reach);
            ctx.rule_peak = std::max(ctx.rule_peak, ctx.rule_nesting + e.nesting);
            return e.result;
        }
        // Unsettled, so only the resume state is of use. It is moved out and cleared; should the
        // parse below throw, the entry holds no half-consumed state and the next attempt starts
        // from pos.
        from = std::move(e.resume);
        e.resume = peg_resume();
    }
    const size_t outer_reach = ctx.reach;
    const int32_t outer_peak = ctx.rule_peak;
    // Both measures restart here so that they describe this node alone, and they are merged into
    // the caller's values after the visit.
    ctx.reach = 0;
    ctx.rule_peak = ctx.rule_nesting;
    peg_resume to;
    result_t r = std::visit(peg_engine{arena, ctx, pos, id, &from, &to}, arena.nodes.at(id));
    const size_t reach = ctx.reach;
    const int32_t nesting = ctx.rule_peak - ctx.rule_nesting;
    ctx.reach = std::max(outer_reach, reach);
    ctx.rule_peak = std::max(outer_peak, ctx.rule_peak);
    // Looked up again after the visit, because parsing the children has inserted entries and may
    // have rehashed the table, which invalidates the iterator.
    common_peg_memo_entry & e = entries[key];
    e.result = r;
    e.input_size = ctx.input.size();
    e.reach = reach;
    e.nesting = nesting;
    e.resume = std::move(to);
    return r;
}

}   // namespace

// Single gateway for parsing a node. With a memo in the context the lookup comes first; without
// one the engine runs directly and records no resume state.
common_peg_parse_result common_peg_arena::parse_at(common_peg_parser_id id, common_peg_parse_context & ctx,
                                                   size_t pos) const {
    if (ctx.memo != nullptr) {
        return memo_parse_at(*this, id, ctx, pos);
    }
    return std::visit(peg_engine{*this, ctx, pos, id}, nodes.at(id));
}

// ---- incremental parses ----

common_peg_incremental_parse::common_peg_incremental_parse(int32_t flags) :
    ctx(std::string(), {}, flags), memo(std::make_unique<common_peg_memo_table>()) {
    ctx.memo = memo.get();
}

// Defined where common_peg_memo_table is a complete type, as the unique_ptr needs in order to
// delete it.
common_peg_incremental_parse::~common_peg_incremental_parse() = default;

// Extends the input in place. Text already there must keep its bytes and offsets, since kept
// results and AST nodes rely on them. Node views are rebuilt only if the append moved the buffer.
void common_peg_incremental_parse::append(std::string_view text) {
    const char * before = ctx.input.data();
    ctx.input.append(text);
    if (ctx.input.data() != before) {
        ctx.ast.rebase(ctx.input);
    }
}

// Parses the whole input from its start again, with settled parts answered by the memo. Memo keys
// and AST ids make sense for one arena only, which is recognised by the address of its node
// storage; a different address drops both. A copied arena has new storage and so starts afresh.
common_peg_parse_result common_peg_incremental_parse::parse(const common_peg_arena & arena) {
    if (arena_nodes != arena.nodes.data()) {
        memo->entries.clear();
        ctx.ast = common_peg_ast_arena();
        arena_nodes = arena.nodes.data();
    }
    // A parse that threw leaves depth raised, since sequences, choices and repetitions lower it
    // only on a normal return.
    ctx.depth = 0;
    ctx.rule_nesting = 0;
    ctx.rule_peak = 0;
    ctx.reach = 0;
    return arena.parse(ctx);
}

// ---- builder ----

std::string sanitize_rule_name(const std::string & name) {
    std::string out;
    bool in_run = false;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            out += (char) c;
            in_run = false;
        } else if (!in_run) {
            out += '-';
            in_run = true;
        }
    }
    return out;
}

common_peg_parser_builder::common_peg_parser_builder() = default;

// Appends a node and returns its index as id. This can reallocate the node vector, so references
// into it must not be held across a call.
common_peg_parser_id common_peg_parser_builder::add(common_peg_node node) {
    arena.nodes.push_back(std::move(node));
    return arena.nodes.size() - 1;
}

common_peg_parser common_peg_parser_builder::eps() { return wrap(add(common_peg_epsilon_parser{})); }

common_peg_parser common_peg_parser_builder::start() { return wrap(add(common_peg_start_parser{})); }

common_peg_parser common_peg_parser_builder::any() { return wrap(add(common_peg_any_parser{})); }

common_peg_parser common_peg_parser_builder::space() { return wrap(add(common_peg_space_parser{})); }

common_peg_parser common_peg_parser_builder::end() { return wrap(add(common_peg_end_parser{})); }

common_peg_parser common_peg_parser_builder::literal(const std::string & s) {
    return wrap(add(common_peg_literal_parser{s}));
}

// Joins parsers into one sequence, splicing in the children of those that are sequences
// themselves. Matching is the same, but chains such as a + b + c stay one level deep. The new node
// is built aside and added after the loop, because s points into the vector that add may
// reallocate.
common_peg_parser common_peg_parser_builder::flatten_into_sequence(const std::vector<common_peg_parser_id> & ids) {
    common_peg_sequence_parser out;
    for (auto id : ids) {
        if (const auto * s = std::get_if<common_peg_sequence_parser>(&arena.nodes.at(id))) {
            out.children.insert(out.children.end(), s->children.begin(), s->children.end());
        } else {
            out.children.push_back(id);
        }
    }
    return wrap(add(std::move(out)));
}

// Same splicing for alternatives. Their order is kept, and with it the priority of the options.
common_peg_parser common_peg_parser_builder::flatten_into_choice(const std::vector<common_peg_parser_id> & ids) {
    common_peg_choice_parser out;
    for (auto id : ids) {
        if (const auto * c = std::get_if<common_peg_choice_parser>(&arena.nodes.at(id))) {
            out.children.insert(out.children.end(), c->children.begin(), c->children.end());
        } else {
            out.children.push_back(id);
        }
    }
    return wrap(add(std::move(out)));
}

static std::vector<common_peg_parser_id> ids_of(const common_peg_parser * first, size_t count) {
    std::vector<common_peg_parser_id> ids;
    ids.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        ids.push_back(first[i].id);
    }
    return ids;
}

common_peg_parser common_peg_parser_builder::seq() { return wrap(add(common_peg_sequence_parser{})); }

common_peg_parser common_peg_parser_builder::seq(std::initializer_list<common_peg_parser> parsers) {
    return flatten_into_sequence(ids_of(parsers.begin(), parsers.size()));
}

common_peg_parser common_peg_parser_builder::seq(const std::vector<common_peg_parser> & parsers) {
    return flatten_into_sequence(ids_of(parsers.data(), parsers.size()));
}

common_peg_parser common_peg_parser_builder::seq(const std::vector<common_peg_parser_id> & ids) {
    return flatten_into_sequence(ids);
}

common_peg_parser common_peg_parser_builder::choice() { return wrap(add(common_peg_choice_parser{})); }

common_peg_parser common_peg_parser_builder::choice(std::initializer_list<common_peg_parser> parsers) {
    return flatten_into_choice(ids_of(parsers.begin(), parsers.size()));
}

common_peg_parser common_peg_parser_builder::choice(const std::vector<common_peg_parser> & parsers) {
    return flatten_into_choice(ids_of(parsers.data(), parsers.size()));
}

common_peg_parser common_peg_parser_builder::choice(const std::vector<common_peg_parser_id> & ids) {
    return flatten_into_choice(ids);
}

// A max_count of -1 means unbounded, and optional and the two "or more" forms are expressed
// through this. The node stores the id of p, so p must come from the same builder.
common_peg_parser common_peg_parser_builder::repeat(const common_peg_parser & p, int min_count, int max_count) {
    return wrap(add(common_peg_repetition_parser{p.id, min_count, max_count}));
}

common_peg_parser common_peg_parser_builder::optional(const common_peg_parser & p) { return repeat(p, 0, 1); }

common_peg_parser common_peg_parser_builder::zero_or_more(const common_peg_parser & p) { return repeat(p, 0, -1); }

common_peg_parser common_peg_parser_builder::one_or_more(const common_peg_parser & p) { return repeat(p, 1, -1); }

common_peg_parser common_peg_parser_builder::lookahead(const common_peg_parser & p) {
    return wrap(add(common_peg_and_parser{p.id}));
}

common_peg_parser common_peg_parser_builder::negate(const common_peg_parser & p) {
    return wrap(add(common_peg_not_parser{p.id}));
}

common_peg_parser common_peg_parser_builder::atomic(const common_peg_parser & p) {
    return wrap(add(common_peg_atomic_parser{p.id}));
}

common_peg_parser common_peg_parser_builder::tag(const std::string & name, const common_peg_parser & p) {
    return wrap(add(common_peg_tag_parser{p.id, name}));
}

namespace {

// One item of a character class at `i`: its value, and `i` moved past it.
uint32_t class_item(const std::string & s, size_t & i) {
    const unsigned char c = (unsigned char) s[i];
    if (c != '\\' || i + 1 >= s.size()) {
        i += 1;
        return c;
    }
    const unsigned char e = (unsigned char) s[i + 1];
    switch (e) {
        case 'n': i += 2; return '\n';
        case 'r': i += 2; return '\r';
        case 't': i += 2; return '\t';
        case 'x':
        case 'u':
        case 'U': {
            // The digit count follows from the letter: \x41 reads two digits, yields 0x41 and
            // moves i by 4. If digits are missing or not hex, the escape yields the letter itself
            // and only two bytes are consumed.
            const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            uint32_t value = 0;
            bool ok = i + 2 + digits <= s.size();
            for (size_t k = 0; ok && k < digits; ++k) {
                const int h = hex_digit_value(s[i + 2 + k]);
                if (h < 0) {
                    ok = false;
                } else {
                    value = (value << 4) | (uint32_t) h;
                }
            }
            if (ok) {
                i += 2 + digits;
                return value;
            }
            i += 2;
            return e;
        }
        default:
            // also backslash, "[" and "]": the escaped byte itself
            i += 2;
            return e;
    }
}

}   // namespace

// Compiles a class such as "[^a-z]" into inclusive ranges for matching. The pattern is also stored
// unchanged, since grammar emission writes it out verbatim, so it has to be valid class syntax
// there too.
common_peg_parser common_peg_parser_builder::chars(const std::string & pattern, int min_count, int max_count) {
    common_peg_chars_parser out;
    out.pattern = pattern;
    out.min_count = min_count;
    out.max_count = max_count;

    std::string body = pattern;
    if (!body.empty() && body.front() == '[') {
        body.erase(0, 1);
    }
    if (!body.empty() && body.back() == ']') {
        body.pop_back();
    }
    if (!body.empty() && body.front() == '^') {
        body.erase(0, 1);
        out.negated = true;
    }
    size_t i = 0;
    while (i < body.size()) {
        const uint32_t first = class_item(body, i);
        // A "-" forms a range only if something follows it. "a-z" gives the range a to z; in "+-"
        // the "-" is the last character, so the test 1 + 2 <= 2 fails and both are taken as single
        // characters.
        if (i + 2 <= body.size() && body[i] == '-') {
            ++i;
            const uint32_t last = class_item(body, i);
            out.ranges.push_back({first, last});
        } else {
            out.ranges.push_back({first, first});
        }
    }
    return wrap(add(std::move(out)));
}

common_peg_parser common_peg_parser_builder::string_content(char quote) {
    return wrap(add(common_peg_string_parser{quote}));
}

common_peg_parser common_peg_parser_builder::until() { return wrap(add(common_peg_until_parser{})); }

common_peg_parser common_peg_parser_builder::until(const std::string & delimiter) {
    return wrap(add(common_peg_until_parser{{delimiter}}));
}

common_peg_parser common_peg_parser_builder::until(std::initializer_list<std::string> delimiters) {
    return until(std::vector<std::string>(delimiters));
}

common_peg_parser common_peg_parser_builder::until(const std::vector<std::string> & delimiters) {
    return wrap(add(common_peg_until_parser{delimiters}));
}

common_peg_parser common_peg_parser_builder::until_any(const common_peg_parser & p,
                                                       std::initializer_list<std::string> delimiters) {
    return until_any(p, std::vector<std::string>(delimiters));
}

// Parses as p alone; the delimiters shape only the emitted grammar, which accepts text up to and
// including the first of them. Without delimiters there would be nothing to end that text, hence
// the exception.
common_peg_parser common_peg_parser_builder::until_any(const common_peg_parser & p,
                                                       const std::vector<std::string> & delimiters) {
    if (delimiters.empty()) {
        throw std::runtime_error("ac parser requires at least one delimiter");
    }
    return wrap(add(common_peg_ac_parser{p.id, delimiters}));
}

// Registers p under the sanitized name and returns a reference, not the rule node. Registering a
// name again replaces the table entry, and references made earlier then lead to the new rule
// because they hold only the name.
common_peg_parser common_peg_parser_builder::rule(const std::string & name, const common_peg_parser & p, bool trigger) {
    const std::string n = sanitize_rule_name(name);
    const auto id = add(common_peg_rule_parser{n, p.id, trigger});
    arena.rules[n] = id;
    return ref(n);
}

// Variant for rules that may refer to themselves. The body runs only if the name is still free, so
// ready-made rules can be requested repeatedly and recursion ends: a nested call with the same
// name finds the placeholder and gets a reference.
common_peg_parser common_peg_parser_builder::rule(const std::string & name,
                                                  const std::function<common_peg_parser()> & body, bool trigger) {
    const std::string n = sanitize_rule_name(name);
    if (arena.rules.count(n) != 0) {
        return ref(n);
    }
    // a placeholder lets the body refer to the rule while it is being built
    const auto placeholder_child = add(common_peg_any_parser{});
    arena.rules[n] = add(common_peg_rule_parser{n, placeholder_child, trigger});
    const common_peg_parser q = body();
    // The real rule is a new node and takes over the table entry. The placeholder stays in the
    // arena, but references resolve by name and no longer reach it.
    arena.rules[n] = add(common_peg_rule_parser{n, q.id, trigger});
    return ref(n);
}

common_peg_parser common_peg_parser_builder::trigger_rule(const std::string & name, const common_peg_parser & p) {
    return rule(name, p, true);
}

// Uses the name exactly as given, so callers must pass the sanitized form. The rule may be defined
// later, as long as it exists when build() runs.
common_peg_parser common_peg_parser_builder::ref(const std::string & name) {
    return wrap(add(common_peg_ref_parser{name}));
}

// The node keeps the shared document alongside the plain schema pointer, because the schema lives
// inside the document and is valid only while that exists.
common_peg_parser common_peg_parser_builder::schema(const common_peg_parser & p, const std::string & name,
                                                    std::shared_ptr<const common_chat_schema_document> document,
                                                    const common_chat_schema * schema, bool raw) {
    return wrap(add(common_peg_schema_parser{p.id, name, std::move(document), schema, raw}));
}

common_peg_parser common_peg_parser_builder::schema_from_json(const common_peg_parser & p, const std::string & name,
                                                              const common_json & schema_json, bool raw) {
    auto doc = std::make_shared<const common_chat_schema_document>(common_chat_schema_document_parse(schema_json));
    // Taken before the call, since doc is moved from while the arguments are being formed.
    const common_chat_schema * root = doc->root.get();
    return schema(p, name, std::move(doc), root, raw);
}

// Pairs a hand-written grammar text with a parser: parsing uses p, and emission writes the text.
// Nothing compares the two, so they must be kept in step by hand.
common_peg_parser common_peg_parser_builder::nbnf(const common_peg_parser & p, const std::string & grammar) {
    return wrap(add(common_peg_nbnf_parser{p.id, grammar}));
}

// The key is placed between the quotes without escaping, so it must already be in the form it has
// in JSON text.
common_peg_parser common_peg_parser_builder::json_member(const std::string & key, const common_peg_parser & value) {
    return seq({literal("\"" + key + "\""), space(), literal(":"), space(), value});
}

common_peg_parser common_peg_parser_builder::marker() {
    return choice({literal("<") + until(">") + literal(">"), literal("[") + until("]") + literal("]")});
}

void common_peg_parser_builder::set_root(const common_peg_parser & p) { arena.root = p.id; }

// Finishes the arena: children and root that point at reference nodes are redirected to the rule
// nodes, which saves a name lookup on each visit. One step is enough, since rule() stores rule
// nodes and not references. The builder is left empty, so handles from before must not be used
// with it again.
common_peg_arena common_peg_parser_builder::build() {
    auto resolved = [&](common_peg_parser_id & child) {
        if (const auto * r = std::get_if<common_peg_ref_parser>(&arena.nodes.at(child))) {
            child = arena.resolve_ref(*r);
        }
    };
    for (auto & node : arena.nodes) {
        // A node type that gains children has to be listed here and in reachable_rules; otherwise
        // its references stay unresolved and its rules are missing from the grammar.
        std::visit(
            [&](auto & p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, common_peg_sequence_parser> ||
                              std::is_same_v<T, common_peg_choice_parser>) {
                    for (auto & c : p.children) {
                        resolved(c);
                    }
                } else if constexpr (std::is_same_v<T, common_peg_repetition_parser> ||
                                     std::is_same_v<T, common_peg_and_parser> ||
                                     std::is_same_v<T, common_peg_not_parser> ||
                                     std::is_same_v<T, common_peg_schema_parser> ||
                                     std::is_same_v<T, common_peg_atomic_parser> ||
                                     std::is_same_v<T, common_peg_tag_parser> ||
                                     std::is_same_v<T, common_peg_nbnf_parser> ||
                                     std::is_same_v<T, common_peg_ac_parser> ||
                                     std::is_same_v<T, common_peg_rule_parser>) {
                    resolved(p.child);
                }
            },
            node);
    }
    if (arena.root != COMMON_PEG_INVALID_ID) {
        resolved(arena.root);
    }
    common_peg_arena out = std::move(arena);
    arena = common_peg_arena();
    return out;
}

common_peg_arena common_peg_build(const std::function<common_peg_parser(common_peg_parser_builder &)> & fn) {
    common_peg_parser_builder builder;
    const common_peg_parser root = fn(builder);
    builder.set_root(root);
    return builder.build();
}

// ---- operators ----

common_peg_parser common_peg_seq(const common_peg_parser & a, const common_peg_parser & b) {
    return a.builder->seq({a, b});
}

// Allows optional whitespace between the two parts, since the space parser also matches nothing.
// The << operators go through here.
common_peg_parser common_peg_seq_spaced(const common_peg_parser & a, const common_peg_parser & b) {
    return a.builder->seq({a, a.builder->space(), b});
}

common_peg_parser common_peg_choice(const common_peg_parser & a, const common_peg_parser & b) {
    return a.builder->choice({a, b});
}

common_peg_parser operator+(const common_peg_parser & a, const common_peg_parser & b) { return common_peg_seq(a, b); }
common_peg_parser operator+(const common_peg_parser & a, const std::string & b) {
    return common_peg_seq(a, a.builder->literal(b));
}
common_peg_parser operator+(const common_peg_parser & a, const char * b) {
    return common_peg_seq(a, a.builder->literal(b));
}
// With text on the left, the builder has to come from the right operand.
common_peg_parser operator+(const std::string & a, const common_peg_parser & b) {
    return common_peg_seq(b.builder->literal(a), b);
}
common_peg_parser operator+(const char * a, const common_peg_parser & b) {
    return common_peg_seq(b.builder->literal(a), b);
}

common_peg_parser operator<<(const common_peg_parser & a, const common_peg_parser & b) {
    return common_peg_seq_spaced(a, b);
}
common_peg_parser operator<<(const common_peg_parser & a, const std::string & b) {
    return common_peg_seq_spaced(a, a.builder->literal(b));
}
common_peg_parser operator<<(const common_peg_parser & a, const char * b) {
    return common_peg_seq_spaced(a, a.builder->literal(b));
}
common_peg_parser operator<<(const std::string & a, const common_peg_parser & b) {
    return common_peg_seq_spaced(b.builder->literal(a), b);
}
common_peg_parser operator<<(const char * a, const common_peg_parser & b) {
    return common_peg_seq_spaced(b.builder->literal(a), b);
}

common_peg_parser operator|(const common_peg_parser & a, const common_peg_parser & b) {
    return common_peg_choice(a, b);
}

// Points this handle at a new, longer sequence. The old node is not changed, so other handles and
// parents that use it keep their meaning.
common_peg_parser & common_peg_parser::operator+=(const common_peg_parser & other) {
    *this = common_peg_seq(*this, other);
    return *this;
}

common_peg_parser & common_peg_parser::operator+=(const std::string & text) {
    *this = *this + text;
    return *this;
}

common_peg_parser & common_peg_parser::operator+=(const char * text) {
    *this = *this + text;
    return *this;
}

common_peg_parser & common_peg_parser::operator|=(const common_peg_parser & other) {
    *this = common_peg_choice(*this, other);
    return *this;
}

// ---- ready-made value rules ----

common_peg_parser common_peg_parser_builder::json_value() {
    return rule("json-value", [this]() {
        return choice({json_object(), json_array(), json_string(), json_number(), json_bool(), json_null()});
    });
}

common_peg_parser common_peg_parser_builder::json_object() {
    return rule("json-object", [this]() {
        // A function instead of a shared handle, so the first member and the repeated one get
        // nodes of their own.
        auto member = [this]() { return seq({json_string(), space(), literal(":"), space(), json_value()}); };
        const auto first = member();
        const auto rest = zero_or_more(seq({space(), literal(","), space(), member()}));
        // The closing brace is tried first, which covers the empty object. Otherwise at least one
        // member is needed, and a comma must be followed by another member, so a trailing comma
        // does not match.
        return seq({literal("{"), space(), choice({literal("}"), seq({first, rest, space(), literal("}")})})});
    });
}

common_peg_parser common_peg_parser_builder::json_array() {
    return rule("json-array", [this]() {
        const auto first = json_value();
        const auto rest = zero_or_more(seq({space(), literal(","), space(), json_value()}));
        return seq({literal("["), space(), choice({literal("]"), seq({first, rest, space(), literal("]")})})});
    });
}

common_peg_parser common_peg_parser_builder::json_string() {
    return rule("json-string", [this]() { return seq({literal("\""), string_content('"'), literal("\"")}); });
}

common_peg_parser common_peg_parser_builder::json_number() {
    return rule("json-number", [this]() {
        const auto digits = chars("[0-9]", 1, -1);   // one node, used for the fraction and the exponent
        const auto sign = optional(literal("-"));
        const auto integer = choice({literal("0"), seq({chars("[1-9]", 1, 1), chars("[0-9]", 0, -1)})});
        const auto fraction = optional(seq({literal("."), digits}));
        const auto exponent =
            optional(seq({choice({literal("e"), literal("E")}), optional(chars("[+-]", 1, 1)), digits}));
        // Refuses a number that breaks off in front of another number character. For "01" the
        // integer part takes "0" and the "1" then trips this check; for "1.," the fraction fails
        // and the "." trips it. It has zero width, so the following character remains.
        const auto boundary = negate(chars("[0-9.eE+-]", 1, 1));
        return seq({sign, integer, fraction, exponent, boundary});
    });
}

common_peg_parser common_peg_parser_builder::json_bool() {
    return rule("json-bool", [this]() { return choice({literal("true"), literal("false")}); });
}

common_peg_parser common_peg_parser_builder::json_null() {
    return rule("json-null", [this]() { return literal("null"); });
}

common_peg_parser common_peg_parser_builder::python_value() {
    // Dictionaries and arrays consume whitespace after their closing bracket, unlike the JSON
    // forms. They refer back to python_value, which resolves to the rule under construction.
    return rule("python-value", [this]() {
        const auto dict = rule("python-dict", [this]() {
            auto member = [this]() { return seq({python_string(), space(), literal(":"), space(), python_value()}); };
            const auto first = member();
            const auto rest = zero_or_more(seq({space(), literal(","), space(), member()}));
            return seq(
                {literal("{"), space(), choice({literal("}"), seq({first, rest, space(), literal("}")})}), space()});
        });
        const auto array = rule("python-array", [this]() {
            const auto first = python_value();
            const auto rest = zero_or_more(seq({literal(","), space(), python_value()}));
            return seq(
                {literal("["), space(), choice({literal("]"), seq({first, rest, space(), literal("]")})}), space()});
        });
        return choice({dict, array, python_string(), json_number(), python_bool(), python_none()});
    });
}

common_peg_parser common_peg_parser_builder::python_string() {
    // Each quote style is a rule of its own, so the AST shows which one was used.
    return rule("python-string", [this]() { return choice({double_quoted_string(), single_quoted_string()}); });
}

// Reuses the JSON rule, so these numbers appear under the name json-number in the AST and the
// grammar.
common_peg_parser common_peg_parser_builder::python_number() { return json_number(); }

common_peg_parser common_peg_parser_builder::python_bool() {
    return rule("python-bool", [this]() { return choice({literal("True"), literal("False")}); });
}

common_peg_parser common_peg_parser_builder::python_none() {
    return rule("python-none", [this]() { return literal("None"); });
}

common_peg_parser common_peg_parser_builder::double_quoted_string() {
    return rule("double-quoted-string", [this]() { return seq({literal("\""), string_content('"'), literal("\"")}); });
}

common_peg_parser common_peg_parser_builder::single_quoted_string() {
    return rule("single-quoted-string", [this]() { return seq({literal("'"), string_content('\''), literal("'")}); });
}

// ---- grammar emission ----

namespace {

// One code point inside a grammar character class. "^" is written as a code escape so that a
// class never reads as negated by accident.
std::string grammar_class_char(uint32_t c) {
    char buf[16];
    switch (c) {
        case '-': return "\\-";
        case '[': return "\\[";
        case '\\': return "\\\\";
        case ']': return "\\]";
        case '^': return "\\x5E";
        case '\n': return "\\n";
        case '\t': return "\\t";
        case '\r': return "\\r";
        default: break;
    }
    if (c < 32 || c > 126) {
        if (c <= 0xFF) {
            snprintf(buf, sizeof(buf), "\\x%02X", (unsigned) c);
        } else if (c <= 0xFFFF) {
            snprintf(buf, sizeof(buf), "\\u%04X", (unsigned) c);
        } else {
            snprintf(buf, sizeof(buf), "\\U%08X", (unsigned) c);
        }
        return buf;
    }
    return std::string(1, (char) c);
}

std::string grammar_class(const std::vector<uint32_t> & cps, bool negated) {
    std::string out = negated ? "[^" : "[";
    for (uint32_t c : cps) {
        out += grammar_class_char(c);
    }
    return out + "]";
}

// Writes the repetition bounds as a suffix, with -1 as no upper limit. The common cases use the
// short signs and exactly one writes nothing; 3 and -1 give {3,}, 2 and 2 give {2}, and 2 and 5
// give {2,5}.
std::string grammar_quantifier(int32_t min, int32_t max) {
    if (min == 0 && max == 1) {
        return "?";
    }
    if (min == 0 && max == -1) {
        return "*";
    }
    if (min == 1 && max == -1) {
        return "+";
    }
    if (min == 1 && max == 1) {
        return "";
    }
    if (max == -1) {
        return "{" + std::to_string(min) + ",}";
    }
    if (min == max) {
        return "{" + std::to_string(min) + "}";
    }
    return "{" + std::to_string(min) + "," + std::to_string(max) + "}";
}

// The start state carries the plain base name, so other rules can refer to the automaton without
// knowing its states. Others get at least two digits: state 3 is base-03 and state 120 is
// base-120.
std::string delimiter_state_name(const std::string & base, size_t state) {
    if (state == 0) {
        return base;
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "-%02zu", state);
    return base + buf;
}

// Rules of the delimiter automaton: `until` rules match any text without a whole delimiter,
// the others any text up to and including the first delimiter.
void add_delimiter_rules(const common_grammar_builder & builder, const std::string & base,
                         const std::vector<std::string> & delimiters, bool until) {
    const common_trie_automaton automaton(common_trie_from_strings(delimiters));
    for (size_t i = 0; i < automaton.size(); ++i) {
        // States that have completed a delimiter get no rule, and the bodies below never name one.
        if (automaton.output[i] >= 0) {
            continue;
        }
        std::vector<uint32_t> completing;
        std::vector<uint32_t> known;
        std::map<size_t, std::vector<uint32_t>> targets;
        // Sorts each delimiter character by where it leads from this state. Those that fall back
        // to the start state stay out of known, because the negated class already covers them
        // together with all other characters.
        for (uint32_t c : automaton.symbol_set) {
            const size_t t = automaton.step(i, c);
            if (automaton.output[t] >= 0) {
                completing.push_back(c);
            } else if (t != 0) {
                targets[t].push_back(c);
            } else {
                continue;
            }
            known.push_back(c);
        }
        std::string body;
        if (until) {
            // The leading empty alternative lets the text end in any state. Completing characters
            // are in the negated class but have no alternative, so no text can contain a whole
            // delimiter. For "</", the state that has read "<" allows another "<" or a character
            // that is neither "<" nor "/", but never "/".
            body = "|";
            for (const auto & kv : targets) {
                body += " " + grammar_class(kv.second, false) + " " + delimiter_state_name(base, kv.first) + " |";
            }
            body += " " + grammar_class(known, true) + " " + base;
        } else {
            // Here a completing character ends the rule with nothing after it. No alternative is
            // empty, so the text cannot stop before a delimiter is complete.
            std::vector<std::string> alts;
            if (!completing.empty()) {
                alts.push_back(grammar_class(completing, false));
            }
            for (const auto & kv : targets) {
                alts.push_back(grammar_class(kv.second, false) + " " + delimiter_state_name(base, kv.first));
            }
            alts.push_back(grammar_class(known, true) + " " + base);
            body = string_join_sep(alts, " | ");
        }
        builder.add_rule(delimiter_state_name(base, i), body);
    }
    // When the start state already counts as a match, the loop has skipped it. The base name still
    // needs a rule, and this one matches only the empty string.
    if (automaton.size() > 0 && automaton.output[0] >= 0) {
        builder.add_rule(base, "|");
    }
}

struct grammar_emitter {
    const common_peg_arena & arena;
    const common_grammar_builder & builder;

    // Decides whether a schema node is written as its child parser or as rules made from the
    // schema. The child is used when there is no schema, or when the value is raw text and the
    // schema admits strings.
    static bool schema_emits_child(const common_peg_schema_parser & p) {
        return p.schema == nullptr || (p.raw && common_chat_schema_accepts_string(*p.schema));
    }

    // Finds the node type that determines the shape of the emitted text, looking through wrappers
    // that add nothing of their own. A tag around a sequence thus gets the parentheses that a
    // sequence needs. The result is the variant index, so the COMMON_PEG_NODE_ constants must
    // follow the order of the variant's types.
    int effective_kind(common_peg_parser_id id) const {
        for (;;) {
            const common_peg_node & node = arena.get(id);
            if (const auto * t = std::get_if<common_peg_tag_parser>(&node)) {
                id = t->child;
            } else if (const auto * a = std::get_if<common_peg_atomic_parser>(&node)) {
                id = a->child;
            } else if (const auto * s = std::get_if<common_peg_schema_parser>(&node); s && schema_emits_child(*s)) {
                id = s->child;
            } else {
                return (int) node.index();
            }
        }
    }

    std::string operator()(common_peg_parser_id id) {
        const common_peg_node & node = arena.get(id);
        return std::visit([&](const auto & p) { return text(p, id); }, node);
    }

    // Fallback for node types without an overload of their own: epsilon, start, end and both
    // lookaheads emit nothing. The grammar is therefore looser than the parser there; the check
    // after a JSON number, for example, does not appear in it. A new node type lands here
    // silently.
    template <typename T> std::string text(const T &, common_peg_parser_id) { return ""; }

    std::string text(const common_peg_literal_parser & p, common_peg_parser_id) { return grammar_literal(p.literal); }

    std::string text(const common_peg_sequence_parser & p, common_peg_parser_id) {
        std::string out;
        for (auto c : p.children) {
            std::string e = (*this)(c);
            // Skipped so that nodes without grammar text leave no stray spaces.
            if (e.empty()) {
                continue;
            }
            const int k = effective_kind(c);
            // A choice needs parentheses because "|" binds more loosely than a sequence; "a"
            // followed by b | c would otherwise split in the wrong place.
            if (k == COMMON_PEG_NODE_SEQUENCE || k == COMMON_PEG_NODE_CHOICE) {
                e = "(" + e + ")";
            }
            if (!out.empty()) {
                out += " ";
            }
            out += e;
        }
        return out;
    }

    std::string text(const common_peg_choice_parser & p, common_peg_parser_id) {
        if (p.children.empty()) {
            // no alternative matches nothing, as the parser reads it; an empty text would match
            // the empty string (a required tool call with no tool would accept an empty call)
            return "[^\\x00-\\U0010FFFF]";
        }
        std::string out;
        for (auto c : p.children) {
            std::string e = (*this)(c);
            if (!e.empty() && effective_kind(c) == COMMON_PEG_NODE_CHOICE) {
                e = "(" + e + ")";
            }
            if (!out.empty()) {
                out += " | ";
            }
            out += e;
        }
        return out;
    }

    std::string text(const common_peg_repetition_parser & p, common_peg_parser_id) {
        std::string e = (*this)(p.child);
        if (e.empty()) {
            return "";   // a repeated empty match constrains nothing
        }
        const int k = effective_kind(p.child);
        // The quantifier applies only to the item just before it. Without parentheses, repeating
        // the sequence "a" "b" would repeat "b" alone.
        if (k == COMMON_PEG_NODE_SEQUENCE || k == COMMON_PEG_NODE_CHOICE) {
            e = "(" + e + ")";
        }
        return e + grammar_quantifier(p.min_count, p.max_count);
    }

    std::string text(const common_peg_any_parser &, common_peg_parser_id) { return "."; }
    std::string text(const common_peg_space_parser &, common_peg_parser_id) { return "space"; }

    std::string text(const common_peg_chars_parser & p, common_peg_parser_id) {
        return p.pattern + grammar_quantifier(p.min_count, p.max_count);
    }

    std::string text(const common_peg_string_parser & p, common_peg_parser_id) {
        const std::string q(1, p.quote);
        return "( [^" + q + "\\\\] | \"\\\\\" ( [" + q + "\\\\/ bfnrt] | \"u\" [0-9a-fA-F]{4} ) )*";
    }

    std::string text(const common_peg_until_parser & p, common_peg_parser_id id) {
        if (p.delimiters.empty()) {
            return ".*";
        }
        // The node id makes the name unique, so two until nodes with different delimiters do not
        // overwrite each other's rules.
        const std::string base = "until-" + std::to_string(id);
        add_delimiter_rules(builder, base, p.delimiters, true);
        return base;
    }

    std::string text(const common_peg_schema_parser & p, common_peg_parser_id) {
        // The schema's rules are added through the builder, and what is returned is the text by
        // which this place refers to them.
        if (!schema_emits_child(p)) {
            return builder.add_schema(p.name, *p.schema);
        }
        return (*this)(p.child);
    }

    // A rule is mentioned by name only; its body is written once by build_grammar. This is also
    // what keeps recursive parsers from being expanded for ever.
    std::string text(const common_peg_rule_parser & p, common_peg_parser_id) { return p.name; }
    std::string text(const common_peg_ref_parser & p, common_peg_parser_id) { return p.name; }
    std::string text(const common_peg_atomic_parser & p, common_peg_parser_id) { return (*this)(p.child); }
    std::string text(const common_peg_tag_parser & p, common_peg_parser_id) { return (*this)(p.child); }
    std::string text(const common_peg_nbnf_parser & p, common_peg_parser_id) { return p.grammar; }

    std::string text(const common_peg_ac_parser & p, common_peg_parser_id id) {
        const std::string base = "ac-" + std::to_string(id);
        add_delimiter_rules(builder, base, p.delimiters, false);
        return base;
    }
};

}   // namespace

// Collects the names of the rules reachable from a node, using a stack of its own instead of
// recursion. Names already in the set are taken as done, so a caller can pass the same set for
// several starts.
void common_peg_arena::reachable_rules(common_peg_parser_id start, std::set<std::string> & names) const {
    std::vector<common_peg_parser_id> stack = {start};
    while (!stack.empty()) {
        const common_peg_parser_id id = stack.back();
        stack.pop_back();
        std::visit(
            [&](const auto & p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, common_peg_sequence_parser> ||
                              std::is_same_v<T, common_peg_choice_parser>) {
                    // Pushed in reverse, so the first child is taken off the stack first.
                    for (auto it = p.children.rbegin(); it != p.children.rend(); ++it) {
                        stack.push_back(*it);
                    }
                } else if constexpr (std::is_same_v<T, common_peg_repetition_parser> ||
                                     std::is_same_v<T, common_peg_and_parser> ||
                                     std::is_same_v<T, common_peg_not_parser> ||
                                     std::is_same_v<T, common_peg_schema_parser> ||
                                     std::is_same_v<T, common_peg_atomic_parser> ||
                                     std::is_same_v<T, common_peg_tag_parser> ||
                                     std::is_same_v<T, common_peg_nbnf_parser> ||
                                     std::is_same_v<T, common_peg_ac_parser>) {
                    stack.push_back(p.child);
                } else if constexpr (std::is_same_v<T, common_peg_rule_parser>) {
                    // A rule's body is followed only the first time its name turns up. Cycles
                    // always pass through a rule, so this ends the walk.
                    if (names.insert(p.name).second) {
                        stack.push_back(p.child);
                    }
                } else if constexpr (std::is_same_v<T, common_peg_ref_parser>) {
                    stack.push_back(resolve_ref(p));
                }
            },
            nodes.at(id));
    }
}

// Writes the parser as grammar rules. Normally these are the rules reachable from the root plus a
// root rule with the text of the root parser. A lazy grammar instead starts from the trigger
// rules, leaves out whatever only the root reaches, and has a root that offers the triggers as
// alternatives.
void common_peg_arena::build_grammar(const common_grammar_builder & builder, bool lazy) const {
    std::set<std::string> chosen;
    std::set<std::string> triggers;
    if (lazy) {
        // All nodes are scanned, as a trigger rule need not be reachable from the root. The set
        // removes repeated names, such as those of placeholders, and puts the triggers in a fixed
        // order.
        for (const auto & node : nodes) {
            if (const auto * r = std::get_if<common_peg_rule_parser>(&node); r && r->trigger) {
                triggers.insert(r->name);
            }
        }
        // A rule registered again replaces its earlier node: walk the one the table holds.
        for (const auto & name : triggers) {
            auto it = rules.find(name);
            reachable_rules(it != rules.end() ? it->second : COMMON_PEG_INVALID_ID, chosen);
        }
    } else if (root != COMMON_PEG_INVALID_ID) {
        reachable_rules(root, chosen);
    }

    grammar_emitter emit{*this, builder};
    for (const auto & name : chosen) {
        // Goes through the table, so a rule that was registered more than once is written in its
        // latest form.
        const auto & rule = std::get<common_peg_rule_parser>(nodes.at(rules.at(name)));
        // Emits the child, since emitting the rule node itself would give just its own name.
        builder.add_rule(name, emit(rule.child));
    }
    if (lazy) {
        builder.add_rule("root", string_join_sep(std::vector<std::string>(triggers.begin(), triggers.end()), " | "));
    } else if (root != COMMON_PEG_INVALID_ID) {
        // If the root is a rule, this text is simply that rule's name.
        builder.add_rule("root", emit(root));
    }
}
