// The checkpoint and draft appendices of slot state files. All integers are little-endian; every
// length read from a file is checked against the bytes the file still has before anything is
// allocated for it, so a damaged file can cost at most its own size in memory.
#include "server-slot-files.h"

#include "engine/server-context.h"
#include "base/server-log.h"
#include "speculative/speculative.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

float mib_f(uint64_t bytes) { return (float) bytes / (float) (1u << 20); }

// unique_ptr does not call its deleter for a null pointer, so a failed open does not reach fclose.
struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Buffered little-endian writes that count every byte handed over and remember a failure.
struct appender {
    // Owned without a destructor, so each appender must end with finish(), which closes the file.
    FILE * f;
    // Refers to the caller's counter, so the total is there even when saving fails.
    uint64_t & written;
    // Once false it stays false; later writes are skipped but still counted.
    bool ok = true;

    void bytes(const void * p, size_t n) {
        written += n;
        if (ok && n > 0 && fwrite(p, 1, n, f) != n) {
            ok = false;
        }
    }
    // Lowest byte first, whatever the machine's byte order; n may be at most 8. The checkpoint
    // magic 0x504B4353 becomes 53 43 4B 50, which reads "SCKP" in the file.
    void uint(uint64_t v, size_t n) {
        uint8_t b[8];
        for (size_t i = 0; i < n; i++) {
            b[i] = (uint8_t) (v >> (8 * i));
        }
        bytes(b, n);
    }
    // An 8-byte length, then the raw content. The elements must be single bytes, since size() is
    // used as the byte count.
    template <typename V> void block(const V & data) {
        uint((uint64_t) data.size(), 8);
        bytes(data.data(), data.size());
    }
    // Flushes and closes; false when any write, the flush or the close failed.
    bool finish() {
        // The call stands before "&& ok" so that it runs even after a failed write; the same order
        // below makes sure the file gets closed.
        ok = fflush(f) == 0 && ok;
        ok = fclose(f) == 0 && ok;
        f = nullptr;
        return ok;
    }
};

// Reads at a position of an open file that knows its size.
struct reader {
    file_ptr f;
    uint64_t size = 0;

    // Finds the size by seeking to the end, then moves to offset. An offset equal to the size
    // still opens; the first read then fails, which the loaders treat as no appendix.
    bool open(const std::string & path, uint64_t offset) {
        f.reset(fopen(path.c_str(), "rb"));
        if (!f || fseeko(f.get(), 0, SEEK_END) != 0) {
            return false;
        }
        const off_t end = ftello(f.get());
        if (end < 0) {
            return false;
        }
        size = (uint64_t) end;
        return size >= offset && fseeko(f.get(), (off_t) offset, SEEK_SET) == 0;
    }
    bool bytes(void * p, size_t n) { return n == 0 || fread(p, 1, n, f.get()) == n; }
    bool seek(uint64_t pos) { return fseeko(f.get(), (off_t) pos, SEEK_SET) == 0; }
    // Leaves v untouched on a short read; n may be at most 8, the size of b.
    bool uint(uint64_t & v, size_t n) {
        uint8_t b[8];
        if (!bytes(b, n)) {
            return false;
        }
        v = 0;
        for (size_t i = 0; i < n; i++) {
            v |= (uint64_t) b[i] << (8 * i);
        }
        return true;
    }
    // A failed read leaves v at 0.
    bool u32(uint32_t & v) {
        uint64_t w = 0;
        const bool ok = uint(w, 4);
        v = (uint32_t) w;
        return ok;
    }
    // A block of at most limit bytes; false when its length exceeds limit or the read fails.
    template <typename V> bool block(V & out, uint64_t len, uint64_t limit) {
        // Checked before the resize: a damaged length must not cause an allocation larger than the
        // caller's limit.
        if (len > limit) {
            return false;
        }
        out.resize((size_t) len);
        return bytes(out.data(), out.size());
    }
};

// The two -1 bounds cover the slot's whole sequence in the draft context; other slots' sequences
// stay.
void draft_seq_rm(server_context & ctx, const server_slot & slot) {
    if (ctx.ctx_dft != nullptr) {
        tarn_memory_seq_rm(tarn_get_memory(ctx.ctx_dft), slot.id, -1, -1);
    }
}

}   // namespace

// Layout: a 12-byte header (magic, version, count), then for each checkpoint 16 bytes of fixed
// fields and three blocks with their lengths. One checkpoint with 1000 bytes of target data and
// two empty blocks takes 12 + 16 + 24 + 1000 = 1052 bytes. load_slot_checkpoints reads the fields
// in this same order.
bool save_slot_checkpoints(server_context & ctx, const std::string & path, const server_slot & slot,
                           uint64_t & written) {
    (void) ctx;
    written = 0;
    const auto & list = slot.prompt.checkpoints;
    if (list.empty()) {
        return true;
    }
    FILE * f = fopen(path.c_str(), "ab");
    if (f == nullptr) {
        SLT_LOG(LOG_WRN, __func__, slot, "failed to append context checkpoints to '%s'\n", path.c_str());
        return false;
    }
    appender w{f, written};
    w.uint(SLOT_CHECKPOINT_APPENDIX_MAGIC, 4);
    w.uint(SLOT_APPENDIX_VERSION, 4);
    w.uint((uint32_t) list.size(), 4);
    for (const auto & c : list) {
        w.uint((uint64_t) c->n_tokens, 8);
        // A negative position is stored as its 32-bit pattern, which the loader turns back into a
        // signed value.
        w.uint((uint32_t) c->pos_min, 4);
        w.uint((uint32_t) c->pos_max, 4);
        w.block(c->data_tgt);
        w.block(c->data_dft);
        w.block(c->data_spec);
    }
    // The bytes already written stay in the file; on loading, the length checks reject an appendix
    // that was cut short.
    if (!w.finish()) {
        SLT_LOG(LOG_WRN, __func__, slot, "failed to append context checkpoints to '%s' - the appendix is incomplete\n",
                path.c_str());
        return false;
    }
    SLT_LOG(LOG_INF, __func__, slot, "appended %u context checkpoint(s) (%.3f MiB) to '%s'\n", (unsigned) list.size(),
            mib_f(written), path.c_str());
    return true;
}

// Layout: magic and version (4 bytes each), the draft state's length (8) and its data, then the
// decoder state's length (8) and its data. The draft length is asked for first because it precedes
// the data in the file.
bool save_slot_draft(server_context & ctx, const std::string & path, const server_slot & slot, uint64_t & written) {
    written = 0;
    // the draft state goes from the context to the stream in place: no buffer of its size
    const uint64_t d = ctx.ctx_dft != nullptr ? tarn_state_seq_get_size_ext(ctx.ctx_dft, slot.id, 0) : 0;
    std::vector<uint8_t> spec;
    // If the decoder gives no state, the draft context's part is still saved, with an empty block
    // after it.
    if (!common_speculative_save_state(ctx.spec.get(), slot.id, spec)) {
        spec.clear();
    }
    if (d == 0 && spec.empty()) {
        return true;
    }
    FILE * f = fopen(path.c_str(), "ab");
    if (f == nullptr) {
        SLT_LOG(LOG_WRN, __func__, slot, "failed to append the draft state to '%s'\n", path.c_str());
        return false;
    }
    appender w{f, written};
    w.uint(SLOT_DRAFT_APPENDIX_MAGIC, 4);
    w.uint(SLOT_APPENDIX_VERSION, 4);
    w.uint(d, 8);
    if (d > 0) {
        const auto put = [](const void * src, size_t size, void * user) {
            appender & a = *static_cast<appender *>(user);
            a.bytes(src, size);
            return a.ok;
        };
        // a state that changed size between the two calls leaves the block incomplete
        w.ok = tarn_state_seq_write_ext(ctx.ctx_dft, slot.id, 0, put, &w) == d && w.ok;
    }
    w.block(spec);
    if (!w.finish()) {
        SLT_LOG(LOG_WRN, __func__, slot, "failed to append the draft state to '%s' - the draft state is incomplete\n",
                path.c_str());
        return false;
    }
    SLT_LOG(LOG_INF, __func__, slot, "appended the draft state (%.3f MiB) to '%s'\n", mib_f(written), path.c_str());
    return true;
}

// Nothing in the slot's list changes until the whole appendix has been read, so each return of 0
// leaves the previous checkpoints in place.
uint64_t load_slot_checkpoints(server_context & ctx, const std::string & path, uint64_t offset, server_slot & slot) {
    reader r;
    uint32_t magic = 0;
    if (!r.open(path, offset) || !r.u32(magic) || magic != SLOT_CHECKPOINT_APPENDIX_MAGIC) {
        return 0;
    }
    uint32_t version = 0;
    uint32_t count = 0;
    if (!r.u32(version) || !r.u32(count) || version != SLOT_APPENDIX_VERSION) {
        SLT_LOG(LOG_WRN, __func__, slot, "invalid context checkpoint appendix in '%s' - ignored\n", path.c_str());
        return 0;
    }

    // Counted from the appendix's start, as is consumed, which begins at 12 for the magic, version
    // and count already read.
    const uint64_t remaining = r.size - offset;
    const int64_t keep = ctx.params_base.ctx_checkpoints;
    uint64_t consumed = 12;
    std::vector<common_prompt_checkpoint_ptr> list;
    for (uint32_t i = 0; i < count; i++) {
        auto c = std::make_shared<common_prompt_checkpoint>();
        uint64_t n_tokens = 0;
        uint64_t pos_min = 0;
        uint64_t pos_max = 0;
        bool ok = r.uint(n_tokens, 8) && r.uint(pos_min, 4) && r.uint(pos_max, 4);
        consumed += 16;
        // the length field itself must fit before its block is even considered
        auto block = [&](auto & data) {
            uint64_t len = 0;
            // The test for consumed + 8 also keeps the subtraction from wrapping below zero. With
            // remaining 100 and consumed 28, the block may have at most 64 bytes. After one
            // failure ok stays false, and the following blocks read nothing.
            ok = ok && remaining >= consumed + 8 && r.uint(len, 8) && r.block(data, len, remaining - consumed - 8);
            consumed += 8 + (ok ? len : 0);
        };
        block(c->data_tgt);
        block(c->data_dft);
        block(c->data_spec);
        if (!ok) {
            SLT_LOG(LOG_WRN, __func__, slot, "truncated context checkpoint appendix in '%s' - ignored\n", path.c_str());
            return 0;
        }
        // A checkpoint without target state could not be restored, so the appendix as a whole is
        // rejected.
        if (c->empty_tgt()) {
            SLT_LOG(LOG_WRN, __func__, slot, "invalid context checkpoint appendix in '%s' - ignored\n", path.c_str());
            return 0;
        }
        c->set_range((int64_t) n_tokens, (int32_t) (uint32_t) pos_min, (int32_t) (uint32_t) pos_max);
        list.push_back(std::move(c));
        // Dropping from the front keeps the last ones of the file and holds at most one more than
        // the limit in memory. The loop still reads the rest, because the returned length must
        // cover the whole appendix.
        if ((int64_t) list.size() > keep) {
            list.erase(list.begin());
        }
    }

    // A trial load of the last checkpoint shows whether the draft data suits this draft context.
    // The trial state is removed again either way; on a mismatch only the draft data goes, and the
    // target data stays usable.
    if (ctx.ctx_dft != nullptr && !list.empty() && !list.back()->data_dft.empty()) {
        const bool fits = list.back()->load_dft(ctx.ctx_dft, slot.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
        draft_seq_rm(ctx, slot);
        if (!fits) {
            SLT_LOG(LOG_WRN, __func__, slot,
                    "draft context checkpoint data in '%s' does not match the draft context - dropped\n", path.c_str());
            for (auto & c : list) {
                c->drop_dft();
            }
        }
    }

    slot.prompt.checkpoints = std::move(list);
    SLT_LOG(LOG_INF, __func__, slot, "restored %zu context checkpoint(s) from '%s'\n", slot.prompt.checkpoints.size(),
            path.c_str());
    return consumed;
}

uint64_t load_slot_draft(server_context & ctx, const std::string & path, uint64_t offset, server_slot & slot) {
    // Done before looking for the appendix, so that a file without one does not leave the previous
    // draft state behind.
    draft_seq_rm(ctx, slot);

    reader r;
    uint32_t magic = 0;
    if (!r.open(path, offset) || !r.u32(magic) || magic != SLOT_DRAFT_APPENDIX_MAGIC) {
        return 0;
    }
    const uint64_t remaining = r.size - offset;
    uint32_t version = 0;
    uint64_t d = 0;
    uint64_t p = 0;
    std::vector<uint8_t> spec;
    // the version and D were read, so remaining >= 16; after D's block, remaining >= 24 + D. D's
    // block is skipped at first and streamed into the draft context once the rest proved sound.
    const bool ok = r.u32(version) && version == SLOT_APPENDIX_VERSION && r.uint(d, 8) && d <= remaining - 16 &&
                    r.seek(offset + 16 + d) && r.uint(p, 8) && r.block(spec, p, remaining - 24 - d);
    if (!ok) {
        SLT_LOG(LOG_WRN, __func__, slot, "invalid draft state in '%s' - ignored\n", path.c_str());
        return 0;
    }

    // 24 is magic 4, version 4 and two lengths of 8. With d = 1000 and p = 200 the appendix spans
    // 1224 bytes.
    const uint64_t consumed = 24 + d + p;
    if (d > 0) {
        const auto get = [](void * dst, size_t size, void * user) {
            return static_cast<reader *>(user)->bytes(dst, size);
        };
        // Goes back to the draft data skipped above. A failed read may have left part of a state,
        // so the sequence is cleared again; the decoder state is then not restored either, and the
        // full length is still returned.
        if (ctx.ctx_dft == nullptr || !r.seek(offset + 16) ||
            tarn_state_seq_read_ext(ctx.ctx_dft, slot.id, 0, (size_t) d, get, &r) != d) {
            draft_seq_rm(ctx, slot);
            SLT_LOG(LOG_WRN, __func__, slot, "draft state in '%s' does not match the draft context - dropped\n",
                    path.c_str());
            return consumed;
        }
    }
    if (p > 0) {
        common_speculative_restore_state(ctx.spec.get(), slot.id, spec);
    }
    SLT_LOG(LOG_INF, __func__, slot, "restored the draft state (%.3f MiB) from '%s'\n", mib_f(consumed), path.c_str());
    return consumed;
}
