// Prefix tree over 32-bit symbols (code points or token ids) and the multi-pattern
// automaton with failure links built from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

enum class common_trie_match : int32_t {
    none = 0,       // no pattern starts here
    partial = 1,    // the text runs out inside a path that no pattern has completed yet
    complete = 2,   // a pattern starts here (the shortest one is reported)
};

struct common_trie_node {
    std::map<uint32_t, size_t> children;   // ascending symbol order
    int32_t value = -1;                    // id of the pattern ending here, or -1
};

struct common_trie {
    std::vector<common_trie_node> nodes;   // nodes[0] is the root
    int32_t count = 0;                     // distinct patterns so far, also the next id

    common_trie();

    // Returns the pattern's id; inserting a pattern again returns its old id.
    int32_t insert(const std::vector<uint32_t> & symbols);
    // Inserts the code points of UTF-8 text, up to the first byte that does not decode.
    int32_t insert(std::string_view text);

    // Anchored match of the patterns against `text` from byte `pos`.
    common_trie_match match_at(std::string_view text, size_t pos) const;
};

common_trie common_trie_from_strings(const std::vector<std::string> & strings);
common_trie common_trie_from_sequences(const std::vector<std::vector<int32_t>> & sequences);

struct common_trie_automaton {
    std::vector<common_trie_node> nodes;
    int32_t count = 0;
    std::vector<size_t> fail;        // failure link per node; 0 for the root and its children
    std::vector<size_t> order;       // breadth-first order from the root
    std::vector<int32_t> output;     // longest pattern that is a suffix of the node's path, or -1
    std::set<uint32_t> symbol_set;   // every symbol that labels an edge

    // Takes over the trie's nodes; the trie is left without any node.
    explicit common_trie_automaton(common_trie && trie);

    // Next state after `symbol`; state 0 is the start state.
    size_t step(size_t state, uint32_t symbol) const;

    size_t size() const { return nodes.size(); }
};
