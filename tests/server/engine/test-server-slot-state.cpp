// The tokens-state blob of saved slots (layout, legacy lists, every reading error, round trips
// with media, damaged blobs that must fail cleanly) and the slot save/restore/erase route's checks.
#include "engine/server-context.h"
#include "server-handler-drive.h"
#include "server-stand-ins.h"
#include "server-task-echo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using tarn_test::stand_in_media_chunk;

namespace {

// Joins each group of four bytes, lowest byte first, into one signed word, the form the reader
// takes. Four bytes of 0xFF become -1.
std::vector<int32_t> to_words(const std::vector<uint8_t> & bytes) {
    // A fatal assertion cannot be used in a function that returns a value, so this only records
    // the failure and goes on.
    EXPECT_EQ(bytes.size() % 4, 0u);
    std::vector<int32_t> w(bytes.size() / 4);
    for (size_t i = 0; i < w.size(); ++i) {
        // Collected unsigned so that shifting the top byte by 24 cannot overflow a signed integer.
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            v |= (uint32_t) bytes[4 * i + k] << (8 * k);
        }
        w[i] = (int32_t) v;
    }
    return w;
}

// Adds an image chunk that takes n entries and also n positions. The list stores its own copy, and
// the local pointer frees the original on return.
void add_media(server_tokens & t, const std::string & id, size_t n) {
    mtmd_input_chunk_ptr c(stand_in_media_chunk(MTMD_INPUT_CHUNK_TYPE_IMAGE, id, n, (tarn_pos) n));
    server_tokens_push_back_chunk_copy(t, c.get());
}

// Two ids, one image of 3 entries, one id: six entries and a media record of 10 + 3 = 13 bytes.
server_tokens with_image(bool has_mtmd = true) {
    // The ids sit at entries 0, 1 and 5, and the image fills entries 2 to 4.
    server_tokens t(std::vector<tarn_token>{5, 6}, has_mtmd);
    add_media(t, "img", 3);
    server_tokens_insert(t, {7});
    return t;
}

// Returns the reader's message, or an empty string when reading succeeds. Only std::runtime_error
// is caught, so any other exception, such as a failed allocation, escapes and fails the test.
std::string read_error(const std::vector<int32_t> & words, bool has_mtmd) {
    try {
        server_tokens_state_read(words, has_mtmd);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

const std::set<std::string> & reading_messages() {
    // The complete set of texts the damage test accepts. A new or reworded reading error has to be
    // entered here as well.
    static const std::set<std::string> m = {
        "Unexpected end of server tokens state", "Unsupported server tokens state version",
        "Cannot restore media tokens without an mmproj", "Cannot load media chunk from server tokens state",
        "Trailing data in server tokens state"};
    return m;
}

// Compares everything a round trip must bring back, with media matched by position, id and entry
// count.
void expect_same(const server_tokens & a, const server_tokens & b) {
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_EQ(a.has_mtmd, b.has_mtmd);
    ASSERT_EQ(a.media_chunks.size(), b.media_chunks.size());
    for (const auto & [pos, chunk] : a.media_chunks) {
        auto it = b.media_chunks.find(pos);
        // Must stop here when a position is missing, since the next lines dereference the
        // iterator.
        ASSERT_NE(it, b.media_chunks.end());
        EXPECT_STREQ(mtmd_input_chunk_get_id(chunk.get()), mtmd_input_chunk_get_id(it->second.get()));
        EXPECT_EQ(mtmd_input_chunk_get_n_tokens(chunk.get()), mtmd_input_chunk_get_n_tokens(it->second.get()));
    }
    // The hashes have no place in the blob's layout, so equality here means that reading rebuilds
    // them from the tokens and media.
    EXPECT_EQ(a.block_hashes, b.block_hashes);
}

TEST(TokensState, EmptyAndTextLayout) {
    const auto empty = server_tokens_state_write(server_tokens(std::vector<tarn_token>{}, false));
    // Even an empty list takes four words: the marker -1, version 1, the number of ids and the
    // number of media records.
    EXPECT_EQ(to_words(empty), (std::vector<int32_t>{-1, 1, 0, 0}));
    EXPECT_TRUE(server_tokens_state_read(to_words(empty), false).tokens.empty());

    const auto three = server_tokens_state_write(server_tokens(std::vector<tarn_token>{10, 20, 30}, false));
    // Three header words, three ids and the media count make seven words, or 28 bytes.
    EXPECT_EQ(three.size(), 28u);
    const auto back = server_tokens_state_read(to_words(three), false);
    EXPECT_EQ(back.tokens, (std::vector<tarn_token>{10, 20, 30}));
    EXPECT_TRUE(back.media_chunks.empty());
}

TEST(TokensState, PaddingAndTrailingData) {
    const auto blob = server_tokens_state_write(with_image());
    // 12 + 6 * 4 ids + 4 count + 4 position + 4 length + 13 record = 61, padded to 64.
    ASSERT_EQ(blob.size(), 64u);
    // The three filler bytes must be zero, so equal contents give equal blobs.
    EXPECT_EQ(blob[61], 0);
    EXPECT_EQ(blob[62], 0);
    EXPECT_EQ(blob[63], 0);
    auto words = to_words(blob);
    expect_same(with_image(), server_tokens_state_read(words, true));
    // Padding covers at most the rest of one word. Four further words are refused even though they
    // hold only zeros.
    words.insert(words.end(), 4, 0);
    EXPECT_EQ(read_error(words, true), "Trailing data in server tokens state");
}

TEST(TokensState, ReadingCases) {
    // The seven words are -1, 1, 3, 1, 2, 3 and 0, which is what the cut positions in the rows
    // count on.
    const auto text = to_words(server_tokens_state_write(server_tokens(std::vector<tarn_token>{1, 2, 3}, false)));
    const auto image = to_words(server_tokens_state_write(with_image()));
    auto version2 = text;
    version2[1] = 2;
    auto huge_count = text;
    // The count has to be held against the words that are left before any space is reserved for
    // it, otherwise this would end in an allocation failure instead of the expected message.
    huge_count[2] = -2;   // 4294967294 ids claimed
    auto zero_len = image;
    zero_len[11] = 0;   // the chunk record's length word (after 3 header, 6 ids, count, position)
    struct row {
        const char * name;
        std::vector<int32_t> words;
        bool has_mtmd;
        std::string error;
    };
    // Each cut ends inside a different field. Five words of text stop after the second of three
    // ids, and six stop just before the media count. Ten words of image stop before the position,
    // and thirteen leave only four bytes of a 13-byte record.
    const std::vector<row> rows = {
        {"cut after magic", {-1}, false, "Unexpected end of server tokens state"},
        {"version 2", version2, false, "Unsupported server tokens state version"},
        {"cut after version", {-1, 1}, false, "Unexpected end of server tokens state"},
        {"cut inside ids", std::vector<int32_t>(text.begin(), text.begin() + 5), false,
         "Unexpected end of server tokens state"},
        {"count beyond data", huge_count, false, "Unexpected end of server tokens state"},
        {"cut before media count", std::vector<int32_t>(text.begin(), text.begin() + 6), false,
         "Unexpected end of server tokens state"},
        {"cut inside positions", std::vector<int32_t>(image.begin(), image.begin() + 10), true,
         "Unexpected end of server tokens state"},
        {"cut inside record", std::vector<int32_t>(image.begin(), image.begin() + 13), true,
         "Unexpected end of server tokens state"},
        {"media without projector", image, false, "Cannot restore media tokens without an mmproj"},
        {"empty record", zero_len, true, "Cannot load media chunk from server tokens state"},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(read_error(r.words, r.has_mtmd), r.error) << r.name;
    }
}

TEST(TokensState, LegacyListsAndProjectorFlag) {
    // Only a leading -1 marks the newer format. This list starts with 7, so it is read as plain
    // ids and the -1 in the middle is kept as an ordinary entry.
    const auto legacy = server_tokens_state_read({7, -1, 9}, false);
    EXPECT_EQ(legacy.tokens, (std::vector<tarn_token>{7, -1, 9}));
    // With no words there is no marker either, so empty input is a valid empty list and not a
    // truncated blob.
    EXPECT_TRUE(server_tokens_state_read({}, true).tokens.empty());
    EXPECT_TRUE(server_tokens_state_read({}, true).has_mtmd);

    const auto text = to_words(server_tokens_state_write(server_tokens(std::vector<tarn_token>{4, 5}, false)));
    const auto on_projector = server_tokens_state_read(text, true);
    // The flag comes from the reader's argument and not from the blob, so text saved without a
    // projector can be loaded on a server that has one.
    EXPECT_TRUE(on_projector.has_mtmd);
    EXPECT_EQ(on_projector.tokens, (std::vector<tarn_token>{4, 5}));
}

TEST(TokensState, UnserialisableChunkFailsTheWrite) {
    server_tokens t(std::vector<tarn_token>{1}, true);
    add_media(t, "UNSAVABLE", 2);
    try {
        server_tokens_state_write(t);
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Cannot serialize media chunk in server tokens");
    }
}

// Mixes up to five parts, each either 1 to 40 ids or an image of 1 to 20 entries. Zero parts is
// possible and gives the empty list.
server_tokens random_tokens(std::mt19937 & rng) {
    server_tokens t(std::vector<tarn_token>{}, true);
    const int parts = (int) (rng() % 6);
    for (int p = 0; p < parts; ++p) {
        if (rng() % 2 == 0) {
            std::vector<tarn_token> ids(1 + rng() % 40);
            for (auto & id : ids) {
                id = (tarn_token) (rng() % 100000);
            }
            server_tokens_insert(t, ids);
        } else {
            std::string id(rng() % 9, 'a');
            for (auto & ch : id) {
                ch = (char) ('a' + rng() % 26);
            }
            // The leading letter keeps the id from being empty, and lower case keeps it from
            // matching the id that cannot be saved.
            add_media(t, "m" + id, 1 + rng() % 20);
        }
    }
    return t;
}

TEST(TokensState, SeededRoundTrips) {
    // The generator's sequence is fixed by the C++ standard and no library distribution is used,
    // so a failing round can be repeated anywhere.
    std::mt19937 rng(1234);
    for (int i = 0; i < 200; ++i) {
        const auto t = random_tokens(rng);
        const auto blob = server_tokens_state_write(t);
        ASSERT_EQ(blob.size() % 4, 0u);
        expect_same(t, server_tokens_state_read(to_words(blob), true));
    }
}

// Damaged blobs either read or fail with one of the reading messages, never anything else.
TEST(TokensState, SeededDamageFailsCleanly) {
    std::mt19937 rng(99);
    for (int i = 0; i < 2000; ++i) {
        auto words = to_words(server_tokens_state_write(random_tokens(rng)));
        if (rng() % 2 == 0) {
            // The new length runs from zero to the full size, so both an empty input and an uncut
            // one occur.
            words.resize(rng() % (words.size() + 1));
        }
        const int flips = (int) (rng() % 4);
        // With one word or none there is nothing to flip besides the marker, and the modulo in the
        // loop would divide by zero.
        for (int f = 0; f < flips && words.size() > 1; ++f) {
            const size_t w = 1 + rng() % (words.size() - 1);   // keep the magic so the blob path runs
            // Flips a single bit. If it lands in an id, the blob still reads and merely holds
            // another token, which is why an empty error is accepted below.
            words[w] ^= (int32_t) (1u << (rng() % 32));
        }
        // Three reads in four have a projector, so the refusal of media without one is also
        // reached.
        const auto err = read_error(words, rng() % 4 != 0);
        if (!err.empty()) {
            EXPECT_TRUE(reading_messages().count(err)) << err;
        }
    }
}

// ---- the route ----

struct slot_route : ::testing::Test {
    tarn_test::task_echo_server srv;
    void SetUp() override {
        srv.ctx->params_base.slot_save_path = "/tmp/slots/";
        // Takes the place of the engine and answers by task type, echoing the slot id and file
        // name so the tests can see what the route passed on.
        srv.answer = [](const server_task & t) -> server_task_result_ptr {
            if (t.type == SERVER_TASK_TYPE_SLOT_ERASE) {
                auto r = std::make_unique<server_task_result_slot_erase>();
                r->id_slot = t.slot_action.id_slot;
                r->n_erased = 3;
                return r;
            }
            // This name selects the failing answer, for the test that engine errors reach the
            // client.
            if (t.slot_action.filename == "broken.bin") {
                auto e = std::make_unique<server_task_result_error>();
                e->error_type = ERROR_TYPE_INVALID_REQUEST;
                e->message = "Unable to restore slot: Invalid tokens in slot save file";
                return e;
            }
            auto r = std::make_unique<server_task_result_slot_save_load>();
            r->id_slot = t.slot_action.id_slot;
            r->filename = t.slot_action.filename;
            r->is_save = t.type == SERVER_TASK_TYPE_SLOT_SAVE;
            r->n_tokens = 5;
            r->n_bytes = 100;
            return r;
        };
    }
    // Kept apart from SetUp so that a test can change the parameters before the server starts.
    void start() { srv.start(); }

    std::pair<int, common_json> call(const std::string & id, const std::string & action, const std::string & body) {
        std::map<std::string, std::string> params;
        if (id != "<none>") {
            params["id_slot"] = id;
        }
        if (action != "<none>") {
            params["action"] = action;
        }
        tarn_test::handler_request r(params, {}, body);
        auto res = srv.routes->post_slots(r.req);
        // Has to be read before the response is moved into the call that drains it.
        const int status = res->status;
        return {status, common_json::parse(tarn_test::drive_response(std::move(res)))};
    }
    std::string message(const common_json & j) { return j.at("error").at("message").get<std::string>(); }
    const server_task & last() {
        // The lock covers only the lookup. Call this after a request has been answered, so that
        // the list is not empty, and use the reference before the next request adds a task.
        std::lock_guard<std::mutex> lk(srv.m);
        return srv.seen.back();
    }
};

TEST_F(slot_route, DisabledWithoutSaveFolder) {
    // Without a folder every action gets 501, even an unknown one and even erase, which needs no
    // file. The check comes before the action is looked at, and no task is queued.
    srv.ctx->params_base.slot_save_path.clear();
    start();
    for (const char * action : {"save", "restore", "erase", "bogus"}) {
        const auto [status, j] = call("0", action, R"({"filename":"a.bin"})");
        EXPECT_EQ(status, 501) << action;
        EXPECT_EQ(message(j), "This server does not support slots action. Start it with `--slot-save-path`");
    }
    EXPECT_TRUE(srv.seen.empty());
}

TEST_F(slot_route, SlotIdsAndActions) {
    start();
    struct row {
        const char * id;
        const char * action;
        int status;
        int32_t id_slot;   // as the task carries it
        const char * error;
    };
    // The id is read as a leading number: spaces and a sign before it are allowed and text after
    // it is ignored, so 2abc means slot 2. Values beyond 2147483647 are refused and not cut down;
    // 4294967296 would otherwise turn into slot 0.
    const std::vector<row> rows = {
        {"2abc", "erase", 200, 2, ""},
        {" -1", "erase", 200, -1, ""},
        {"+7", "erase", 200, 7, ""},
        {"2147483647", "erase", 200, 2147483647, ""},
        {"abc", "erase", 400, 0, "Invalid slot ID"},
        {"", "erase", 400, 0, "Invalid slot ID"},
        {"<none>", "erase", 400, 0, "Invalid slot ID"},
        {"4294967296", "erase", 400, 0, "Invalid slot ID"},
        {"2147483648", "erase", 400, 0, "Invalid slot ID"},
        {"abc", "Save", 400, 0, "Invalid slot ID"},   // the id is checked first
        {"1", "Save", 400, 0, "Invalid action"},
        {"1", "<none>", 400, 0, "Invalid action"},
        {"1", "", 400, 0, "Invalid action"},
    };
    for (const auto & r : rows) {
        const auto [status, j] = call(r.id, r.action, "");
        EXPECT_EQ(status, r.status) << r.id << " " << r.action;
        if (r.status == 200) {
            // A negative id is passed on as it is, so the range of real slots is not checked by
            // the route.
            EXPECT_EQ(last().slot_action.id_slot, r.id_slot) << r.id;
            EXPECT_EQ(j.at("n_erased"), 3);
        } else {
            EXPECT_EQ(message(j), r.error) << r.id << " " << r.action;
        }
    }
}

TEST_F(slot_route, FileNames) {
    start();
    struct row {
        std::string name;
        bool valid;
    };
    // Names must be a single plain path component. Inner spaces and accented letters are fine,
    // while separators, a double dot anywhere, a space at either end, a trailing dot, control
    // characters and 256 bytes are not.
    const std::vector<row> rows = {
        {"slot.bin", true},
        {"ok name.bin", true},
        {"\xC3\xA9t\xC3\xA9.bin", true},
        {"", false},
        {"../x.bin", false},
        {"a/b.bin", false},
        {"a\\b.bin", false},
        {"..", false},
        {".", false},
        {"a..b", false},
        {" lead", false},
        {"trail.", false},
        {"trail ", false},
        {"a:b", false},
        {"nul\x01", false},
        {std::string(256, 'a'), false},
        {"a\xEF\xBC\x8E", false},   // U+FF0E, a full stop look-alike
    };
    for (const auto & r : rows) {
        for (const char * action : {"save", "restore"}) {
            const auto [status, j] = call("1", action, common_json{{"filename", r.name}}.dump());
            if (!r.valid) {
                EXPECT_EQ(status, 400) << r.name;
                EXPECT_EQ(message(j), "Invalid filename") << r.name;
                // A refused name queues no task, so the checks on the last task below do not apply
                // to it.
                continue;
            }
            ASSERT_EQ(status, 200) << r.name;
            EXPECT_EQ(last().type,
                      std::string(action) == "save" ? SERVER_TASK_TYPE_SLOT_SAVE : SERVER_TASK_TYPE_SLOT_RESTORE);
            // Folder and name are simply joined, so the configured folder has to end with its
            // separator.
            EXPECT_EQ(last().slot_action.filepath, "/tmp/slots/" + r.name);
            EXPECT_EQ(j.at("filename"), r.name);
            EXPECT_TRUE(j.contains(std::string(action) == "save" ? "n_saved" : "n_restored"));
        }
    }
    // body problems leave as exceptions for the route wrapper
    for (const char * body : {"not json", "[]", "{}", R"({"filename": 3})"}) {
        // Calls the route directly, because these bodies throw before there is a response that the
        // call helper could read.
        tarn_test::handler_request r({{"id_slot", "1"}, {"action", "save"}}, {}, body);
        EXPECT_ANY_THROW(srv.routes->post_slots(r.req)) << body;
    }
}

TEST_F(slot_route, EraseIgnoresTheBodyAndErrorsPassThrough) {
    start();
    // Erase takes no file name, so its body is never parsed and invalid JSON does no harm.
    EXPECT_EQ(call("3", "erase", "not json at all").first, 200);
    const auto [status, j] = call("0", "restore", R"({"filename":"broken.bin"})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(message(j), "Unable to restore slot: Invalid tokens in slot save file");
}

TEST_F(slot_route, OnlyLoopbackListenersOrKeyHolders) {
    // Listening on all interfaces without a key closes the route with 403, before any task is
    // queued.
    srv.ctx->params_base.hosts = {"0.0.0.0"};
    start();
    const auto [status, j] = call("0", "erase", "");
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(srv.seen.empty());
    // The parameters are read for each request, so this takes effect on the running server. The
    // helper sends no key: what counts for this check is that keys are configured.
    srv.ctx->params_base.api_keys = {"k"};
    EXPECT_EQ(call("0", "erase", "").first, 200);
    srv.ctx->params_base.api_keys.clear();
    // With the keys gone again, the listeners decide: the route opens because both addresses are
    // loopback, one IPv4 and one IPv6.
    srv.ctx->params_base.hosts = {"127.0.0.1", "::1"};
    EXPECT_EQ(call("0", "erase", "").first, 200);
}

}   // namespace
