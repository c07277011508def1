// Prompt tokens: media chunks behind placeholder runs, chained block digests, cut-back, common
// prefix, positions and validation.
#include "chat/chat-params.h"
#include "sampling-model.h"
#include "base/server-common.h"
#include "server-stand-ins.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using tarn_test::stand_in_media_chunk;
using tarn_test::stand_in_text_chunk;

namespace {

constexpr auto IMAGE = MTMD_INPUT_CHUNK_TYPE_IMAGE;
constexpr auto AUDIO = MTMD_INPUT_CHUNK_TYPE_AUDIO;

mtmd_input_chunk_ptr media(mtmd_input_chunk_type type, const std::string & id, size_t n, tarn_pos n_pos = -1) {
    return mtmd_input_chunk_ptr(stand_in_media_chunk(type, id, n, n_pos < 0 ? (tarn_pos) n : n_pos));
}

void add_media(server_tokens & t, mtmd_input_chunk_type type, const std::string & id, size_t n, tarn_pos n_pos = -1) {
    auto c = media(type, id, n, n_pos);
    server_tokens_push_back_chunk_copy(t, c.get());
}

std::vector<tarn_token> ids_from(size_t first, size_t n, uint32_t salt = 0) {
    std::vector<tarn_token> out;
    for (size_t i = first; i < first + n; ++i) {
        out.push_back((tarn_token) (((uint64_t) i * 2654435761u + salt) % 50000));
    }
    return out;
}

std::string hex(const server_tokens_digest & d) {
    static const char * digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The content as an independent list of units, for comparing sequences without digests.
std::vector<std::string> chunk_ids(const server_tokens & t) {
    std::vector<std::string> out;
    for (const auto & [start, c] : t.media_chunks) {
        out.push_back(std::to_string(start) + ":" + mtmd_input_chunk_get_id(c.get()) + ":" +
                      std::to_string(mtmd_input_chunk_get_n_tokens(c.get())));
    }
    return out;
}

// Entry-by-entry common prefix; a chunk present in both at the same start with the same id and
// length counts as one unit.
size_t brute_prefix(const server_tokens & a, const server_tokens & b) {
    const size_t limit = std::min(a.tokens.size(), b.tokens.size());
    size_t i = 0;
    while (i < limit) {
        if (a.tokens[i] == -1 && b.tokens[i] == -1) {
            auto ia = a.media_chunks.find(i);
            auto ib = b.media_chunks.find(i);
            if (ia == a.media_chunks.end() || ib == b.media_chunks.end()) {
                break;
            }
            const std::string ida = mtmd_input_chunk_get_id(ia->second.get());
            const std::string idb = mtmd_input_chunk_get_id(ib->second.get());
            const size_t na = mtmd_input_chunk_get_n_tokens(ia->second.get());
            if (ida != idb || na != mtmd_input_chunk_get_n_tokens(ib->second.get())) {
                break;
            }
            i += na;
        } else if (a.tokens[i] != -1 && a.tokens[i] == b.tokens[i]) {
            ++i;
        } else {
            break;
        }
    }
    return std::min(i, limit);
}

// The sequence whose digests were computed from the byte layout with Python's hashlib:
// 50 ids, image "img-a" (40), 38 ids, audio "aud-b" (20), 38 ids, image "img-c" (100), 14 ids,
// audio "aud-d" (3), 27 ids; id of entry i = (i * 2654435761) mod 50000.
server_tokens layout_sequence() {
    server_tokens t({}, true);
    auto ids = [&t](size_t n) { server_tokens_insert(t, ids_from(t.tokens.size(), n)); };
    ids(50);
    add_media(t, IMAGE, "img-a", 40);
    ids(38);
    add_media(t, AUDIO, "aud-b", 20);
    ids(38);
    add_media(t, IMAGE, "img-c", 100);
    ids(14);
    add_media(t, AUDIO, "aud-d", 3);
    ids(27);
    return t;
}

}   // namespace

TEST(ServerTokens, DigestsMatchTheByteLayout) {
    const std::vector<std::string> expected = {
        "e37725fd7bf46b7aaf93c3217c1a8c4a8525709ab5c7bc2f68fa3b6c5d8ff836",
        "09bfd9c69e15c1273bac71c42103fa24d1290c77ceec533c0a90c09b768db2d8",
        "55ba603488f421a6c89c511d1f4fef58210487fbe649fbd387a5b6feb1ef4330",
        "59562411cfe9cf3bb0d22c79fd672c03aae5b56d2006abd8d948223336a0e4ad",
        "f4981e581c22be9629b7ecc983af7a5e6185a6147747453bac23effc06c27bd9",
    };
    server_tokens t = layout_sequence();
    ASSERT_EQ(t.tokens.size(), 330u);
    ASSERT_EQ(t.block_hashes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(hex(t.block_hashes[i]), expected[i]) << "block " << i;
    }

    // the same content built in one go from its ids, with the chunks appended as another sequence
    server_tokens rebuilt({}, true);
    server_tokens_push_back_tokens(rebuilt, t);
    EXPECT_EQ(rebuilt.block_hashes, t.block_hashes);

    // cutting back before a chunk and appending the same content again restores the chain
    server_tokens cut = server_tokens_clone(t);
    server_tokens_keep_first(cut, 128);
    ASSERT_EQ(cut.block_hashes.size(), 2u);
    add_media(cut, AUDIO, "aud-b", 20);
    server_tokens_insert(cut, ids_from(148, 38));
    add_media(cut, IMAGE, "img-c", 100);
    server_tokens_insert(cut, ids_from(286, 14));
    add_media(cut, AUDIO, "aud-d", 3);
    server_tokens_insert(cut, ids_from(303, 27));
    EXPECT_EQ(cut.block_hashes, t.block_hashes);

    // another id for a chunk changes the digest of its block and of every later one
    server_tokens other = server_tokens_clone(t);
    other.media_chunks[186] = media(IMAGE, "img-x", 100);
    other.block_hashes.resize(2);
    server_tokens_update_block_hashes(other);
    EXPECT_EQ(other.block_hashes[1], t.block_hashes[1]);
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_NE(other.block_hashes[i], t.block_hashes[i]);
    }
}

TEST(ServerTokens, CommonPrefixEqualsBruteForce) {
    std::mt19937 rng(1234);
    const uint32_t salt = rng() % 1000;
    struct pair_case {
        const char * name;
        server_tokens a, b;
    };
    std::vector<pair_case> cases;
    auto plain = [&](size_t n) { return server_tokens(ids_from(0, n, salt), false); };
    auto changed = [&](size_t n, size_t at) {
        auto ids = ids_from(0, n, salt);
        ids[at] = (ids[at] + 1 + (tarn_token) (rng() % 100)) % 50000;
        return server_tokens(ids, false);
    };
    cases.push_back({"equal", plain(300), plain(300)});
    cases.push_back({"inside block 0", plain(300), changed(300, 17)});
    cases.push_back({"at 130 after 128 equal", plain(300), changed(300, 130)});
    cases.push_back({"one a prefix of the other", plain(200), plain(333)});
    cases.push_back({"empty", plain(0), plain(70)});

    // with media: 100 ids, image (id, 90 entries straddling blocks 1 and 2), 60 ids
    auto with_image = [&](const std::string & id, long change_at) {
        server_tokens t({}, true);
        server_tokens_insert(t, ids_from(0, 100, salt));
        add_media(t, IMAGE, id, 90);
        server_tokens_insert(t, ids_from(190, 60, salt));
        if (change_at >= 0) {
            t.tokens[change_at] ^= 1;   // a later id, then recomputed digests
            t.block_hashes.clear();
            server_tokens_update_block_hashes(t);
        }
        return t;
    };
    cases.push_back({"inside shared image (before it)", with_image("pic", -1), with_image("pic", 99)});
    cases.push_back({"at the image (after shared ids)", with_image("pic", -1), with_image("other", -1)});
    cases.push_back({"after the shared image, in its last block", with_image("pic", -1), with_image("pic", 191)});
    cases.push_back({"after the shared image, later block", with_image("pic", -1), with_image("pic", 250)});
    cases.push_back({"shared image, equal", with_image("pic", -1), with_image("pic", -1)});
    {
        server_tokens b({}, true);
        server_tokens_insert(b, ids_from(0, 100, salt));
        server_tokens_insert(b, ids_from(100, 10, salt + 1));
        cases.push_back({"image against ids", with_image("pic", -1), std::move(b)});
    }
    {
        server_tokens b({}, true);
        server_tokens_insert(b, ids_from(0, 100, salt));
        add_media(b, AUDIO, "pic", 89);
        server_tokens_insert(b, ids_from(189, 61, salt));
        cases.push_back({"same id, other length", with_image("pic", -1), std::move(b)});
    }
    {
        server_tokens a = with_image("pic", -1);
        server_tokens b = with_image("pic", -1);
        server_tokens_keep_first(b, 190);
        cases.push_back({"prefix ending at the image's end", std::move(a), std::move(b)});
    }

    for (auto & c : cases) {
        const size_t expected = brute_prefix(c.a, c.b);
        EXPECT_EQ(server_tokens_common_prefix(c.a, c.b), expected) << c.name;
        EXPECT_EQ(server_tokens_common_prefix(c.b, c.a), brute_prefix(c.b, c.a)) << c.name << " (swapped)";
    }
    // spot values
    EXPECT_EQ(server_tokens_common_prefix(cases[2].a, cases[2].b), 130u);
    EXPECT_EQ(server_tokens_hashed_prefix(cases[2].a, cases[2].b), 128u);
    EXPECT_EQ(server_tokens_common_prefix(cases[6].a, cases[6].b), 100u);
    EXPECT_EQ(server_tokens_common_prefix(cases[7].a, cases[7].b), 191u);
}

TEST(ServerTokens, EdgeCases) {
    // 63 appends leave no digest, the 64th adds digest 0
    {
        server_tokens t;
        for (tarn_token id : ids_from(0, 63)) {
            server_tokens_push_back(t, id);
        }
        EXPECT_TRUE(t.block_hashes.empty());
        server_tokens_push_back(t, 5);
        EXPECT_EQ(t.block_hashes.size(), 1u);
    }
    // set_token at 70 drops digest 1 and later; the next append restores them
    {
        server_tokens t(ids_from(0, 200), false);
        const auto before = t.block_hashes;
        ASSERT_EQ(before.size(), 3u);
        server_tokens_set_token(t, 70, t.tokens[70] + 1);
        EXPECT_EQ(t.block_hashes.size(), 1u);
        EXPECT_EQ(t.block_hashes[0], before[0]);
        server_tokens_push_back(t, 9);
        ASSERT_EQ(t.block_hashes.size(), 3u);
        EXPECT_NE(t.block_hashes[1], before[1]);
        server_tokens fresh(t.tokens, false);
        EXPECT_EQ(t.block_hashes, fresh.block_hashes);
    }
    // a cut inside a placeholder run throws and changes nothing; between two images keeps the first
    {
        server_tokens t({}, true);
        server_tokens_insert(t, ids_from(0, 10));
        add_media(t, IMAGE, "one", 60);
        add_media(t, IMAGE, "two", 60);
        server_tokens_insert(t, ids_from(0, 5));
        const auto tokens = t.tokens;
        const auto digests = t.block_hashes;
        const auto chunks = chunk_ids(t);
        try {
            server_tokens_keep_first(t, 40);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "Chunk not found");
        }
        EXPECT_EQ(t.tokens, tokens);
        EXPECT_EQ(t.block_hashes, digests);
        EXPECT_EQ(chunk_ids(t), chunks);

        server_tokens_keep_first(t, t.tokens.size());   // the whole size changes nothing
        EXPECT_EQ(t.tokens, tokens);

        const int frees = tarn_test::stand_in_chunks().frees;
        server_tokens_keep_first(t, 70);
        EXPECT_EQ(t.tokens.size(), 70u);
        EXPECT_EQ(chunk_ids(t), std::vector<std::string>{"10:one:60"});
        EXPECT_EQ(t.block_hashes.size(), 1u);
        EXPECT_EQ(tarn_test::stand_in_chunks().frees, frees + 1);
    }
    // positions: an image of 256 entries and 64 positions plus 10 text tokens
    {
        server_tokens t({}, true);
        add_media(t, IMAGE, "big", 256, 64);
        server_tokens_insert(t, ids_from(0, 10));
        EXPECT_EQ(server_tokens_count_pos(t, -1), 74);
        EXPECT_EQ(server_tokens_count_pos(t, 0), 0);
        EXPECT_EQ(server_tokens_count_pos(t, 1), 64);   // the chunk cut by n counts whole
        EXPECT_EQ(server_tokens_count_pos(t, 258), 66);
        EXPECT_EQ(server_tokens_size_up_to(t, 0), 256u);   // always the first element
        EXPECT_EQ(server_tokens_size_up_to(t, 64), 256u);
        EXPECT_EQ(server_tokens_size_up_to(t, 66), 258u);
        EXPECT_EQ(server_tokens_size_up_to(t, 1000), 266u);
        EXPECT_EQ(server_tokens_size_up_to(server_tokens({}, true), 5), 0u);

        server_tokens p(ids_from(0, 10), false);
        EXPECT_EQ(server_tokens_count_pos(p, -1), 10);
        EXPECT_EQ(server_tokens_count_pos(p, 4), 4);
        EXPECT_EQ(server_tokens_size_up_to(p, 4), 4u);
        EXPECT_EQ(server_tokens_size_up_to(p, -1), 10u);
        EXPECT_EQ(server_tokens_size_up_to(p, 99), 10u);
    }
    // validation
    {
        const int32_t n_vocab = 100;
        server_tokens ok({}, true);
        server_tokens_insert(ok, {1, 99});
        add_media(ok, AUDIO, "a", 3);
        EXPECT_TRUE(server_tokens_validate(ok, n_vocab));

        server_tokens at_n_vocab({1, n_vocab}, false);
        EXPECT_FALSE(server_tokens_validate(at_n_vocab, n_vocab));
        server_tokens negative({1, -7}, false);
        EXPECT_FALSE(server_tokens_validate(negative, n_vocab));

        // a placeholder that starts no chunk: a lone [-1], and a run longer than its chunk
        server_tokens lone({-1}, false);
        EXPECT_FALSE(server_tokens_validate(lone, n_vocab));
        server_tokens longer({}, true);
        add_media(longer, IMAGE, "i", 2);
        server_tokens_insert(longer, {-1});
        EXPECT_FALSE(server_tokens_validate(longer, n_vocab));

        // a chunk with no positions, and a chunk over an entry that is not a placeholder
        server_tokens no_pos({}, true);
        add_media(no_pos, IMAGE, "i", 2, 0);
        EXPECT_FALSE(server_tokens_validate(no_pos, n_vocab));
        server_tokens covered({}, true);
        add_media(covered, IMAGE, "i", 3);
        covered.tokens[2] = 5;
        EXPECT_FALSE(server_tokens_validate(covered, n_vocab));
        // a chunk where no placeholder run starts
        server_tokens stray({1, 2}, true);
        stray.media_chunks[1] = media(IMAGE, "i", 1);
        EXPECT_FALSE(server_tokens_validate(stray, n_vocab));
    }
}

TEST(ServerTokens, AppendingAndCopying) {
    // -1 as a token is refused and leaves the sequence unchanged, also inside a text chunk
    server_tokens t(ids_from(0, 70), false);
    const auto digests = t.block_hashes;
    EXPECT_THROW(server_tokens_push_back(t, -1), std::runtime_error);
    auto bad_text = mtmd_input_chunk_ptr(stand_in_text_chunk({4, -1, 5}));
    EXPECT_THROW(server_tokens_push_back_chunk_copy(t, bad_text.get()), std::runtime_error);
    EXPECT_EQ(t.tokens.size(), 70u);
    EXPECT_EQ(t.block_hashes, digests);

    auto text = mtmd_input_chunk_ptr(stand_in_text_chunk({4, 5}));
    server_tokens_push_back_chunk_copy(t, text.get());
    EXPECT_EQ(t.tokens.back(), 5);
    EXPECT_TRUE(t.media_chunks.empty());

    // the clone form stores a serialised copy, the copy form a deep copy
    server_tokens m({}, true);
    auto img = media(IMAGE, "img", 4);
    auto & calls = tarn_test::stand_in_chunks();
    const int copies = calls.copies, clones = calls.clones;
    server_tokens_push_back_chunk(m, img.get());
    EXPECT_EQ(calls.clones, clones + 1);
    server_tokens_push_back_chunk_copy(m, img.get());
    EXPECT_EQ(calls.copies, copies + 1);
    EXPECT_EQ(m.tokens, std::vector<tarn_token>(8, -1));
    EXPECT_NE(server_tokens_find_chunk(m, 0).get(), img.get());
    EXPECT_THROW(server_tokens_find_chunk(m, 1), std::runtime_error);

    const auto next = server_tokens_next_media_after(m, 0);
    EXPECT_EQ(next.second, 4u);
    EXPECT_EQ(next.first, server_tokens_find_chunk(m, 4).get());
    EXPECT_EQ(server_tokens_next_media_after(m, 4).first, nullptr);

    // appending a sequence shifts its chunks; a clone has its own chunks and the same digests
    server_tokens big({}, true);
    server_tokens_insert(big, ids_from(0, 62));
    server_tokens_push_back_tokens(big, m);
    EXPECT_EQ(chunk_ids(big), (std::vector<std::string>{"62:img:4", "66:img:4"}));
    EXPECT_EQ(big.block_hashes.size(), 1u);
    server_tokens copy = server_tokens_clone(big);
    EXPECT_EQ(copy.block_hashes, big.block_hashes);
    EXPECT_EQ(chunk_ids(copy), chunk_ids(big));
    EXPECT_NE(copy.media_chunks.at(62).get(), big.media_chunks.at(62).get());

    // text views
    EXPECT_EQ(server_tokens_text_tokens(big).size(), 62u);
    server_tokens small({3, 4}, false);
    server_tokens_push_back_tokens(small, server_tokens({8}, false));
    EXPECT_EQ(server_tokens_get_text_tokens(small), (std::vector<tarn_token>{3, 4, 8}));
    // detokenizing skips the media run
    tarn_test::sampling_model_spec spec;
    spec.add("<unk>", tarn_test::SAMPLING_TOKEN_UNKNOWN);
    spec.add("<s>", tarn_test::SAMPLING_TOKEN_CONTROL);
    const tarn_token hello = spec.add("hello");
    const tarn_token world = spec.add("world");
    tarn_test::sampling_model model(spec);
    ASSERT_NE(model.get(), nullptr);
    tarn_test::toy_context_holder ctx = model.context();
    ASSERT_TRUE(ctx);
    server_tokens mixed({}, true);
    server_tokens_insert(mixed, {hello});
    server_tokens_push_back_chunk_copy(mixed, img.get());
    server_tokens_insert(mixed, {world});
    EXPECT_EQ(server_tokens_detokenize(mixed, ctx.get(), true), "helloworld");

    // the marker scan skips each media run whole: the placeholder ids inside the runs match no
    // marker, so the span found in the text runs on over both runs to the end
    const std::vector<common_chat_role_marker> markers = {{3, "", {TARN_TOKEN_NULL}},
                                                          {2, "", {big.tokens[60], big.tokens[61]}}};
    const auto spans = server_tokens_find_marker_spans(big, markers);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].kind, 2);
    EXPECT_EQ(spans[0].start, 60u);
    EXPECT_EQ(spans[0].length, 10u);

    // moving leaves the source empty
    server_tokens moved(std::move(big));
    EXPECT_EQ(moved.tokens.size(), 70u);
    EXPECT_TRUE(big.tokens.empty());
    EXPECT_TRUE(big.media_chunks.empty());
    EXPECT_TRUE(big.block_hashes.empty());
}

TEST(ServerTokensDeathTest, FatalChecks) {
    auto img = media(IMAGE, "img", 4);
    auto media_into_plain = [&] {
        server_tokens t;
        server_tokens_push_back_chunk_copy(t, img.get());
    };
    auto text_view_of_media = [] {
        server_tokens t({}, true);
        server_tokens_get_text_tokens(t);
    };
    auto keep_too_many = [] {
        server_tokens t({1}, false);
        server_tokens_keep_first(t, 2);
    };
    auto count_past_end = [] {
        server_tokens t({}, true);
        server_tokens_count_pos(t, 1);
    };
    auto clone_fails = [&] {
        server_tokens t({}, true);
        tarn_test::stand_in_chunks().fail_clone = true;
        server_tokens_push_back_chunk(t, img.get());
    };
    auto odd_type = [] {
        // 3 is inside the enumeration's value range (so the sanitizer accepts the value) yet names no kind
        server_tokens t({}, true);
        auto odd = media((mtmd_input_chunk_type) 3, "x", 1);
        server_tokens_push_back_chunk_copy(t, odd.get());
    };
    auto empty_chunk = [] {
        server_tokens a({}, true);
        server_tokens b({}, true);
        add_media(a, IMAGE, "z", 0);
        add_media(b, IMAGE, "z", 0);
        a.tokens.push_back(-1);
        b.tokens.push_back(-1);
        server_tokens_common_prefix(a, b);
    };
    EXPECT_DEATH(media_into_plain(), "NABLA_ASSERT\\(has_mtmd\\) failed");
    EXPECT_DEATH(text_view_of_media(), "NABLA_ASSERT\\(!has_mtmd\\) failed");
    EXPECT_DEATH(keep_too_many(), "NABLA_ASSERT\\(n <= tokens.size\\(\\)\\) failed");
    EXPECT_DEATH(count_past_end(), "NABLA_ASSERT\\(n_tokens <= \\(int64_t\\)tokens.size\\(\\)\\) failed");
    EXPECT_DEATH(clone_fails(), "failed to create placeholder chunk");
    EXPECT_DEATH(odd_type(), "Invalid chunk type");
    EXPECT_DEATH(empty_chunk(), "Invalid media chunk");
}
