// Malformed NABF files: every fault gives a null context and exactly the reader's messages, and
// no damaged file crashes the reader.

#include "nabf-writer.h"
#include "nabf.h"
#include "nabla.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

using tarn_test::nabf_field;
using tarn_test::nabf_image;
using tarn_test::nabf_tensor_spec;
using tarn_test::nabf_writer;
using tarn_test::nabla_log_capture;

namespace {

// Feeds damaged byte images to the file reader and compares its result and its logged errors with
// exact expectations. The nabf_writer helper and the small byte builders make the images, and
// parse runs the reader on one image in one of three modes. A table holds one case per fault, a
// second test cuts a valid file at every byte, and a third damages a valid file at random. Where a
// fault has its own message it comes first, and the message of the stage that failed, such as
// HEADER or KV, follows it.
const std::string P = "nabf_init_from_reader: ";
const std::string HEADER = P + "failed to read header\n";
const std::string KV     = P + "failed to read key-value pairs\n";
const std::string TINFO  = P + "failed to read tensor info\n";
const std::string BLOB   = P + "failed to read tensor data binary blob\n";

// meta asks for no tensor context, no_alloc asks for one without data, and load also reads the
// data. The random test casts 0, 1 and 2 to this type, so it must keep three consecutive values
// from 0.
enum class mode { meta, no_alloc, load };

struct parse_result {
    bool                     ok;
    std::vector<std::string> errors;
    bool                     ctx_null_after;   // the nabla context pointer after the call
};

parse_result parse(const std::vector<uint8_t> & bytes, mode m) {
    nabla_log_capture log;
    // A made-up address that is never dereferenced. It shows whether the reader wrote to the
    // pointer at all: null afterwards means that the reader cleared it.
    nabla_context * sentinel = reinterpret_cast<nabla_context *>(uintptr_t(0x1));
    nabla_context * ctx_data = sentinel;
    // In meta mode the reader gets no place to store a tensor context, so ctx_data keeps the
    // sentinel and ctx_null_after is false.
    nabf_init_params params = {m == mode::no_alloc, m == mode::meta ? nullptr : &ctx_data};
    nabf_context * ctx = tarn_test::nabf_read_bytes(bytes, params);
    parse_result r = {ctx != nullptr, log.errors(), ctx_data == nullptr};
    // Only a real context may be freed; the sentinel would be a bad pointer.
    if (ctx_data != sentinel && ctx_data != nullptr) {
        nabla_free(ctx_data);
    }
    nabf_free(ctx);
    return r;
}

// Copies the host's own byte order, so the result is little-endian on a little-endian host.
std::vector<uint8_t> u64le(uint64_t v) {
    std::vector<uint8_t> b(8);
    memcpy(b.data(), &v, 8);
    return b;
}

// The first argument is taken by value, so appending changes only the local copy.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds the 24 fixed bytes alone: magic at 0, version at 4, tensor count at 8, pair count at 16.
// The counts can promise entries that never follow.
std::vector<uint8_t> header_only(uint32_t version, uint64_t n_tensors, uint64_t n_kv) {
    std::vector<uint8_t> b = {'N', 'A', 'B', 'F'};
    b.resize(24);
    memcpy(b.data() + 4, &version, 4);
    memcpy(b.data() + 8, &n_tensors, 8);
    memcpy(b.data() + 16, &n_kv, 8);
    return b;
}

// With data_bytes left at 0 a tensor can claim a gigantic shape while the file stays tiny, which
// is what the overflow cases need.
nabf_tensor_spec spec(const std::string & name, int32_t type, std::vector<int64_t> ne, size_t data_bytes = 0) {
    nabf_tensor_spec s;
    s.name = name;
    s.type = type;
    s.ne   = std::move(ne);
    s.data.assign(data_bytes, 0);
    return s;
}

struct malformed_case {
    const char *             name;
    std::vector<uint8_t>     bytes;
    mode                     m;
    std::vector<std::string> errors;
};

std::vector<malformed_case> malformed_cases() {
    std::vector<malformed_case> cases;
    // Most faults already show in the metadata, so meta is the default mode. The errors must be
    // the complete list in order, since the test compares the whole vector.
    auto add = [&](const char * name, std::vector<uint8_t> bytes, std::vector<std::string> errors, mode m = mode::meta) {
        cases.push_back({name, std::move(bytes), m, std::move(errors)});
    };
    // The upper limits in the count messages depend on the size of the reader's own records, so
    // they are computed here and not written out.
    const size_t max_infos = SIZE_MAX / sizeof(nabf_tensor_info);
    const size_t max_kvs   = SIZE_MAX / sizeof(nabf_kv);

    // magic and header
    add("empty file", {}, {P + "failed to read magic\n"});
    add("three bytes", {'N', 'A', 'B'}, {P + "failed to read magic\n"});
    // The stage line is missing on purpose: a bad magic ends the read with its own message alone.
    add("bad magic", nabf_writer().set_magic("GGUF").bytes(), {P + "invalid magic characters: 'GGUF', expected 'NABF'\n"});
    // The length 4 is passed explicitly because the text begins with a zero byte, which would
    // otherwise end it at once. That byte is printed as a question mark.
    add("unprintable magic", nabf_writer().set_magic(std::string("\0ABC", 4)).bytes(),
        {P + "invalid magic characters: '?ABC', expected 'NABF'\n"});
    {
        std::vector<uint8_t> h = header_only(3, 0, 0);
        // 20 bytes hold the magic, the version and the tensor count, but only half of the pair
        // count.
        h.resize(20);
        add("header cut", h, {HEADER});
    }
    add("version 0", nabf_writer().set_version(0).bytes(), {P + "bad NABF version: 0\n", HEADER});
    // 0x03000000 is 3 with its bytes reversed, 50331648 in decimal. This value and 65536 both have
    // 16 zero low bits and get the byte order hint. So does 0, which has its own message and must
    // therefore be told apart earlier.
    add("byte-swapped version 3", nabf_writer().set_version(0x03000000).bytes(),
        {P + "failed to load model: this NABF file version 50331648 is extremely large, is there a mismatch between the host and model endianness?\n", HEADER});
    add("version 65536", nabf_writer().set_version(65536).bytes(),
        {P + "failed to load model: this NABF file version 65536 is extremely large, is there a mismatch between the host and model endianness?\n", HEADER});
    add("version 1", nabf_writer().set_version(1).bytes(), {P + "NABFv1 is no longer supported, please use a more up-to-date version\n", HEADER});
    add("version 4", nabf_writer().set_version(4).bytes(),
        {P + "this NABF file is version 4 but this software only supports up to version 3\n", HEADER});
    // The counts are read as signed numbers, so 2^63 shows up as the smallest int64 and all ones
    // as -1. Both fall below the lower limit of 0.
    add("tensor count 2^63", header_only(3, UINT64_C(1) << 63, 0),
        {P + "number of tensors is -9223372036854775808 but must be in [0, " + std::to_string(max_infos) + "]\n", HEADER});
    add("kv count all ones", header_only(3, 0, UINT64_MAX),
        {P + "number of key value pairs is -1 but must be in [0, " + std::to_string(max_kvs) + "]\n", HEADER});
    add("kv count beyond the pairs", header_only(3, 0, 1), {KV});

    // key/value pairs
    add("empty key", nabf_writer().add_u8("", 1).bytes(), {P + "key 0 is empty\n", KV});
    // The number in the message is the zero-based position of the repeated pair, here the third
    // one.
    add("duplicate key", nabf_writer().add_u8("a", 1).add_str("b", "x").add_u32("a", 2).bytes(),
        {P + "duplicate key 'a' for KV pair 2\n", KV});
    add("value type 13", nabf_writer().add_kv_raw("t", 13, {0, 0, 0, 0}).bytes(), {P + "key 't' has invalid NABF type 13\n", KV});
    add("value type -1", nabf_writer().add_kv_raw("t", -1, {}).bytes(), {P + "key 't' has invalid NABF type -1\n", KV});
    // An array may not hold arrays: the 9 in the message is the element type, NABF_TYPE_ARRAY
    // itself.
    add("array of arrays", nabf_writer().add_arr_raw("aa", NABF_TYPE_ARRAY, 0, {}).bytes(), {P + "key 'aa' has invalid NABF type 9\n", KV});
    // No bytes follow this length, yet the message is about the maximum: the fixed limit is tested
    // before the remaining file size.
    add("key longer than 2^30", concat(header_only(3, 0, 1), u64le((UINT64_C(1) << 30) + 1)),
        {"read: string length 1073741825 exceeds maximum 1073741824\n", KV});
    add("key longer than the file", concat(concat(header_only(3, 0, 1), u64le(10)), {'a', 'b'}),
        {"read: string length 10 exceeds remaining file size 2 bytes\n", KV});
    add("string value longer than the file", nabf_writer().add_kv_raw("s", NABF_TYPE_STRING, concat(u64le(100), {'a', 'b', 'c'})).bytes(),
        {"read: string length 100 exceeds remaining file size 3 bytes\n", KV});
    add("array longer than 2^30", nabf_writer().add_arr_raw("a", NABF_TYPE_UINT8, (UINT64_C(1) << 30) + 1, {1, 2}).bytes(), {KV});
    add("array longer than the file", nabf_writer().add_arr_raw("a", NABF_TYPE_UINT32, 10, std::vector<uint8_t>(8)).bytes(), {KV});
    // Three strings need at least 3 x 8 = 24 bytes for their lengths alone, and only 16 follow.
    add("string array longer than the file", nabf_writer().add_arr_raw("a", NABF_TYPE_STRING, 3, std::vector<uint8_t>(16)).bytes(), {KV});

    // alignment
    add("alignment as u64", nabf_writer().add_u64(NABF_KEY_GENERAL_ALIGNMENT, 32).bytes(),
        {P + "key 'general.alignment' must be of type u32 but is u64\n"});
    add("alignment as i32", nabf_writer().add_i32(NABF_KEY_GENERAL_ALIGNMENT, 32).bytes(),
        {P + "key 'general.alignment' must be of type u32 but is i32\n"});
    // An array of u32 is refused as well, although its element type is the right one.
    add("alignment as array", nabf_writer().add_arr(NABF_KEY_GENERAL_ALIGNMENT, std::vector<uint32_t>{32}).bytes(),
        {P + "key 'general.alignment' must be of type u32 but is arr\n"});
    // 0 has to be refused explicitly, since it passes the usual bit test a & (a - 1) == 0. 48 is
    // 32 + 16, two bits, and fails that test.
    add("alignment 0", nabf_writer().add_u32(NABF_KEY_GENERAL_ALIGNMENT, 0).bytes(), {P + "alignment 0 is not a power of 2\n"});
    add("alignment 48", nabf_writer().add_u32(NABF_KEY_GENERAL_ALIGNMENT, 48).bytes(), {P + "alignment 48 is not a power of 2\n"});

    // tensor infos
    add("tensor name of 64 bytes", nabf_writer().add_tensor(std::string(64, 'n'), NABLA_TYPE_F32, {1}).bytes(),
        {P + "tensor name 0 is too long: 64 >= 64\n", TINFO});
    add("tensor name longer than the file", concat(concat(header_only(3, 1, 0), u64le(40)), {'w'}),
        {"read: string length 40 exceeds remaining file size 1 bytes\n", TINFO});
    add("duplicate tensor name",
        nabf_writer().add_tensor("w", NABLA_TYPE_F32, {1}).add_tensor("v", NABLA_TYPE_F32, {1}).add_tensor("w", NABLA_TYPE_F32, {1}).bytes(),
        {P + "duplicate tensor name 'w' for tensor 2\n", TINFO});
    add("five dimensions", nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_F32, {1, 1, 1, 1, 1})).bytes(),
        {P + "tensor 'x' has invalid number of dimensions: 5 > 4\n", TINFO});
    add("negative dimension", nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_F32, {4, -2})).bytes(),
        {P + "tensor 'x' dimension 1 has invalid number of elements: -2 < 0\n", TINFO});
    // 2^32 x 2^32 is 2^64, which no int64 element count can hold, although each dimension is valid
    // alone.
    add("element count overflow", nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_F32, {INT64_C(1) << 32, INT64_C(1) << 32})).bytes(),
        {P + "incorrect shape for a tensor 'x' may cause overflow errors: (4294967296, 4294967296, 1, 1) is >= INT64_MAX (9223372036854775807)\n", TINFO});
    // 67 is the first value past the valid range, whose upper end is exclusive.
    add("type 67", nabf_writer().add_tensor_raw(spec("x", 67, {4})).bytes(),
        {P + "tensor 'x' has invalid nabla type 67. should be in [0, 67)\n", TINFO});
    add("type -1", nabf_writer().add_tensor_raw(spec("x", -1, {4})).bytes(),
        {P + "tensor 'x' has invalid nabla type -1. should be in [0, 67)\n", TINFO});
    // Type 50 lies inside the range but has no block size. The reader has to notice the 0 before
    // it takes a remainder, which would divide by zero. The retired type 4 below goes the same
    // way.
    add("unassigned type", nabf_writer().add_tensor_raw(spec("x", 50, {4})).bytes(),
        {P + "tensor 'x' of type 50 (unknown) has 4 elements per row, not a multiple of block size (0)\n", TINFO});
    add("retired type", nabf_writer().add_tensor_raw(spec("x", 4, {32})).bytes(),
        {P + "tensor 'x' of type 4 (REMOVED) has 32 elements per row, not a multiple of block size (0)\n", TINFO});
    add("row not a multiple of the block", nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_Q4_0, {33})).bytes(),
        {P + "tensor 'x' of type 2 (q4_0) has 33 elements per row, not a multiple of block size (32)\n", TINFO});
    // 2^62 elements still fit an int64, but at 4 bytes each they make 2^64 bytes, one more than
    // the largest size.
    add("byte size above 2^64", nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_F32, {INT64_C(1) << 62})).bytes(),
        {P + "tensor 'x' with shape (4611686018427387904, 1, 1, 1) has a size in bytes > 18446744073709551615\n", TINFO});
    add("infos cut", header_only(3, 1, 0), {TINFO});

    // data section
    {
        nabf_writer w;
        w.add_tensor("a", NABLA_TYPE_I8, {32});
        nabf_tensor_spec b = spec("b", NABLA_TYPE_I8, {8}, 8);
        // Tensor a fills exactly 32 bytes, so b has to begin at 32. Offsets must follow on without
        // gaps, and 64 leaves one.
        b.offset = 64;
        w.add_tensor_raw(b);
        add("wrong data offset", w.bytes(), {P + "tensor 'b' has offset 64, expected 32\n", P + "failed to read tensor data\n"});
    }
    {
        nabf_tensor_spec a = spec("a", NABLA_TYPE_F32, {1}, 4);
        a.offset = 32;
        add("first offset not 0", nabf_writer().add_tensor_raw(a).bytes(), {P + "tensor 'a' has offset 32, expected 0\n", P + "failed to read tensor data\n"});
    }
    // (2^62 - 1) x 4 is 2^64 - 4, which still fits. Only rounding it up to the alignment of 32
    // goes past the largest size.
    add("size overflows after padding", nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_F32, {(INT64_C(1) << 62) - 1})).bytes(),
        {P + "tensor 'x' size 18446744073709551612 overflows after padding (alignment 32)\n"});
    {
        nabf_writer w;
        w.add_tensor_raw(spec("a", NABLA_TYPE_F32, {INT64_C(1) << 61}));
        nabf_tensor_spec b = spec("b", NABLA_TYPE_F32, {INT64_C(1) << 61});
        // Each tensor takes 2^61 x 4 = 2^63 bytes. This offset is the correct one for b, so the
        // offset check passes and the fault is found when the two sizes are added to 2^64.
        b.offset = UINT64_C(1) << 63;
        w.add_tensor_raw(b);
        add("data size overflows", w.bytes(),
            {P + "tensor 'b' size overflow, cannot accumulate size 9223372036854775808 + 9223372036854775808\n"});
    }
    {
        nabf_writer w;
        w.add_str("general.name", "x");
        w.add_tensor("t", NABLA_TYPE_F32, {3});
        const nabf_image img = w.build();
        // One byte before the data section the metadata is complete but its padding is not, so
        // this fails even in meta mode.
        add("padding before the data cut", img.truncated(img.data_offset - 1), {P + "failed to seek to beginning of data section\n"});
        // Needs load mode: the missing byte belongs to the tensor data, which the other modes do
        // not read.
        add("data one byte short", img.truncated(img.bytes.size() - 1), {BLOB}, mode::load);
    }
    // a data section far larger than the file is refused before any memory is taken for it
    add("data section larger than the file", nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_F32, {INT64_C(1) << 40})).bytes(), {BLOB}, mode::load);
    // an element count at the very edge of int64 passes the shape check but cannot be a tensor
    add("element count at the int64 edge", nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_I8, {INT64_MAX / 2, 2})).bytes(),
        {P + "failed to create tensors\n"}, mode::no_alloc);
    // rows whose byte count overflows before the division by the block size
    add("row bytes overflow before the block division", nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_Q4_0, {INT64_C(1) << 60})).bytes(),
        {P + "failed to create tensors\n"}, mode::no_alloc);
    // The zero dimension makes the element count 0, so the checks on count and size pass. A row of
    // 2^62 floats still needs 2^64 bytes, which only shows when the tensor is created.
    add("empty tensor with an overflowing row", nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_F32, {INT64_C(1) << 62, 0})).bytes(),
        {P + "failed to create tensors\n"}, mode::no_alloc);
    return cases;
}

TEST(NabfMalformed, EachFaultGivesNullAndItsMessages) {
    for (const malformed_case & c : malformed_cases()) {
        SCOPED_TRACE(c.name);
        const parse_result r = parse(c.bytes, c.m);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errors, c.errors);
        // These failures happen once a tensor context has been asked for, so the caller's pointer
        // must come back as null and not as the sentinel or a dangling context. In meta mode the
        // pointer was not handed over.
        if (c.m != mode::meta && (c.errors.back() == BLOB || c.errors.back() == P + "failed to create tensors\n")) {
            EXPECT_TRUE(r.ctx_null_after);
        }
    }
}

// Files next to the faults above that are fine.
TEST(NabfMalformed, NeighboursOfTheFaultsAreAccepted) {
    {
        nabf_writer w;
        w.add_str("general.name", "x");
        w.add_tensor("t", NABLA_TYPE_F32, {3});
        const nabf_image img = w.build();
        // metadata alone does not need the data section
        EXPECT_TRUE(parse(img.truncated(img.bytes.size() - 1), mode::meta).ok);
        // Cut exactly where the data begins: the padding is whole, and no_alloc needs nothing
        // after it.
        EXPECT_TRUE(parse(img.truncated(img.data_offset), mode::no_alloc).ok);
        EXPECT_TRUE(parse(img.bytes, mode::load).ok);
    }
    // The count is 2 x (INT64_MAX / 2) = INT64_MAX - 1, just inside the limit. The same bytes are
    // refused in the table above only because no_alloc mode goes on to create the tensor.
    EXPECT_TRUE(parse(nabf_writer().add_tensor_raw(spec("x", NABLA_TYPE_I8, {INT64_MAX / 2, 2})).bytes(), mode::meta).ok);
    // 1 is 2^0 and so a valid power of two.
    EXPECT_TRUE(parse(nabf_writer().add_u32(NABF_KEY_GENERAL_ALIGNMENT, 1).bytes(), mode::meta).ok);
    // 63 characters and the closing zero fill 64 bytes, one character less than the refused name.
    EXPECT_TRUE(parse(nabf_writer().add_tensor(std::string(63, 'n'), NABLA_TYPE_F32, {1}).bytes(), mode::load).ok);
    // Only a key must not be empty: an array without elements and a string value of length 0 are
    // both fine.
    EXPECT_TRUE(parse(nabf_writer().add_arr("e", std::vector<std::string>{}).add_str("s", "").bytes(), mode::meta).ok);
}

// The messages a string read gives when the file ends `avail` bytes after the string begins.
std::vector<std::string> string_cut_messages(const std::string & s, size_t avail) {
    // A string is an 8-byte length followed by its characters. If the length itself is cut, there
    // is no message from the string read. For "hello" cut after 10 bytes, the length 5 is compared
    // with the 2 bytes left.
    if (avail < 8) {
        return {};
    }
    return {"read: string length " + std::to_string(s.size()) + " exceeds remaining file size " + std::to_string(avail - 8) + " bytes\n"};
}

// Same for an array of strings whose elements begin at the cut field's start.
std::vector<std::string> string_array_cut_messages(const std::vector<std::string> & v, size_t avail) {
    // The array is refused in advance when the file cannot even hold one 8-byte length per
    // element, so no string is read and no message of its own appears.
    if (avail < v.size() * 8) {
        return {};
    }
    size_t pos = 0;
    for (const std::string & s : v) {
        // For "ab", "c" and "" cut after 24 bytes, the first two take 10 and 9 bytes. That leaves
        // 5 for the last length, so the result is empty.
        if (avail - pos < 8) {
            return {};
        }
        if (avail - pos - 8 < s.size()) {
            return string_cut_messages(s, avail - pos);
        }
        pos += 8 + s.size();
    }
    return {};
}

TEST(NabfMalformed, TruncationAtEveryByteGivesTheMessageOfTheCutField) {
    const std::vector<std::string> str_arr = {"ab", "c", ""};
    nabf_writer w;
    w.add_u32("a.u32", 7);
    w.add_str("a.str", "hello");
    w.add_arr("a.i16", std::vector<int16_t>{1, 2, 3});
    w.add_arr("a.strs", str_arr);
    // This adds the alignment as the fifth pair, which is why its key closes the list of keys
    // below.
    w.set_alignment(64);
    w.add_tensor("t0", NABLA_TYPE_F32, {3, 2});
    w.add_tensor("t1", NABLA_TYPE_Q4_0, {32});
    const nabf_image img = w.build();

    // The whole file has to load first, or the failures below would prove nothing about the cuts.
    ASSERT_TRUE(parse(img.bytes, mode::load).ok);

    for (const nabf_field & f : img.fields) {
        // The cut runs from the first byte of the field to its last, so between none and all but
        // one of its bytes remain and the field is never complete.
        for (size_t cut = f.begin; cut < f.end; ++cut) {
            SCOPED_TRACE(f.name + " cut at " + std::to_string(cut));
            const size_t avail = cut - f.begin;
            std::vector<std::string> expected;
            bool meta_ok = false;
            const std::string & n = f.name;
            auto ends_with = [&](const char * s) { return n.size() >= strlen(s) && n.compare(n.size() - strlen(s), strlen(s), s) == 0; };

            if (n == "magic") {
                expected = {P + "failed to read magic\n"};
            } else if (n == "version" || n == "n_tensors" || n == "n_kv") {
                expected = {HEADER};
            } else if (n.rfind("kv[", 0) == 0) {
                if (ends_with(".key")) {
                    // stoul stops at the closing bracket, so "kv[3].key" gives 3. The keys must
                    // stand in the order in which they were added above.
                    const size_t i = std::stoul(n.substr(3));
                    const char * keys[] = {"a.u32", "a.str", "a.i16", "a.strs", NABF_KEY_GENERAL_ALIGNMENT};
                    expected = string_cut_messages(keys[i], avail);
                } else if (n == "kv[1].value") {
                    expected = string_cut_messages("hello", avail);
                } else if (n == "kv[3].value") {
                    expected = string_array_cut_messages(str_arr, avail);
                }
                // A cut in a pair's type or in a plain number adds no detail, so this stage
                // message then stands alone.
                expected.push_back(KV);
            } else if (n.rfind("tensor[", 0) == 0 && ends_with(".name")) {
                expected = string_cut_messages(n.substr(7, 1) == "0" ? "t0" : "t1", avail);
                // The name and data branches have to come before the general tensor branch further
                // down, which takes the remaining fields of a tensor info.
                expected.push_back(TINFO);
            } else if (n.rfind("tensor[", 0) == 0 && (ends_with(".data") || ends_with(".padding"))) {
                expected = {BLOB};
                // Data and the padding after it are the only parts whose loss leaves the metadata
                // readable, so meta mode accepts the file while load refuses it.
                meta_ok = true;
            } else if (n.rfind("tensor[", 0) == 0) {
                expected = {TINFO};
            } else if (n == "padding") {
                expected = {P + "failed to seek to beginning of data section\n"};
            } else {
                // A field the writer reports under a new name fails here until its expected
                // messages are added.
                FAIL() << "unexpected field " << n;
            }

            const std::vector<uint8_t> bytes = img.truncated(cut);
            const parse_result r = parse(bytes, mode::load);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.errors, expected);
            EXPECT_EQ(parse(bytes, mode::meta).ok, meta_ok);
        }
    }
}

// Random damage to a valid file: the reader may accept or refuse it but must never crash, and
// what it accepts must be self-consistent.
TEST(NabfMalformed, RandomTruncationsAndBitFlipsNeverCrash) {
    nabf_writer w;
    w.add_str("general.architecture", "tarn");
    w.add_u32("tarn.block_count", 2);
    w.add_f32("tarn.rope.freq_base", 10000.0f);
    w.add_arr("tokenizer.tokens", std::vector<std::string>{"<s>", "</s>", "a", "bc", ""});
    w.add_arr("tokenizer.scores", std::vector<float>{0.0f, -1.0f, -2.0f, -3.0f, -4.0f});
    w.add_arr("flags", std::vector<bool>{true, false});
    w.add_u32(NABF_KEY_GENERAL_FILE_TYPE, 1);
    w.set_alignment(32);
    w.add_tensor("token_embd.weight", NABLA_TYPE_F32, {4, 5});
    w.add_tensor("blk.0.attn_q.weight", NABLA_TYPE_Q4_0, {32, 4});
    w.add_tensor("blk.0.ffn.weight", NABLA_TYPE_F8_E4M3, {32, 2});
    w.add_tensor("output_norm.weight", NABLA_TYPE_F16, {4});
    const nabf_image img = w.build();

    nabla_log_capture quiet;
    // The fixed seed makes a failure repeatable. The standard prescribes the numbers of this
    // generator, and plain remainders avoid the distributions, whose results differ between
    // libraries.
    std::mt19937_64 rng(20261217);
    int accepted = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        std::vector<uint8_t> bytes = img.bytes;
        const int kind = (int) (rng() % 4);
        if (kind == 0) {
            // The added 1 lets the new size be anything from 0 to the full length, so some files
            // stay whole.
            bytes.resize(rng() % (bytes.size() + 1));
        } else if (kind == 1) {
            const int flips = 1 + (int) (rng() % 4);
            for (int k = 0; k < flips; ++k) {
                // Two flips may hit the same bit and cancel out, so an undamaged file is possible
                // and acceptance is no error.
                bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
            }
        } else if (kind == 2) {
            // an extreme value written over a random field
            const nabf_field & f = img.fields[rng() % img.fields.size()];
            const uint64_t extremes[] = {0, 1, UINT64_MAX, UINT64_C(1) << 63, (UINT64_C(1) << 30) + 1, 0xFFFFFFFFu, 43, 63, 9, 64};
            const uint64_t v = extremes[rng() % (sizeof(extremes) / sizeof(extremes[0]))];
            // Writes no more than the field holds, so a short field gets only the first bytes of
            // the value and its neighbour stays intact.
            const size_t n = std::min<size_t>(8, f.end - f.begin);
            memcpy(bytes.data() + f.begin, &v, n);
        } else {
            const int flips = 1 + (int) (rng() % 3);
            for (int k = 0; k < flips; ++k) {
                bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
            }
            bytes.resize(rng() % (bytes.size() + 1));
        }

        // The mode goes round in turn while the kind of damage is random, so each mode gets 1000
        // files.
        const mode m = (mode) (iter % 3);
        // Starts as null and not as a sentinel, because it is passed to nabla_free after every
        // round, also when the reader never set it.
        nabla_context * ctx_data = nullptr;
        nabf_init_params params = {m == mode::no_alloc, m == mode::meta ? nullptr : &ctx_data};
        nabf_context * ctx = tarn_test::nabf_read_bytes(bytes, params);
        if (ctx != nullptr) {
            ++accepted;
            // every accepted tensor lies inside the data section
            for (int64_t i = 0; i < nabf_get_n_tensors(ctx); ++i) {
                EXPECT_LE(nabf_get_tensor_offset(ctx, i) + nabf_get_tensor_size(ctx, i), ctx->size);
            }
            if (m == mode::load) {
                ASSERT_NE(ctx_data, nullptr);
                // The data section must end inside the file as well; together with the check above
                // this bounds every tensor by the real bytes.
                EXPECT_LE(nabf_get_data_offset(ctx) + ctx->size, bytes.size());
                for (nabla_tensor * t = nabla_get_first_tensor(ctx_data); t; t = nabla_get_next_tensor(ctx_data, t)) {
                    // volatile keeps the compiler from dropping reads whose result is not used.
                    // Every seventh byte is enough to walk through the whole tensor.
                    volatile uint8_t sink = 0;
                    const size_t nb = nabla_nbytes(t);
                    for (size_t k = 0; k < nb; k += 7) {
                        sink ^= ((const uint8_t *) t->data)[k];   // under ASan: reads stay inside the blob
                    }
                    (void) sink;
                }
            }
        } else if (m != mode::meta) {
            EXPECT_TRUE(ctx_data == nullptr);
        }
        nabla_free(ctx_data);
        nabf_free(ctx);
    }
    // If every file were refused, the checks on accepted files would never have run and the test
    // would pass without proving them.
    EXPECT_GT(accepted, 0);
}

} // namespace
