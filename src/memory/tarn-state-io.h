#pragma once
// Byte streams for memory-module state. A module writes plain values and tensor byte ranges to a
// writer and reads them back from a reader without knowing where they go: a counter (sizing), a
// caller's host buffer, an open file, or device-resident staging tensors (the plain values still
// go to the caller's buffer). Tensor transfers of host and device streams are deferred to the
// stream's destructor, which batches them; destroy a stream after the module returns and before
// the restored cache or the saved bytes are used.
#include "nabla-backend.h"
#include "nabla.h"
#include "tarn.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

struct tarn_file;

struct tarn_io_write_i {
    virtual ~tarn_io_write_i() = default;
    virtual void write(const void * src, size_t size) = 0;
    virtual void write_tensor(const struct nabla_tensor * tensor, size_t offset, size_t size) = 0;
    virtual size_t n_bytes() = 0;
};

struct tarn_io_read_i {
    virtual ~tarn_io_read_i() = default;
    virtual void read(void * dst, size_t size) = 0;
    virtual void read_tensor(struct nabla_tensor * tensor, size_t offset, size_t size) = 0;
    // Abandons the tensor transfers not yet performed (a failed restore).
    virtual void discard() = 0;
    virtual size_t n_bytes() = 0;
};

// One deferred transfer: a tensor range and, for host streams, where its bytes sit in the buffer.
struct tarn_io_piece {
    struct nabla_tensor * tensor;
    size_t offset;
    size_t size;
    size_t pos;
};

// Device-resident staging of one sequence for one buffer type: views of the saved tensor ranges
// and staging tensors of the same types and element counts, in piece order.
struct tarn_io_mbuf {
    uint32_t n = 0;
    uint64_t total = 0;
    nabla_backend_buffer_t buf = nullptr;
    struct nabla_context * ctx = nullptr;
    std::vector<struct nabla_tensor *> org;
    std::vector<struct nabla_tensor *> cpy;

    tarn_io_mbuf() = default;
    tarn_io_mbuf(const tarn_io_mbuf &) = delete;
    tarn_io_mbuf & operator=(const tarn_io_mbuf &) = delete;
    ~tarn_io_mbuf();
    void reset_buffer(nabla_backend_buffer_t b);
    void reset_context(struct nabla_context * c);
};

// The staging records of one sequence, by buffer type; kept by the context per sequence id.
using tarn_io_mbuf_map = std::map<nabla_backend_buffer_type_t, tarn_io_mbuf>;

// Counts bytes; with the device flag tensor bytes are not counted (a device save keeps them off the buffer).
class tarn_io_write_dummy : public tarn_io_write_i {
public:
    tarn_io_write_dummy(bool device, size_t count = 0) : device_(device), count_(count) {}
    void write(const void * src, size_t size) override;
    void write_tensor(const struct nabla_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return count_; }

private:
    bool device_;
    size_t count_;
};

class tarn_io_write_host : public tarn_io_write_i {
public:
    tarn_io_write_host(uint8_t * buffer, size_t size) : ptr_(buffer), start_(buffer), buf_size_(size) {}
    ~tarn_io_write_host() override;
    void write(const void * src, size_t size) override;
    void write_tensor(const struct nabla_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return total_; }

private:
    uint8_t * ptr_;
    uint8_t * start_;
    size_t buf_size_;
    size_t total_ = 0;
    std::vector<tarn_io_piece> pieces_;
};

class tarn_io_read_host : public tarn_io_read_i {
public:
    tarn_io_read_host(const uint8_t * buffer, size_t size) : ptr_(buffer), start_(buffer), buf_size_(size) {}
    ~tarn_io_read_host() override;
    void read(void * dst, size_t size) override;
    void read_tensor(struct nabla_tensor * tensor, size_t offset, size_t size) override;
    void discard() override { pieces_.clear(); }
    size_t n_bytes() override { return total_; }

private:
    const uint8_t * ptr_;
    const uint8_t * start_;
    size_t buf_size_;
    size_t total_ = 0;
    std::vector<tarn_io_piece> pieces_;
};

class tarn_io_write_file : public tarn_io_write_i {
public:
    explicit tarn_io_write_file(tarn_file * file) : file_(file) {}
    void write(const void * src, size_t size) override;
    void write_tensor(const struct nabla_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return total_; }

private:
    tarn_file * file_;
    size_t total_ = 0;
    std::vector<uint8_t> scratch_;
};

class tarn_io_read_file : public tarn_io_read_i {
public:
    explicit tarn_io_read_file(tarn_file * file) : file_(file) {}
    void read(void * dst, size_t size) override;
    void read_tensor(struct nabla_tensor * tensor, size_t offset, size_t size) override;
    void discard() override {}
    size_t n_bytes() override { return total_; }

private:
    tarn_file * file_;
    size_t total_ = 0;
    std::vector<uint8_t> scratch_;
};

// Everything goes straight to a caller's callback; ranges of host tensors are passed in place.
class tarn_io_write_fn : public tarn_io_write_i {
public:
    tarn_io_write_fn(tarn_state_write_fn fn, void * user_data) : fn_(fn), user_data_(user_data) {}
    void write(const void * src, size_t size) override;
    void write_tensor(const struct nabla_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return total_; }

private:
    tarn_state_write_fn fn_;
    void * user_data_;
    size_t total_ = 0;
    std::vector<uint8_t> scratch_;
};

// Everything comes straight from a caller's callback, at most limit bytes; ranges of host tensors
// are read in place (a failed restore rolls the cells back, so partly written rows stay unused).
class tarn_io_read_fn : public tarn_io_read_i {
public:
    tarn_io_read_fn(tarn_state_read_fn fn, void * user_data, size_t limit) :
        fn_(fn), user_data_(user_data), limit_(limit) {}
    void read(void * dst, size_t size) override;
    void read_tensor(struct nabla_tensor * tensor, size_t offset, size_t size) override;
    void discard() override {}
    size_t n_bytes() override { return total_; }

private:
    tarn_state_read_fn fn_;
    void * user_data_;
    size_t limit_;
    size_t total_ = 0;
    std::vector<uint8_t> scratch_;
};

// Plain bytes go to the caller's buffer; tensor ranges are copied into the sequence's staging
// tensors on the device when the writer is destroyed.
class tarn_io_write_device : public tarn_io_write_i {
public:
    tarn_io_write_device(uint8_t * buffer, size_t size, tarn_io_mbuf_map & staging) :
        ptr_(buffer), buf_size_(size), staging_(staging) {}
    ~tarn_io_write_device() override;
    void write(const void * src, size_t size) override;
    void write_tensor(const struct nabla_tensor * tensor, size_t offset, size_t size) override;
    size_t n_bytes() override { return total_; }

private:
    uint8_t * ptr_;
    size_t buf_size_;
    size_t total_ = 0;
    std::vector<tarn_io_piece> pieces_;
    tarn_io_mbuf_map & staging_;
};

// Plain bytes come from the caller's buffer; the staged tensor bytes are copied back into the
// destination ranges when the reader is destroyed, re-cut when the ranges are split differently.
class tarn_io_read_device : public tarn_io_read_i {
public:
    tarn_io_read_device(const uint8_t * buffer, size_t size, tarn_io_mbuf_map & staging) :
        ptr_(buffer), buf_size_(size), staging_(staging) {}
    ~tarn_io_read_device() override;
    void read(void * dst, size_t size) override;
    void read_tensor(struct nabla_tensor * tensor, size_t offset, size_t size) override;
    void discard() override;
    size_t n_bytes() override { return total_; }

private:
    const uint8_t * ptr_;
    size_t buf_size_;
    size_t total_ = 0;
    std::vector<tarn_io_piece> pieces_;
    tarn_io_mbuf_map & staging_;
};
