#pragma once
// A small, slow acceptor for grammar text (NBNF) used to check written grammars in tests: it
// parses the text strictly (one "name ::= body" per line, every referenced rule defined) and
// decides whether a whole UTF-8 string matches a rule, working on code points with memoised
// sets of end positions. Not a sampler: no partial matching, no token handling.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarn_test {

class nbnf_acceptor {
public:
    // Throws std::runtime_error naming the line and the problem when the text does not parse.
    explicit nbnf_acceptor(const std::string & grammar_text);
    ~nbnf_acceptor();

    bool has_rule(const std::string & name) const;
    // Whether the whole text matches the rule (throws std::runtime_error for an unknown rule or
    // text that is not valid UTF-8).
    bool accepts(const std::string & text, const std::string & rule = "root") const;

    struct node;

private:
    std::map<std::string, size_t> rule_index;
    std::vector<std::unique_ptr<node>> rule_bodies;
};

}   // namespace tarn_test
