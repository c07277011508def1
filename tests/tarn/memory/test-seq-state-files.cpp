// Sequence state of a context in caller buffers and "nbsq" files: headers, size queries,
// refusals, device-staged generations and saves that fail without losing the previous file.
#include "sampling-model.h"
#include "context/tarn-context.h"
#include "tarn-model-files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A memory whose state is one word per sequence save, or that fails while writing.
class word_memory : public toy_memory {
public:
    // Makes state_write throw before it hands over a byte, so a save breaks exactly where the
    // memory's part of the state begins.
    bool fail = false;
    uint32_t word = 0x11223344u;
    void state_write(tarn_io_write_i & io, tarn_seq_id seq_id, uint32_t flags) const override {
        (void) seq_id;
        (void) flags;
        if (fail) {
            throw std::runtime_error("disk full");
        }
        io.write(&word, sizeof(word));
    }
    // Overwrites word with the stored value. The tests set word to 0 before a restore, so a match
    // afterwards must come from the buffer or file.
    void state_read(tarn_io_read_i & io, tarn_seq_id seq_id, uint32_t flags) override {
        (void) seq_id;
        (void) flags;
        io.read(&word, sizeof(word));
    }
};

sampling_model_spec tiny_spec() {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    s.add("a");
    return s;
}

std::string file_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes the words in the host's byte order and replaces what the file held, which lets one path
// serve row after row.
void write_words(const std::string & path, const std::vector<uint32_t> & words) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char *) words.data(), (std::streamsize)(words.size() * sizeof(uint32_t)));
}

}   // namespace

TEST(SeqState, ContextWithoutMemory) {
    sampling_model model(tiny_spec());
    toy_context_holder ctx = model.context();
    ASSERT_TRUE(ctx);
    ctx->memory.reset();
    // With no memory the state is just its header: a four-byte magic, then the four-byte id of the
    // saved sequence.
    EXPECT_EQ(tarn_state_seq_get_size(ctx.get(), 0), 8u);
    std::vector<uint8_t> buf(8);
    EXPECT_EQ(tarn_state_seq_get_data(ctx.get(), buf.data(), buf.size(), 0), 8u);
    EXPECT_EQ(tarn_state_seq_set_data(ctx.get(), buf.data(), buf.size(), 3), 8u);

    tarn_log_capture log;
    // Seven bytes are one short of the header, and the save then reports 0 rather than the part
    // that fits.
    EXPECT_EQ(tarn_state_seq_get_data(ctx.get(), buf.data(), 7, 0), 0u);
    EXPECT_TRUE(log.contains("state_seq_get_data: error saving state: unexpectedly reached end of buffer"));
    // Byte 0 belongs to the magic, so flipping one bit of it is enough to have the restore
    // refused.
    buf[0] ^= 1;
    EXPECT_EQ(tarn_state_seq_set_data(ctx.get(), buf.data(), buf.size(), 0), 0u);
    EXPECT_TRUE(log.contains("state_seq_set_data: error loading state: wrong sequence state magic"));
}

TEST(SeqState, BufferRoundTripAndDeviceGenerations) {
    sampling_model model(tiny_spec());
    toy_context_holder ctx = model.context();
    ASSERT_TRUE(ctx);
    // The context takes ownership in the reset below; mem is a borrowed pointer for changing the
    // fields and is valid as long as ctx keeps this memory.
    auto * mem = new word_memory();
    ctx->memory.reset(mem);
    const size_t size = tarn_state_seq_get_size(ctx.get(), 2);
    // Eight header bytes plus the four bytes of word.
    EXPECT_EQ(size, 12u);
    std::vector<uint8_t> buf(size);
    ASSERT_EQ(tarn_state_seq_get_data(ctx.get(), buf.data(), buf.size(), 2), size);
    mem->word = 0;
    // Saved from sequence 2 and restored into 5: the id stored in the buffer does not have to
    // match the destination.
    EXPECT_EQ(tarn_state_seq_set_data(ctx.get(), buf.data(), buf.size(), 5), size);
    EXPECT_EQ(mem->word, 0x11223344u);

    // device staging: a restore needs the staging of the saved sequence and its newest save
    const uint32_t dev = TARN_STATE_SEQ_FLAGS_DEVICE_STAGING;
    const size_t dsize = tarn_state_seq_get_size_ext(ctx.get(), 3, dev);
    std::vector<uint8_t> older(dsize);
    std::vector<uint8_t> newer(dsize);
    // Both saves stage sequence 3, so the second replaces what the first staged and makes the
    // buffer older stale.
    ASSERT_EQ(tarn_state_seq_get_data_ext(ctx.get(), older.data(), dsize, 3, dev), dsize);
    ASSERT_EQ(tarn_state_seq_get_data_ext(ctx.get(), newer.data(), dsize, 3, dev), dsize);
    tarn_log_capture log;
    EXPECT_EQ(tarn_state_seq_set_data_ext(ctx.get(), older.data(), dsize, 6, dev), 0u);
    EXPECT_TRUE(log.contains("was saved again since this buffer"));
    EXPECT_EQ(tarn_state_seq_set_data_ext(ctx.get(), newer.data(), dsize, 6, dev), dsize);
    // a buffer of a sequence that never staged anything
    std::vector<uint8_t> other = newer;
    const tarn_seq_id nine = 9;
    // Bytes 4 to 7 hold the id of the saved sequence, and a staged restore uses it to find the
    // staging. With 9 there it finds none, although the rest of the buffer is still current.
    memcpy(other.data() + 4, &nine, sizeof(nine));
    EXPECT_EQ(tarn_state_seq_set_data_ext(ctx.get(), other.data(), dsize, 6, dev), 0u);
}

TEST(SeqState, Files) {
    sampling_model model(tiny_spec());
    toy_context_holder ctx = model.context();
    ASSERT_TRUE(ctx);
    auto * mem = new word_memory();
    ctx->memory.reset(mem);
    model_dir dir;
    const std::string path = dir.path("slot.bin");
    const std::vector<tarn_token> tokens = {5, -1, 70000};
    // 28 bytes: three header words (magic, version, token count) make 12, three tokens make 12,
    // and word adds 4.
    ASSERT_EQ(tarn_state_seq_save_file(ctx.get(), path.c_str(), 1, tokens.data(), tokens.size()), 28u);
    // The length is passed explicitly because the literal contains zero bytes that would otherwise
    // end the string. The numbers are little-endian: 70000 is 0x00011170 and appears as 70 11 01
    // 00, and -1 appears as four ff bytes.
    const std::string want("qsbn\x04\0\0\0\x03\0\0\0\x05\0\0\0\xff\xff\xff\xff\x70\x11\x01\0\x44\x33\x22\x11", 28);
    EXPECT_EQ(file_bytes(path), want);

    size_t n = 0;
    // A null token pointer with capacity 0 asks for the count: the call returns the 12 header
    // bytes and sets n, without needing room for the tokens.
    EXPECT_EQ(tarn_state_seq_load_file(ctx.get(), path.c_str(), 4, nullptr, 0, &n), 12u);
    EXPECT_EQ(n, 3u);
    std::vector<tarn_token> back(3);
    mem->word = 0;
    // A capacity equal to the stored count is enough; the limit is exceeded at one token more.
    EXPECT_EQ(tarn_state_seq_load_file(ctx.get(), path.c_str(), 4, back.data(), back.size(), &n), 28u);
    EXPECT_EQ(back, tokens);
    EXPECT_EQ(mem->word, 0x11223344u);

    // a failed save keeps the previous file and leaves no temporary behind
    mem->fail = true;
    {
        tarn_log_capture log;
        // This save passes one token instead of three, so if it had touched the file the
        // comparison with want below would show it.
        EXPECT_EQ(tarn_state_seq_save_file(ctx.get(), path.c_str(), 1, tokens.data(), 1), 0u);
        EXPECT_TRUE(log.contains("tarn_state_seq_save_file: error saving sequence state file: disk full"));
    }
    EXPECT_EQ(file_bytes(path), want);
    // The temporary is looked for under the target's name with ".tmp" appended; a stream that
    // cannot open it is not good().
    EXPECT_FALSE(std::ifstream(path + ".tmp").good());
    mem->fail = false;

    // One malformed file, given as 32-bit words, with the capacity to load it with and the message
    // the refusal must log.
    struct row {
        const char * name;
        std::vector<uint32_t> words;
        size_t capacity;   // 0: the token-count query
        const char * log;
    };
    // The two rows with count 3 and one token differ only in capacity. As a query the count is
    // checked against the file size: 16 bytes less the 12-byte header leave room for 1 token. As a
    // load the capacity suffices, and reading the tokens runs into the end of the file.
    const std::vector<row> rows = {
        {"twelve bytes, no state",
         {TARN_STATE_SEQ_MAGIC, 4, 0},
         4,
         "tarn_state_seq_load_file: error loading sequence state file: unexpectedly reached end of file"},
        {"version 3",
         {TARN_STATE_SEQ_MAGIC, 3, 0},
         4,
         "unknown (magic, version) for sequence state file: 6e627371, 00000003"},
        {"count above capacity",
         {TARN_STATE_SEQ_MAGIC, 4, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         9,
         "token count in sequence state file exceeded capacity! 10 > 9"},
        {"count beyond the file",
         {TARN_STATE_SEQ_MAGIC, 4, 3, 1},
         0,
         "token count in sequence state file exceeds the file size! 3 > 1"},
        {"short token read", {TARN_STATE_SEQ_MAGIC, 4, 3, 1}, 3, "unexpectedly reached end of file"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        write_words(path, r.words);
        std::vector<tarn_token> toks(r.capacity);
        tarn_log_capture log;
        EXPECT_EQ(
            tarn_state_seq_load_file(ctx.get(), path.c_str(), 0, r.capacity ? toks.data() : nullptr, r.capacity, &n),
            0u);
        EXPECT_TRUE(log.contains(r.log));
    }
    // the twelve-byte file answers the token-count query
    write_words(path, {TARN_STATE_SEQ_MAGIC, 4, 0});
    // The same words failed as a load in the first row, because a load goes on to read the state
    // after the tokens; the query stops at the header.
    EXPECT_EQ(tarn_state_seq_load_file(ctx.get(), path.c_str(), 0, nullptr, 0, &n), 12u);
    EXPECT_EQ(n, 0u);
}
