// PEG parsers for model output and other text: an arena of nodes written with a builder, a
// recursive-descent engine that also reads text that is still growing, and ready-made JSON and
// Python value rules.
#pragma once

#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct common_chat_schema;
struct common_chat_schema_document;
struct common_grammar_builder;

using common_peg_parser_id = uint64_t;
using common_peg_ast_id = uint64_t;

// "none": an unset root, a missing AST node.
constexpr uint64_t COMMON_PEG_INVALID_ID = ~(uint64_t) 0;

// ---- nodes ----

struct common_peg_epsilon_parser {};
struct common_peg_start_parser {};
struct common_peg_end_parser {};

struct common_peg_literal_parser {
    std::string literal;
};

struct common_peg_sequence_parser {
    std::vector<common_peg_parser_id> children;
};

struct common_peg_choice_parser {
    std::vector<common_peg_parser_id> children;   // priority order
};

struct common_peg_repetition_parser {
    common_peg_parser_id child = COMMON_PEG_INVALID_ID;
    int32_t min_count = 0;
    int32_t max_count = -1;   // -1: unbounded
};

struct common_peg_and_parser {
    common_peg_parser_id child = COMMON_PEG_INVALID_ID;
};

struct common_peg_not_parser {
    common_peg_parser_id child = COMMON_PEG_INVALID_ID;
};

struct common_peg_any_parser {};
struct common_peg_space_parser {};

struct common_peg_char_range {
    uint32_t first = 0;
    uint32_t last = 0;
};

struct common_peg_chars_parser {
    std::string pattern;   // as given; kept for grammar emission and dumps
    std::vector<common_peg_char_range> ranges;
    bool negated = false;
    int32_t min_count = 0;
    int32_t max_count = -1;   // -1: unbounded
};

struct common_peg_string_parser {
    char quote = '"';
};

struct common_peg_until_parser {
    std::vector<std::string> delimiters;
};

struct common_peg_schema_parser {
    common_peg_parser_id child = COMMON_PEG_INVALID_ID;
    std::string name;
    std::shared_ptr<const common_chat_schema_document> document;   // keeps `schema` alive
    const common_chat_schema * schema = nullptr;
    bool raw = false;
};

struct common_peg_rule_parser {
    std::string name;
    common_peg_parser_id child = COMMON_PEG_INVALID_ID;
    bool trigger = false;
};

struct common_peg_ref_parser {
    std::string name;
};

struct common_peg_atomic_parser {
    common_peg_parser_id child = COMMON_PEG_INVALID_ID;
};

struct common_peg_tag_parser {
    common_peg_parser_id child = COMMON_PEG_INVALID_ID;
    std::string tag;
};

struct common_peg_nbnf_parser {
    common_peg_parser_id child = COMMON_PEG_INVALID_ID;
    std::string grammar;
};

struct common_peg_ac_parser {
    common_peg_parser_id child = COMMON_PEG_INVALID_ID;
    std::vector<std::string> delimiters;
};

// The variant index is the node kind (0 Epsilon ... 20 Ac).
using common_peg_node =
    std::variant<common_peg_epsilon_parser, common_peg_start_parser, common_peg_end_parser, common_peg_literal_parser,
                 common_peg_sequence_parser, common_peg_choice_parser, common_peg_repetition_parser,
                 common_peg_and_parser, common_peg_not_parser, common_peg_any_parser, common_peg_space_parser,
                 common_peg_chars_parser, common_peg_string_parser, common_peg_until_parser, common_peg_schema_parser,
                 common_peg_rule_parser, common_peg_ref_parser, common_peg_atomic_parser, common_peg_tag_parser,
                 common_peg_nbnf_parser, common_peg_ac_parser>;

enum common_peg_node_kind : int32_t {
    COMMON_PEG_NODE_EPSILON = 0,
    COMMON_PEG_NODE_START = 1,
    COMMON_PEG_NODE_END = 2,
    COMMON_PEG_NODE_LITERAL = 3,
    COMMON_PEG_NODE_SEQUENCE = 4,
    COMMON_PEG_NODE_CHOICE = 5,
    COMMON_PEG_NODE_REPETITION = 6,
    COMMON_PEG_NODE_AND = 7,
    COMMON_PEG_NODE_NOT = 8,
    COMMON_PEG_NODE_ANY = 9,
    COMMON_PEG_NODE_SPACE = 10,
    COMMON_PEG_NODE_CHARS = 11,
    COMMON_PEG_NODE_STRING = 12,
    COMMON_PEG_NODE_UNTIL = 13,
    COMMON_PEG_NODE_SCHEMA = 14,
    COMMON_PEG_NODE_RULE = 15,
    COMMON_PEG_NODE_REF = 16,
    COMMON_PEG_NODE_ATOMIC = 17,
    COMMON_PEG_NODE_TAG = 18,
    COMMON_PEG_NODE_NBNF = 19,
    COMMON_PEG_NODE_AC = 20,
};

// ---- parse results and the AST ----

enum common_peg_parse_result_type : int32_t {
    COMMON_PEG_PARSE_RESULT_FAIL = 0,
    COMMON_PEG_PARSE_RESULT_SUCCESS = 1,
    COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT = 2,
};

// "fail", "success", "need_more_input"; "unknown" for other values.
const char * common_peg_parse_result_type_name(common_peg_parse_result_type type);

enum common_peg_parse_flags : int32_t {
    COMMON_PEG_PARSE_FLAG_LENIENT = 1,          // the end of the input answers need-more-input instead of failing
    COMMON_PEG_PARSE_FLAG_DEBUG = 2,            // trace every decision to standard error
    COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE = 4,   // the input will not grow
};

struct common_peg_invalid_span {
    uint64_t position = 0;
    uint64_t length = 0;
};

struct common_peg_parse_result {
    common_peg_parse_result_type type = COMMON_PEG_PARSE_RESULT_FAIL;
    size_t start = 0;
    size_t end = 0;
    std::vector<common_peg_ast_id> nodes;   // outermost AST nodes made inside the span
    std::vector<common_peg_invalid_span> invalid_spans;

    common_peg_parse_result() = default;
    common_peg_parse_result(common_peg_parse_result_type type, size_t start, size_t end) :
        type(type), start(start), end(end) {}

    bool fail() const { return type == COMMON_PEG_PARSE_RESULT_FAIL; }
    bool success() const { return type == COMMON_PEG_PARSE_RESULT_SUCCESS; }
    bool need_more_input() const { return type == COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT; }
};

struct common_peg_ast_node {
    common_peg_ast_id id = 0;
    std::string rule;   // empty for a Tag node
    std::string tag;    // empty for a Rule node
    size_t start = 0;
    size_t end = 0;
    std::string_view text;   // points into the parse context's input
    std::vector<common_peg_ast_id> children;
    bool is_partial = false;
    std::vector<common_peg_invalid_span> invalid_spans;

    // `text` with every invalid span replaced by U+FFFD.
    std::string text_utf8() const;
};

class common_peg_ast_arena {
public:
    common_peg_ast_id add(common_peg_ast_node node);

    const common_peg_ast_node & at(common_peg_ast_id id) const { return nodes.at(id); }
    size_t size() const { return nodes.size(); }

    // Pre-order walk of the result's nodes and their descendants.
    void visit(const common_peg_parse_result & result,
               const std::function<void(const common_peg_ast_node &)> & fn) const;

    // First descendant (pre-order, at most max_depth levels below `node`) with the tag, or none.
    common_peg_ast_id find_by_tag(const common_peg_ast_node & node, const std::string & tag, int max_depth) const;

    std::string dump() const;

    // Points every node's text at `input` again (after the input it was taken from moved).
    void rebase(std::string_view input);

private:
    std::deque<common_peg_ast_node> nodes;   // grows without moving the nodes made so far
};

struct common_peg_memo_table;

// One parse call's state. AST texts point into `input`, so the context must stay where it is
// while the results are read.
struct common_peg_parse_context {
    std::string input;
    std::vector<int32_t> tokens;   // empty or one per byte of input; not read by the engine
    int32_t flags = 0;
    common_peg_ast_arena ast;
    int32_t depth = 0;                        // trace nesting
    std::vector<int32_t> rule_depth;          // active nesting per Rule body, indexed by the body's node id
    int32_t rule_nesting = 0;                 // active Rule bodies of any kind
    int32_t rule_peak = 0;                    // deepest rule_nesting inside the node being parsed
    size_t reach = 0;                         // furthest byte the node being parsed examined (input size: the end)
    common_peg_memo_table * memo = nullptr;   // results kept across appends, or none

    common_peg_parse_context(std::string input, std::vector<int32_t> tokens = {}, int32_t flags = 0);

    bool is_lenient() const { return (flags & COMMON_PEG_PARSE_FLAG_LENIENT) != 0; }
    bool is_debug() const { return (flags & COMMON_PEG_PARSE_FLAG_DEBUG) != 0; }
    bool is_input_complete() const { return (flags & COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE) != 0; }
};

// Input nested too deeply for one rule body.
struct common_peg_recursion_error : std::invalid_argument {
    explicit common_peg_recursion_error(const std::string & msg) : std::invalid_argument(msg) {}
};

// ---- arena ----

struct common_peg_arena {
    std::vector<common_peg_node> nodes;                            // a node's id is its index
    std::unordered_map<std::string, common_peg_parser_id> rules;   // rule name -> Rule node
    common_peg_parser_id root = COMMON_PEG_INVALID_ID;

    const common_peg_node & get(common_peg_parser_id id) const { return nodes.at(id); }
    size_t size() const { return nodes.size(); }

    // Throws std::runtime_error("No root parser set") without a root.
    common_peg_parse_result parse(common_peg_parse_context & ctx, size_t start = 0) const;
    common_peg_parse_result parse_at(common_peg_parser_id id, common_peg_parse_context & ctx, size_t pos) const;

    // The Rule node registered under the Ref's name; "Rule not found: <name>" otherwise.
    common_peg_parser_id resolve_ref(const common_peg_ref_parser & ref) const;
    common_peg_parser_id resolve_ref(const std::string & name) const;

    // One-line debug text of the tree below a node; an id met again is written "[cycle]".
    std::string dump(common_peg_parser_id id) const;

    // Writes the arena as grammar rules through the builder: every rule reachable from the root
    // and a "root" rule for it, or, when lazy, the rules reachable from the trigger rules and a
    // "root" that chooses among the trigger rules.
    void build_grammar(const common_grammar_builder & builder, bool lazy = false) const;

    // Adds the names of the rules reachable from a node to `names`; a rule already in `names`
    // is not walked again.
    void reachable_rules(common_peg_parser_id start, std::set<std::string> & names) const;
};

// Parses of an input that only grows at its end, each reusing the results of the last one that
// the appended text cannot change: a node's result whose parse examined no byte at or past the
// old end, and the part of a scan or repetition that stopped before it. Every parse returns what
// a fresh parse of the whole input with the same flags returns; the AST keeps nodes of earlier
// parses that no result reaches any more.
class common_peg_incremental_parse {
public:
    explicit common_peg_incremental_parse(int32_t flags = COMMON_PEG_PARSE_FLAG_LENIENT);
    ~common_peg_incremental_parse();

    common_peg_incremental_parse(const common_peg_incremental_parse &) = delete;
    common_peg_incremental_parse & operator=(const common_peg_incremental_parse &) = delete;

    void append(std::string_view text);
    // The arena must be the same one at every call (checked: another one starts over).
    common_peg_parse_result parse(const common_peg_arena & arena);

    const common_peg_parse_context & context() const { return ctx; }

private:
    common_peg_parse_context ctx;
    std::unique_ptr<common_peg_memo_table> memo;
    const void * arena_nodes = nullptr;   // identity of the arena the memo belongs to
};

// ---- builder ----

class common_peg_parser_builder;

// Handle to a node in a builder's arena; a plain copyable value.
struct common_peg_parser {
    common_peg_parser_id id = COMMON_PEG_INVALID_ID;
    common_peg_parser_builder * builder = nullptr;

    common_peg_parser() = default;
    common_peg_parser(common_peg_parser_id id, common_peg_parser_builder * builder) : id(id), builder(builder) {}

    common_peg_parser & operator+=(const common_peg_parser & other);
    common_peg_parser & operator+=(const std::string & text);
    common_peg_parser & operator+=(const char * text);
    common_peg_parser & operator|=(const common_peg_parser & other);
};

// a + b: plain sequence (flattened)
common_peg_parser common_peg_seq(const common_peg_parser & a, const common_peg_parser & b);
// a << b: sequence with a Space node between
common_peg_parser common_peg_seq_spaced(const common_peg_parser & a, const common_peg_parser & b);
// a | b: ordered choice (flattened)
common_peg_parser common_peg_choice(const common_peg_parser & a, const common_peg_parser & b);

common_peg_parser operator+(const common_peg_parser & a, const common_peg_parser & b);
common_peg_parser operator+(const common_peg_parser & a, const std::string & b);
common_peg_parser operator+(const common_peg_parser & a, const char * b);
common_peg_parser operator+(const std::string & a, const common_peg_parser & b);
common_peg_parser operator+(const char * a, const common_peg_parser & b);

common_peg_parser operator<<(const common_peg_parser & a, const common_peg_parser & b);
common_peg_parser operator<<(const common_peg_parser & a, const std::string & b);
common_peg_parser operator<<(const common_peg_parser & a, const char * b);
common_peg_parser operator<<(const std::string & a, const common_peg_parser & b);
common_peg_parser operator<<(const char * a, const common_peg_parser & b);

common_peg_parser operator|(const common_peg_parser & a, const common_peg_parser & b);

// Runs of bytes other than ASCII letters, digits and "-" become one "-".
std::string sanitize_rule_name(const std::string & name);

class common_peg_parser_builder {
public:
    common_peg_parser_builder();
    virtual ~common_peg_parser_builder() = default;

    // Builders hand out handles that point at them; they are not copied.
    common_peg_parser_builder(const common_peg_parser_builder &) = delete;
    common_peg_parser_builder & operator=(const common_peg_parser_builder &) = delete;

    common_peg_parser_id add(common_peg_node node);
    common_peg_parser wrap(common_peg_parser_id id) { return common_peg_parser(id, this); }

    common_peg_parser eps();
    common_peg_parser start();
    common_peg_parser any();
    common_peg_parser space();
    common_peg_parser end();
    common_peg_parser literal(const std::string & s);

    common_peg_parser seq();
    common_peg_parser seq(std::initializer_list<common_peg_parser> parsers);
    common_peg_parser seq(const std::vector<common_peg_parser> & parsers);
    common_peg_parser seq(const std::vector<common_peg_parser_id> & ids);
    common_peg_parser sequence(std::initializer_list<common_peg_parser> parsers) { return seq(parsers); }
    common_peg_parser sequence(const std::vector<common_peg_parser> & parsers) { return seq(parsers); }

    common_peg_parser choice();
    common_peg_parser choice(std::initializer_list<common_peg_parser> parsers);
    common_peg_parser choice(const std::vector<common_peg_parser> & parsers);
    common_peg_parser choice(const std::vector<common_peg_parser_id> & ids);

    common_peg_parser repeat(const common_peg_parser & p, int min_count, int max_count);
    common_peg_parser optional(const common_peg_parser & p);
    common_peg_parser zero_or_more(const common_peg_parser & p);
    common_peg_parser one_or_more(const common_peg_parser & p);
    common_peg_parser lookahead(const common_peg_parser & p);
    common_peg_parser negate(const common_peg_parser & p);
    common_peg_parser atomic(const common_peg_parser & p);
    common_peg_parser tag(const std::string & name, const common_peg_parser & p);

    // Character class such as "[^a-z0-9_-]", repeated min..max times (-1 unbounded).
    common_peg_parser chars(const std::string & pattern, int min_count, int max_count);
    // The body of a quoted string, without the quotes.
    common_peg_parser string_content(char quote);

    common_peg_parser until();
    common_peg_parser until(const std::string & delimiter);
    common_peg_parser until(std::initializer_list<std::string> delimiters);
    common_peg_parser until(const std::vector<std::string> & delimiters);
    common_peg_parser until_any(const common_peg_parser & p, std::initializer_list<std::string> delimiters);
    common_peg_parser until_any(const common_peg_parser & p, const std::vector<std::string> & delimiters);

    // Registers a Rule under the sanitized name (a later one replaces it) and returns a Ref to it.
    common_peg_parser rule(const std::string & name, const common_peg_parser & p, bool trigger = false);
    // Lazy rule: `body` is called only when the name is not registered yet, and may refer to it.
    common_peg_parser rule(const std::string & name, const std::function<common_peg_parser()> & body,
                           bool trigger = false);
    common_peg_parser trigger_rule(const std::string & name, const common_peg_parser & p);
    common_peg_parser ref(const std::string & name);

    common_peg_parser schema(const common_peg_parser & p, const std::string & name,
                             std::shared_ptr<const common_chat_schema_document> document,
                             const common_chat_schema * schema, bool raw = false);
    common_peg_parser schema_from_json(const common_peg_parser & p, const std::string & name,
                                       const common_json & schema, bool raw = false);
    common_peg_parser nbnf(const common_peg_parser & p, const std::string & grammar);

    common_peg_parser json_member(const std::string & key, const common_peg_parser & value);
    // One special-token-like marker in angle or square brackets.
    common_peg_parser marker();

    // Ready-made value rules, registered once per arena.
    common_peg_parser json_value();
    common_peg_parser json_object();
    common_peg_parser json_array();
    common_peg_parser json_string();
    common_peg_parser json_number();
    common_peg_parser json_bool();
    common_peg_parser json_null();
    common_peg_parser python_value();
    common_peg_parser python_string();
    common_peg_parser python_number();
    common_peg_parser python_bool();
    common_peg_parser python_none();
    common_peg_parser double_quoted_string();
    common_peg_parser single_quoted_string();

    void set_root(const common_peg_parser & p);

    // Resolves references and moves the arena out; the builder is not used afterwards.
    common_peg_arena build();

private:
    common_peg_arena arena;

    common_peg_parser flatten_into_sequence(const std::vector<common_peg_parser_id> & ids);
    common_peg_parser flatten_into_choice(const std::vector<common_peg_parser_id> & ids);
};

// Creates a builder, sets the root to what `fn` returns and builds.
common_peg_arena common_peg_build(const std::function<common_peg_parser(common_peg_parser_builder &)> & fn);
