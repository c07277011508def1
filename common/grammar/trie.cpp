/*
 * Stores patterns as paths in a flat vector of nodes that refer to each other by index, with node
 * 0 as the root. Both insert forms end in the symbol version, which hands out the ids, and
 * match_at walks the tree from one byte position. The automaton constructor takes the nodes out of
 * a trie and adds failure links and outputs, after which step moves from state to state without
 * rereading earlier symbols.
 */
#include "trie.h"

#include "unicode-utf8.h"

#include <deque>
#include <utility>

common_trie::common_trie() : nodes(1) {}

// Ids follow the order of first insertion: inserting "ab", "a", "ab" returns 0, 1, 0.
int32_t common_trie::insert(const std::vector<uint32_t> & symbols) {
    size_t cur = 0;
    for (uint32_t sym : symbols) {
        auto it = nodes[cur].children.find(sym);
        if (it != nodes[cur].children.end()) {
            cur = it->second;
            continue;
        }
        // Nodes are addressed by index because emplace_back may reallocate the vector, which would
        // leave a reference to nodes[cur] dangling.
        const size_t next = nodes.size();
        nodes.emplace_back();
        nodes[cur].children.emplace(sym, next);
        cur = next;
    }
    if (nodes[cur].value < 0) {
        nodes[cur].value = count++;
    }
    return nodes[cur].value;
}

int32_t common_trie::insert(std::string_view text) {
    std::vector<uint32_t> symbols;
    size_t pos = 0;
    while (pos < text.size()) {
        const utf8_decode_result r = utf8_decode_at(text, pos);
        if (r.status != utf8_decode_status::ok) {
            break;
        }
        symbols.push_back(r.codepoint);
        pos += r.length;
    }
    return insert(symbols);
}

common_trie_match common_trie::match_at(std::string_view text, size_t pos) const {
    if (pos >= text.size()) {
        return common_trie_match::none;
    }
    size_t cur = 0;
    while (pos < text.size()) {
        const utf8_decode_result r = utf8_decode_at(text, pos);
        if (r.status != utf8_decode_status::ok) {
            break;
        }
        auto it = nodes[cur].children.find(r.codepoint);
        // With the single pattern "abc", the text "abd" ends here as none, while "ab" runs out of
        // the loop and is reported as partial.
        if (it == nodes[cur].children.end()) {
            return common_trie_match::none;
        }
        cur = it->second;
        // the value is read only after a transition, so the empty pattern never completes here
        if (nodes[cur].value >= 0) {
            return common_trie_match::complete;
        }
        pos += r.length;
    }
    return cur != 0 ? common_trie_match::partial : common_trie_match::none;
}

common_trie common_trie_from_strings(const std::vector<std::string> & strings) {
    common_trie trie;
    for (const auto & s : strings) {
        trie.insert(std::string_view(s));
    }
    return trie;
}

common_trie common_trie_from_sequences(const std::vector<std::vector<int32_t>> & sequences) {
    common_trie trie;
    for (const auto & seq : sequences) {
        trie.insert(std::vector<uint32_t>(seq.begin(), seq.end()));
    }
    return trie;
}

common_trie_automaton::common_trie_automaton(common_trie && trie) : nodes(std::move(trie.nodes)), count(trie.count) {
    trie.nodes.clear();
    trie.count = 0;

    fail.assign(nodes.size(), 0);
    order.reserve(nodes.size());
    std::deque<size_t> queue;
    if (!nodes.empty()) {
        queue.push_back(0);
    }
    while (!queue.empty()) {
        const size_t n = queue.front();
        queue.pop_front();
        order.push_back(n);
        for (const auto & [c, m] : nodes[n].children) {
            if (n != 0) {
                // The child's link is found by following the parent's links to the nearest state
                // that also has an edge for c. With "ab" and "b", node "ab" gets a link to node
                // "b".
                size_t f = fail[n];
                while (f != 0 && nodes[f].children.count(c) == 0) {
                    f = fail[f];
                }
                auto it = nodes[f].children.find(c);
                if (it != nodes[f].children.end() && it->second != m) {
                    fail[m] = it->second;
                }
            }
            queue.push_back(m);
        }
    }

    // breadth-first order guarantees a node's failure link is done before the node
    output.assign(nodes.size(), -1);
    for (size_t n : order) {
        if (nodes[n].value >= 0) {
            output[n] = nodes[n].value;
        } else if (n != 0) {
            // With "abc" and "b", the state for "ab" completes no pattern of its own and takes the
            // id of "b" through its link.
            output[n] = output[fail[n]];
        }
    }

    for (const auto & node : nodes) {
        for (const auto & edge : node.children) {
            symbol_set.insert(edge.first);
        }
    }
}

// Follows failure links until a state has an edge for the symbol. With "abc" and "bd", reading d
// in state "ab" goes through "b" to "bd"; if even the root has no such edge, the result is 0.
size_t common_trie_automaton::step(size_t state, uint32_t symbol) const {
    size_t cur = state;
    while (cur != 0 && nodes[cur].children.count(symbol) == 0) {
        cur = fail[cur];
    }
    auto it = nodes[cur].children.find(symbol);
    return it != nodes[cur].children.end() ? it->second : 0;
}
