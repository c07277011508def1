// Sequence state of a context: the memory module's state of one sequence (or all) in a caller's
// buffer, with the rows in the buffer or staged on the device, and in "nbsq" files with the
// caller's token words.
#include "tarn-context.h"
#include "base/tarn-impl.h"
#include "loader/tarn-mmap.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// Leads each buffer and stream written here, and the readers compare it before using a later
// field. The file functions use TARN_STATE_SEQ_MAGIC and a version instead, so a saved file is not
// valid input for state_seq_set_data.
const uint32_t SEQ_STATE_MAGIC = 0xaf143cd8u;

// Header of a buffer: magic, source sequence id and, for device-staged saves, the save generation.
size_t header_size(uint32_t flags) {
    // Must equal what state_seq_get_data writes ahead of the memory state: 8 bytes for a host
    // buffer, 16 with device staging. The sequence id is counted as a uint32_t, so a wider
    // tarn_seq_id would make the reported size too small.
    return 2 * sizeof(uint32_t) + ((flags & TARN_STATE_SEQ_FLAGS_DEVICE_STAGING) != 0 ? sizeof(uint64_t) : 0);
}

}   // namespace

// Runs the same memory->state_write as a real save, against a writer that is handed the header
// size up front because no header fields are written here. Pass the flags of the later save, since
// staging changes the header. An error is logged and gives 0.
size_t tarn_context::state_seq_get_size(tarn_seq_id seq_id, uint32_t flags) {
    try {
        tarn_io_write_dummy io((flags & TARN_STATE_SEQ_FLAGS_DEVICE_STAGING) != 0, header_size(flags));
        if (memory) {
            memory->state_write(io, seq_id, flags);
        }
        return io.n_bytes();
    } catch (const std::exception & e) {
        TARN_LOG_ERROR("%s: error getting state size: %s\n", "state_seq_get_size", e.what());
        return 0;
    }
}

// Writes magic, source id, the generation when staging, then the memory state, in the order
// state_seq_set_data reads them. Returns the bytes counted, or 0 after a logged error, when dst
// may hold a partial state.
size_t tarn_context::state_seq_get_data(tarn_seq_id seq_id, uint8_t * dst, size_t size, uint32_t flags) {
    const bool device = (flags & TARN_STATE_SEQ_FLAGS_DEVICE_STAGING) != 0;
    std::unique_ptr<tarn_io_write_i> io;
    if (device) {
        // operator[] creates the storage entry on a sequence's first staged save and returns the
        // same entry on later ones. With one slot per sequence, only the latest staged save can be
        // restored.
        io = std::make_unique<tarn_io_write_device>(dst, size, mem_storage[seq_id]);
    } else {
        io = std::make_unique<tarn_io_write_host>(dst, size);
    }
    try {
        io->write(&SEQ_STATE_MAGIC, sizeof(SEQ_STATE_MAGIC));
        io->write(&seq_id, sizeof(seq_id));
        if (device) {
            // Counts up before the memory module stages any rows, so buffers from earlier saves
            // stop matching even if this save fails midway. A first save gets 1 and a second gets
            // 2, after which the buffer holding 1 is refused.
            const uint64_t generation = ++mem_storage_gen[seq_id];
            io->write(&generation, sizeof(generation));
        }
        if (memory) {
            memory->state_write(*io, seq_id, flags);
        }
        return io->n_bytes();
    } catch (const std::exception & e) {
        TARN_LOG_ERROR("%s: error saving state: %s\n", "state_seq_get_data", e.what());
        if (device) {
            // the staged rows no longer match any buffer handed out
            ++mem_storage_gen[seq_id];
        }
        return 0;
    }
}

// seq_id is the destination. The id inside the buffer names the source and only selects the staged
// rows, so a state can be restored into another sequence.
size_t tarn_context::state_seq_set_data(tarn_seq_id seq_id, const uint8_t * src, size_t size, uint32_t flags) {
    std::unique_ptr<tarn_io_read_i> io;
    try {
        if ((flags & TARN_STATE_SEQ_FLAGS_DEVICE_STAGING) != 0) {
            uint32_t magic = 0;
            tarn_seq_id src_seq = -1;
            uint64_t generation = 0;
            {
                // The device reader needs the source's storage at construction, and that is known
                // only once the header is read. A separate reader takes this look, so io still
                // starts at the first byte.
                tarn_io_read_host head(src, size);
                head.read(&magic, sizeof(magic));
                if (magic != SEQ_STATE_MAGIC) {
                    throw std::runtime_error("wrong sequence state magic");
                }
                head.read(&src_seq, sizeof(src_seq));
                head.read(&generation, sizeof(generation));
            }
            // Uses find, not operator[], because the id comes from the buffer and an unknown one
            // must not create an empty entry.
            auto it = mem_storage.find(src_seq);
            if (it == mem_storage.end()) {
                throw std::runtime_error("no device-staged state for sequence " + std::to_string(src_seq));
            }
            // a buffer from an earlier save would put the newer staged rows under older cells
            auto gen = mem_storage_gen.find(src_seq);
            if (gen == mem_storage_gen.end() || gen->second != generation) {
                throw std::runtime_error("device-staged state of sequence " + std::to_string(src_seq) +
                                         " was saved again since this buffer");
            }
            io = std::make_unique<tarn_io_read_device>(src, size, it->second);
        } else {
            io = std::make_unique<tarn_io_read_host>(src, size);
        }
        // For a staged buffer this walks again over header fields checked above, to bring io to
        // the start of the memory state. For a host buffer it is the first check of the magic.
        uint32_t magic = 0;
        io->read(&magic, sizeof(magic));
        if (magic != SEQ_STATE_MAGIC) {
            throw std::runtime_error("wrong sequence state magic");
        }
        tarn_seq_id src_seq = -1;
        io->read(&src_seq, sizeof(src_seq));
        if ((flags & TARN_STATE_SEQ_FLAGS_DEVICE_STAGING) != 0) {
            uint64_t generation = 0;
            io->read(&generation, sizeof(generation));
        }
        if (memory) {
            memory->state_read(*io, seq_id, flags);
        }
        return io->n_bytes();
    } catch (const std::exception & e) {
        TARN_LOG_ERROR("%s: error loading state: %s\n", "state_seq_set_data", e.what());
        // io is still null when the staged header was refused, as the reader is created only after
        // those checks.
        if (io) {
            io->discard();
        }
        return 0;
    }
}

// Produces the layout of an unstaged state_seq_get_data buffer through the callback. After a 0
// return the receiver may already hold part of the state and has to drop it.
size_t tarn_context::state_seq_write(tarn_seq_id seq_id, uint32_t flags, tarn_state_write_fn write, void * user_data) {
    // Staged rows live in this context's mem_storage, and the stream header has no generation to
    // tie them to a save.
    if ((flags & TARN_STATE_SEQ_FLAGS_DEVICE_STAGING) != 0 || write == nullptr) {
        TARN_LOG_ERROR("%s: device staging cannot be streamed\n", "state_seq_write");
        return 0;
    }
    try {
        tarn_io_write_fn io(write, user_data);
        io.write(&SEQ_STATE_MAGIC, sizeof(SEQ_STATE_MAGIC));
        io.write(&seq_id, sizeof(seq_id));
        if (memory) {
            memory->state_write(io, seq_id, flags);
        }
        return io.n_bytes();
    } catch (const std::exception & e) {
        TARN_LOG_ERROR("%s: error saving state: %s\n", "state_seq_write", e.what());
        return 0;
    }
}

size_t tarn_context::state_seq_read(tarn_seq_id seq_id, uint32_t flags, size_t size, tarn_state_read_fn read,
                                    void * user_data) {
    if ((flags & TARN_STATE_SEQ_FLAGS_DEVICE_STAGING) != 0 || read == nullptr) {
        TARN_LOG_ERROR("%s: device staging cannot be streamed\n", "state_seq_read");
        return 0;
    }
    try {
        tarn_io_read_fn io(read, user_data, size);
        uint32_t magic = 0;
        io.read(&magic, sizeof(magic));
        if (magic != SEQ_STATE_MAGIC) {
            throw std::runtime_error("wrong sequence state magic");
        }
        tarn_seq_id src_seq = -1;
        // The id has to be consumed to reach the memory state, but its value plays no part: the
        // state goes to seq_id.
        io.read(&src_seq, sizeof(src_seq));
        if (memory) {
            memory->state_read(io, seq_id, flags);
        }
        return io.n_bytes();
    } catch (const std::exception & e) {
        TARN_LOG_ERROR("%s: error loading state: %s\n", "state_seq_read", e.what());
        return 0;
    }
}

// The layout is magic, version and token count as three 32-bit words, then the tokens, then the
// memory state. With 10 tokens of four bytes each, the state begins at byte 52. Errors leave as
// exceptions, which tarn_state_seq_save_file turns into 0.
size_t tarn_context::state_seq_save_file(tarn_seq_id seq_id, const char * filepath, const tarn_token * tokens,
                                         size_t n_token_count) {
    // write beside the target and rename on success, so a failed save keeps the previous file
    const std::string final_path = filepath;
    const std::string tmp_path = final_path + ".tmp";
    size_t res = 0;
    try {
        // file is local to the try block, so it is destroyed before the rename below and, on an
        // exception, before the handler removes the temporary file.
        tarn_file file(tmp_path.c_str(), "wb");
        file.write_u32(TARN_STATE_SEQ_MAGIC);
        file.write_u32(TARN_STATE_SEQ_VERSION);
        file.write_u32((uint32_t) n_token_count);
        file.write_raw(tokens, sizeof(tarn_token) * n_token_count);
        tarn_io_write_file io(&file);
        if (memory) {
            memory->state_write(io, seq_id, 0);
        }
        res = file.tell();
        NABLA_ASSERT(res == sizeof(uint32_t) * 3 + sizeof(tarn_token) * n_token_count + io.n_bytes());
    } catch (...) {
        std::remove(tmp_path.c_str());
        throw;
    }
    if (std::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
        std::remove(tmp_path.c_str());
        throw std::runtime_error("cannot rename " + tmp_path + " to " + final_path);
    }
    return res;
}

// A null tokens_out asks for the token count only: the return value is the 12 header bytes and the
// sequence is left alone. Otherwise the tokens and then the state are loaded.
size_t tarn_context::state_seq_load_file(tarn_seq_id seq_id, const char * filepath, tarn_token * tokens_out,
                                         size_t n_token_capacity, size_t * n_token_count_out) {
    static const char * const TAG = "state_seq_load_file";
    tarn_file file(filepath, "rb");
    const uint32_t magic = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != TARN_STATE_SEQ_MAGIC || version != TARN_STATE_SEQ_VERSION) {
        TARN_LOG_ERROR("%s: unknown (magic, version) for sequence state file: %08x, %08x\n", TAG, magic, version);
        return 0;
    }
    const uint32_t n = file.read_u32();
    if (tokens_out == nullptr) {
        // Bounds the stored count by the bytes left, so that a caller does not size its array from
        // a damaged count. With 40 bytes left and four-byte tokens, up to 10 are accepted.
        const size_t room = (file.size() - file.tell()) / sizeof(tarn_token);
        if (n > room) {
            TARN_LOG_ERROR("%s: token count in sequence state file exceeds the file size! %u > %zu\n", TAG, n, room);
            return 0;
        }
        *n_token_count_out = n;
        return file.tell();
    }
    if (n > n_token_capacity) {
        TARN_LOG_ERROR("%s: token count in sequence state file exceeded capacity! %u > %zu\n", TAG, n,
                       n_token_capacity);
        return 0;
    }
    file.read_raw(tokens_out, sizeof(tarn_token) * n);
    *n_token_count_out = n;
    const size_t state_size = file.size() - file.tell();
    tarn_io_read_file io(&file);
    if (memory) {
        memory->state_read(io, seq_id, 0);
    }
    const size_t nread = io.n_bytes();
    // Also reached when the context has no memory module, as nothing is read then. tokens_out and
    // the count are already filled by this point, so the caller must go by the return value.
    if (nread == 0) {
        TARN_LOG_ERROR("%s: failed to restore sequence state\n", TAG);
        return 0;
    }
    NABLA_ASSERT(nread <= state_size);
    NABLA_ASSERT(nread + sizeof(uint32_t) * 3 + sizeof(tarn_token) * *n_token_count_out == file.tell());
    return file.tell();
}

// ---- public entry points ----

size_t tarn_state_seq_get_size(struct tarn_context * ctx, tarn_seq_id seq_id) {
    return ctx->state_seq_get_size(seq_id, 0);
}

size_t tarn_state_seq_get_size_ext(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags) {
    return ctx->state_seq_get_size(seq_id, flags);
}

size_t tarn_state_seq_get_data(struct tarn_context * ctx, uint8_t * dst, size_t size, tarn_seq_id seq_id) {
    // The state_seq_* members do not synchronize themselves, so the entry points that save or load
    // do it first.
    ctx->synchronize();
    return ctx->state_seq_get_data(seq_id, dst, size, 0);
}

size_t tarn_state_seq_get_data_ext(struct tarn_context * ctx, uint8_t * dst, size_t size, tarn_seq_id seq_id,
                                   uint32_t flags) {
    ctx->synchronize();
    return ctx->state_seq_get_data(seq_id, dst, size, flags);
}

size_t tarn_state_seq_set_data(struct tarn_context * ctx, const uint8_t * src, size_t size, tarn_seq_id dest_seq_id) {
    ctx->synchronize();
    return ctx->state_seq_set_data(dest_seq_id, src, size, 0);
}

size_t tarn_state_seq_set_data_ext(struct tarn_context * ctx, const uint8_t * src, size_t size, tarn_seq_id dest_seq_id,
                                   uint32_t flags) {
    ctx->synchronize();
    return ctx->state_seq_set_data(dest_seq_id, src, size, flags);
}

size_t tarn_state_seq_write_ext(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags,
                                tarn_state_write_fn write, void * user_data) {
    ctx->synchronize();
    return ctx->state_seq_write(seq_id, flags, write, user_data);
}

size_t tarn_state_seq_read_ext(struct tarn_context * ctx, tarn_seq_id dest_seq_id, uint32_t flags, size_t size,
                               tarn_state_read_fn read, void * user_data) {
    ctx->synchronize();
    return ctx->state_seq_read(dest_seq_id, flags, size, read, user_data);
}

size_t tarn_state_seq_save_file(struct tarn_context * ctx, const char * filepath, tarn_seq_id seq_id,
                                const tarn_token * tokens, size_t n_token_count) {
    ctx->synchronize();
    // The file members let exceptions through, unlike the buffer and stream ones, so they are
    // caught here before they reach the caller.
    try {
        return ctx->state_seq_save_file(seq_id, filepath, tokens, n_token_count);
    } catch (const std::exception & e) {
        TARN_LOG_ERROR("%s: error saving sequence state file: %s\n", "tarn_state_seq_save_file", e.what());
        return 0;
    }
}

size_t tarn_state_seq_load_file(struct tarn_context * ctx, const char * filepath, tarn_seq_id dest_seq_id,
                                tarn_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out) {
    ctx->synchronize();
    try {
        return ctx->state_seq_load_file(dest_seq_id, filepath, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & e) {
        TARN_LOG_ERROR("%s: error loading sequence state file: %s\n", "tarn_state_seq_load_file", e.what());
        return 0;
    }
}
