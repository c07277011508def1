/*
 * Saves and restores a state made of plain bytes and tensor slices, through a host buffer, a file,
 * caller callbacks or staging buffers kept per buffer type, with a counting writer to size the
 * byte part. File and callback objects move tensor data inside each call. Host and device objects
 * move plain bytes at once but only record tensor slices, and transfer those in one go in their
 * destructors. The tensors and the memory behind them must therefore stay valid until the object
 * is destroyed, and the result is complete only after that. A device restore needs staging records
 * already filled with the same byte total for each buffer type.
 */
#include "tarn-state-io.h"

#include "nabla-alloc.h"
#include "base/tarn-impl.h"
#include "loader/tarn-mmap.h"

#include <cstring>
#include <stdexcept>

namespace {

[[noreturn]] void end_of_buffer() { throw std::runtime_error("unexpectedly reached end of buffer"); }

// Runs the batched host transfer of the pending pieces: get (save) or set (restore).
void transfer_host(const std::vector<tarn_io_piece> & pieces, uint8_t * data, const uint8_t * cdata) {
    if (pieces.empty()) {
        return;
    }
    // The batched calls take parallel arrays, so each piece is split over four of them. The
    // positions count from the start of the host buffer, which lets tensor data sit between plain
    // bytes.
    std::vector<nabla_tensor *> tensors;
    std::vector<size_t> offsets;
    std::vector<size_t> sizes;
    std::vector<size_t> positions;
    for (const auto & p : pieces) {
        tensors.push_back(p.tensor);
        offsets.push_back(p.offset);
        sizes.push_back(p.size);
        positions.push_back(p.pos);
    }
    // A caller passes exactly one of the two pointers, and the non-null one decides the direction.
    if (data != nullptr) {
        nabla_backend_tensor_get_n(tensors.data(), data, offsets.data(), sizes.data(), positions.data(), pieces.size());
    } else {
        nabla_backend_tensor_set_n(tensors.data(), cdata, offsets.data(), sizes.data(), positions.data(),
                                   pieces.size());
    }
}

// Pieces grouped by the buffer type of the buffer holding their tensor: indices in creation order
// and the byte total.
struct piece_group {
    std::vector<size_t> idx;
    uint64_t total = 0;
};

std::map<nabla_backend_buffer_type_t, piece_group> group_pieces(const std::vector<tarn_io_piece> & pieces) {
    std::map<nabla_backend_buffer_type_t, piece_group> groups;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const nabla_tensor * t = pieces[i].tensor;
        // A view's memory belongs to the tensor it was cut from, so the buffer is looked up there.
        nabla_backend_buffer_t b = t->view_src != nullptr ? t->view_src->buffer : t->buffer;
        piece_group & g = groups[nabla_backend_buffer_get_type(b)];
        g.idx.push_back(i);
        g.total += pieces[i].size;
    }
    return groups;
}

// Converts bytes to elements through whole blocks: with 32 elements in an 18-byte block, 36 bytes
// give 2 * 32 = 64. The division would silently drop a partial block, so callers first assert that
// the size is a multiple of the block size.
int64_t piece_elements(const nabla_tensor * t, size_t size) {
    return (int64_t) (size / nabla_type_size(t->type)) * nabla_blck_size(t->type);
}

// The context has room for the headers of n_tensors tensors and no tensor data, so the count must
// cover every view and tensor the caller will create in it.
nabla_context * no_alloc_context(size_t n_tensors) {
    nabla_init_params p = {};
    p.mem_size = n_tensors * nabla_tensor_overhead();
    p.mem_buffer = nullptr;
    p.no_alloc = true;
    return nabla_init(p);
}

}   // namespace

// ---- staging records ----

tarn_io_mbuf::~tarn_io_mbuf() {
    reset_buffer(nullptr);
    reset_context(nullptr);
}

// Takes ownership of b and frees the buffer held before. Passing the buffer already held changes
// nothing, and null just releases it.
void tarn_io_mbuf::reset_buffer(nabla_backend_buffer_t b) {
    if (buf != nullptr && buf != b) {
        nabla_backend_buffer_free(buf);
    }
    buf = b;
}

// Takes ownership in the same way. The tensors listed in org and cpy live in the context, so both
// lists must be replaced after a switch to another one.
void tarn_io_mbuf::reset_context(nabla_context * c) {
    if (ctx != nullptr && ctx != c) {
        nabla_free(ctx);
    }
    ctx = c;
}

// ---- counting ----

void tarn_io_write_dummy::write(const void * /*src*/, size_t size) { count_ += size; }

// With device_ set, tensor data goes to staging buffers and takes no room in the byte buffer. The
// count then covers plain bytes only, in step with tarn_io_write_device, whose write_tensor
// doesn't advance its position either.
void tarn_io_write_dummy::write_tensor(const nabla_tensor * /*tensor*/, size_t /*offset*/, size_t size) {
    if (!device_) {
        count_ += size;
    }
}

// ---- host buffer ----

tarn_io_write_host::~tarn_io_write_host() { transfer_host(pieces_, start_, nullptr); }

void tarn_io_write_host::write(const void * src, size_t size) {
    // buf_size_ is the room still left, not the capacity. Checking it first means a call that
    // throws has changed nothing.
    if (size > buf_size_) {
        end_of_buffer();
    }
    memcpy(ptr_, src, size);
    ptr_ += size;
    total_ += size;
    buf_size_ -= size;
}

// Reserves room in the buffer and leaves the filling to the destructor. After 16 plain bytes, a
// 64-byte slice is recorded at position 16 and the next write lands at 80. The tensor is read only
// at destruction, so changes made to it before then end up in the saved state.
void tarn_io_write_host::write_tensor(const nabla_tensor * tensor, size_t offset, size_t size) {
    if (size > buf_size_) {
        end_of_buffer();
    }
    pieces_.push_back({const_cast<nabla_tensor *>(tensor), offset, size, (size_t) (ptr_ - start_)});
    ptr_ += size;
    total_ += size;
    buf_size_ -= size;
}

// The recorded tensors receive their values here, so until this point they still hold their old
// contents.
tarn_io_read_host::~tarn_io_read_host() { transfer_host(pieces_, nullptr, start_); }

void tarn_io_read_host::read(void * dst, size_t size) {
    if (size > buf_size_) {
        end_of_buffer();
    }
    memcpy(dst, ptr_, size);
    ptr_ += size;
    total_ += size;
    buf_size_ -= size;
}

void tarn_io_read_host::read_tensor(nabla_tensor * tensor, size_t offset, size_t size) {
    if (size > buf_size_) {
        end_of_buffer();
    }
    pieces_.push_back({tensor, offset, size, (size_t) (ptr_ - start_)});
    ptr_ += size;
    total_ += size;
    buf_size_ -= size;
}

// ---- file ----

void tarn_io_write_file::write(const void * src, size_t size) {
    file_->write_raw(src, size);
    total_ += size;
}

void tarn_io_write_file::write_tensor(const nabla_tensor * tensor, size_t offset, size_t size) {
    // The scratch buffer is a member, so its storage can serve later calls. The total is advanced
    // by write, not here.
    scratch_.resize(size);
    nabla_backend_tensor_get(tensor, scratch_.data(), offset, size);
    write(scratch_.data(), size);
}

void tarn_io_read_file::read(void * dst, size_t size) {
    file_->read_raw(dst, size);
    total_ += size;
}

void tarn_io_read_file::read_tensor(nabla_tensor * tensor, size_t offset, size_t size) {
    scratch_.resize(size);
    read(scratch_.data(), size);
    nabla_backend_tensor_set(tensor, scratch_.data(), offset, size);
}

// ---- caller's callbacks ----

namespace {

// The tensor's bytes at offset when they sit in host memory, else null.
uint8_t * host_bytes(const nabla_tensor * tensor, size_t offset) {
    // A view's own data pointer already includes its place in the base tensor, so only the buffer
    // check goes through the base. Null sends the caller through its scratch buffer.
    const nabla_tensor * base = tensor->view_src != nullptr ? tensor->view_src : tensor;
    if (base->buffer == nullptr || !nabla_backend_buffer_is_host(base->buffer) || tensor->data == nullptr) {
        return nullptr;
    }
    return (uint8_t *) tensor->data + offset;
}

}   // namespace

void tarn_io_write_fn::write(const void * src, size_t size) {
    // An empty piece never reaches the callback, so it can't fail. The total grows only after the
    // callback has succeeded.
    if (size > 0 && !fn_(src, size, user_data_)) {
        throw std::runtime_error("state write failed");
    }
    total_ += size;
}

void tarn_io_write_fn::write_tensor(const nabla_tensor * tensor, size_t offset, size_t size) {
    if (const uint8_t * p = host_bytes(tensor, offset)) {
        write(p, size);
        return;
    }
    scratch_.resize(size);
    nabla_backend_tensor_get(tensor, scratch_.data(), offset, size);
    write(scratch_.data(), size);
}

void tarn_io_read_fn::read(void * dst, size_t size) {
    // Comparing with the remainder avoids the overflow that total_ + size could run into, and this
    // check keeps total_ from passing limit_. With a limit of 100 and 90 bytes read, 10 more pass
    // and 11 throw before the callback is asked.
    if (size > limit_ - total_) {
        end_of_buffer();
    }
    if (size > 0 && !fn_(dst, size, user_data_)) {
        throw std::runtime_error("state read failed");
    }
    total_ += size;
}

void tarn_io_read_fn::read_tensor(nabla_tensor * tensor, size_t offset, size_t size) {
    if (uint8_t * p = host_bytes(tensor, offset)) {
        read(p, size);
        return;
    }
    scratch_.resize(size);
    // Reading into scratch first means a failed read throws before the tensor is touched.
    read(scratch_.data(), size);
    nabla_backend_tensor_set(tensor, scratch_.data(), offset, size);
}

// ---- device staging ----

void tarn_io_write_device::write(const void * src, size_t size) {
    if (size > buf_size_) {
        end_of_buffer();
    }
    memcpy(ptr_, src, size);
    ptr_ += size;
    total_ += size;
    buf_size_ -= size;
}

void tarn_io_write_device::write_tensor(const nabla_tensor * tensor, size_t offset, size_t size) {
    // The position is left at 0 because it is not used here: the data never enters the byte
    // buffer.
    pieces_.push_back({const_cast<nabla_tensor *>(tensor), offset, size, 0});
}

tarn_io_write_device::~tarn_io_write_device() {
    if (pieces_.empty()) {
        return;
    }
    std::vector<nabla_tensor *> srcs;
    std::vector<nabla_tensor *> dsts;
    for (auto & entry : group_pieces(pieces_)) {
        nabla_backend_buffer_type_t buft = entry.first;
        const piece_group & g = entry.second;
        // Each piece needs two headers, a view of the live tensor and a flat staging tensor of the
        // same type and length.
        nabla_context * ctx = no_alloc_context(2 * g.idx.size());
        std::vector<nabla_tensor *> org;
        std::vector<nabla_tensor *> cpy;
        for (size_t i : g.idx) {
            const tarn_io_piece & winfo = pieces_[i];
            NABLA_ASSERT(winfo.size % nabla_type_size(winfo.tensor->type) == 0);
            const int64_t ne = piece_elements(winfo.tensor, winfo.size);
            org.push_back(nabla_view_1d(ctx, winfo.tensor, ne, winfo.offset));
            cpy.push_back(nabla_new_tensor_1d(ctx, winfo.tensor->type, ne));
        }

        // The record outlives a single save, so its buffer can be used again when the next save
        // has a matching layout.
        tarn_io_mbuf & mbuf = staging_[buft];
        // The staging tensors are kept only if every slice has the same shape, source tensor and
        // offset as last time. The stored views then already point at the right data, and the
        // context just built is dropped.
        bool reuse = mbuf.buf != nullptr && mbuf.org.size() == org.size() && mbuf.total == g.total;
        for (size_t i = 0; reuse && i < org.size(); ++i) {
            reuse = nabla_are_same_shape(mbuf.org[i], org[i]) && mbuf.org[i]->view_src == org[i]->view_src &&
                    mbuf.org[i]->view_offs == org[i]->view_offs;
        }
        if (reuse) {
            nabla_free(ctx);
        } else if (mbuf.buf != nullptr && mbuf.total == g.total &&
                   nabla_backend_alloc_ctx_tensors_from_buft_size(ctx, buft) <=
                       nabla_backend_buffer_get_size(mbuf.buf)) {
            // same bytes in another split: lay the new staging tensors out in the buffer we have
            // (only when they fit with their alignment padding)
            mbuf.n = (uint32_t) org.size();
            mbuf.total = g.total;
            mbuf.reset_context(ctx);
            mbuf.org = org;
            mbuf.cpy = cpy;
            // Placement starts again at the beginning of the buffer, so this save overwrites the
            // previous one.
            nabla_tallocr talloc = nabla_tallocr_new(mbuf.buf);
            for (size_t i = 0; i < org.size(); ++i) {
                nabla_backend_view_init(mbuf.org[i]);
                nabla_tallocr_alloc(&talloc, mbuf.cpy[i]);
            }
        } else {
            // The old buffer is released before the new one is allocated, so the two never occupy
            // device memory together.
            mbuf.reset_buffer(nullptr);
            mbuf.n = (uint32_t) org.size();
            mbuf.total = g.total;
            mbuf.reset_context(ctx);
            mbuf.org = org;
            mbuf.cpy = cpy;
            mbuf.reset_buffer(nabla_backend_alloc_ctx_tensors_from_buft(ctx, buft));
            TARN_LOG_INFO("%s: allocated '%s' buffer %.3f MiB\n", "~tarn_io_write_device",
                          nabla_backend_buft_name(buft), (double) g.total / 1048576.0);
        }
        srcs.insert(srcs.end(), mbuf.org.begin(), mbuf.org.end());
        dsts.insert(dsts.end(), mbuf.cpy.begin(), mbuf.cpy.end());
    }
    // The lists have gathered the pieces of all buffer types, so a single batched call copies
    // everything.
    nabla_backend_tensor_copy_n(srcs.data(), dsts.data(), srcs.size());
}

void tarn_io_read_device::read(void * dst, size_t size) {
    if (size > buf_size_) {
        end_of_buffer();
    }
    memcpy(dst, ptr_, size);
    ptr_ += size;
    total_ += size;
    buf_size_ -= size;
}

void tarn_io_read_device::read_tensor(nabla_tensor * tensor, size_t offset, size_t size) {
    pieces_.push_back({tensor, offset, size, 0});
}

// Abandons a restore: the destructor then copies nothing, and its check that all plain bytes were
// consumed still holds.
void tarn_io_read_device::discard() {
    pieces_.clear();
    buf_size_ = 0;
}

tarn_io_read_device::~tarn_io_read_device() {
    if (!pieces_.empty()) {
        for (auto & entry : group_pieces(pieces_)) {
            const piece_group & g = entry.second;
            nabla_context * ctx = no_alloc_context(g.idx.size());
            std::vector<nabla_tensor *> views;
            for (size_t i : g.idx) {
                const tarn_io_piece & rinfo = pieces_[i];
                NABLA_ASSERT(rinfo.size % nabla_type_size(rinfo.tensor->type) == 0);
                nabla_tensor * v =
                    nabla_view_1d(ctx, rinfo.tensor, piece_elements(rinfo.tensor, rinfo.size), rinfo.offset);
                nabla_backend_view_init(v);
                views.push_back(v);
            }
            auto it = staging_.find(entry.first);
            if (it == staging_.end() || it->second.buf == nullptr || it->second.total != g.total) {
                NABLA_ABORT("%s: memory buffer mismatch\n", "~tarn_io_read_device");
            }
            const tarn_io_mbuf & mbuf_cur = it->second;
            // Pieces are matched by position and byte size. If all agree, the staged tensors can
            // be copied straight into the views.
            bool same = mbuf_cur.cpy.size() == views.size();
            for (size_t i = 0; same && i < views.size(); ++i) {
                same = nabla_nbytes(mbuf_cur.cpy[i]) == nabla_nbytes(views[i]);
            }
            if (same) {
                nabla_backend_tensor_copy_n(mbuf_cur.cpy.data(), views.data(), views.size());
                nabla_free(ctx);
                continue;
            }
            // re-cut the staged tensors and the destination views into matching chunks
            nabla_context * cut = no_alloc_context(2 * (mbuf_cur.cpy.size() + views.size()));
            std::vector<nabla_tensor *> srcs;
            std::vector<nabla_tensor *> dsts;
            const size_t total = (size_t) g.total;
            size_t pos = 0;
            size_t src_start = 0;
            size_t dst_start = 0;
            size_t si = 0;
            size_t di = 0;
            // Walks both lists as one byte range and cuts wherever either has a boundary. Staged
            // sizes 64 and 32 against views of 48 and 48 give cuts ending at 48, 64 and 96; the
            // middle one copies 16 bytes from offset 48 of the first staged tensor to the start of
            // the second view.
            while (pos < total) {
                NABLA_ASSERT(si < mbuf_cur.cpy.size() && di < views.size());
                nabla_tensor * src_t = mbuf_cur.cpy[si];
                nabla_tensor * dst_t = views[di];
                const size_t src_end = src_start + nabla_nbytes(src_t);
                const size_t dst_end = dst_start + nabla_nbytes(dst_t);
                const size_t end = std::min(src_end, dst_end);
                const size_t n_copy = end - pos;
                NABLA_ASSERT(n_copy % nabla_type_size(src_t->type) == 0);
                const int64_t ne = piece_elements(src_t, n_copy);
                nabla_tensor * a = nabla_view_1d(cut, src_t, ne, pos - src_start);
                nabla_tensor * b = nabla_view_1d(cut, dst_t, ne, pos - dst_start);
                nabla_backend_view_init(a);
                nabla_backend_view_init(b);
                srcs.push_back(a);
                dsts.push_back(b);
                pos = end;
                // When both ends coincide, both sides advance.
                if (end == src_end) {
                    ++si;
                    src_start = src_end;
                }
                if (end == dst_end) {
                    ++di;
                    dst_start = dst_end;
                }
            }
            const size_t src_pos = src_start;
            const size_t dst_pos = dst_start;
            NABLA_ASSERT(src_pos == total && dst_pos == total);
            // The walk stops as soon as all bytes are covered, so only empty pieces may be left on
            // either side.
            for (size_t i = si; i < mbuf_cur.cpy.size(); ++i) {
                NABLA_ASSERT(nabla_nbytes(mbuf_cur.cpy[i]) == 0);
            }
            for (size_t i = di; i < views.size(); ++i) {
                NABLA_ASSERT(nabla_nbytes(views[i]) == 0);
            }
            // The copy has to come before the two contexts are freed, since they hold the tensors
            // it works on.
            nabla_backend_tensor_copy_n(srcs.data(), dsts.data(), srcs.size());
            nabla_free(cut);
            nabla_free(ctx);
        }
    }
    size_t buf_size = buf_size_;
    // Every plain byte must have been read by now, unless discard was called; leftovers mean the
    // reader and the saved layout disagree.
    NABLA_ASSERT(buf_size == 0);
}
