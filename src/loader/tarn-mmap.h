// File layer of the model library: exact reads and writes with an optional unbuffered (direct)
// read path, read-only whole-file mappings with prefetch, memory locking and range prefetch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// (begin, end) byte ranges of a file, or (address, length) ranges of memory.
using tarn_ranges = std::vector<std::pair<uint64_t, uint64_t>>;

struct tarn_file {
    // Throws std::runtime_error "failed to open %s: %s" when the file cannot be opened. Direct
    // reads are set up only for mode "rb"; when they cannot be, the file reads buffered.
    tarn_file(const char * fname, const char * mode, bool use_direct_io = false);
    // Wraps an open stream (left open at destruction); the position starts at 0.
    explicit tarn_file(FILE * file);
    ~tarn_file();

    tarn_file(const tarn_file &) = delete;
    tarn_file & operator=(const tarn_file &) = delete;

    size_t tell() const;
    size_t size() const;
    int file_id() const;   // the descriptor behind the stream
    // Alignment that direct reads need of buffer, offset and length; 1 when reads are buffered.
    size_t alignment() const;

    void seek(size_t offset, int whence) const;

    // Exactly len bytes at the current position, or "unexpectedly reached end of file".
    void read_raw(void * ptr, size_t len);
    // Raw read for aligned staging buffers; unaligned requests still succeed (buffered).
    void read_raw_unsafe(void * ptr, size_t len);
    // Any range through an aligned bounce buffer on the direct path.
    void read_aligned_chunk(void * dest, size_t size);
    uint32_t read_u32();

    void write_raw(const void * ptr, size_t len) const;
    void write_u32(uint32_t val) const;

    struct impl;

private:
    std::unique_ptr<impl> pimpl;
};

struct tarn_mmap {
    // Maps the whole file read-only; prefetches min(prefetch, size) bytes less the excluded ranges.
    tarn_mmap(struct tarn_file * file, size_t prefetch = (size_t) -1, bool numa = false,
              const tarn_ranges & excluded = {});
    ~tarn_mmap();

    tarn_mmap(const tarn_mmap &) = delete;
    tarn_mmap & operator=(const tarn_mmap &) = delete;

    size_t size() const;
    void * addr() const;

    // Drops the whole pages inside [first, last) from memory; the view stays mapped.
    void unmap_fragment(size_t first, size_t last);

    static const bool SUPPORTED;

    struct impl;

private:
    std::unique_ptr<impl> pimpl;
};

struct tarn_mlock {
    tarn_mlock();
    ~tarn_mlock();

    tarn_mlock(const tarn_mlock &) = delete;
    tarn_mlock & operator=(const tarn_mlock &) = delete;

    void init(void * ptr);
    // Locks the region up to target_size bytes from its start; stops for good after a failure.
    void grow_to(size_t target_size);

    static const bool SUPPORTED;

    struct impl;

private:
    std::unique_ptr<impl> pimpl;
};

using tarn_files = std::vector<std::unique_ptr<tarn_file>>;
using tarn_mmaps = std::vector<std::unique_ptr<tarn_mmap>>;
using tarn_mlocks = std::vector<std::unique_ptr<tarn_mlock>>;

// Asks the system to bring (address, length) ranges in, merged into whole pages. Never throws.
void tarn_prefetch(tarn_ranges ranges);

// Asks the system to bring the given rows of a host matrix into memory.
void tarn_tensor_prefetch_rows(const struct nabla_tensor * tensor, const int32_t * rows, uint64_t n);

// Seam over the system calls of the file layer, for tests only: each field left at its default
// keeps the real system behaviour.
struct tarn_io_seam {
    int reopen_errno = 0;         // the unbuffered reopen fails with this error
    int direct_read_errno = 0;    // the next direct read fails with this error (then cleared)
    int bounce_alloc_errno = 0;   // the next bounce-buffer allocation fails (then cleared)
    size_t alignment = 0;         // replaces the direct-read alignment the system reports
    size_t page_size = 0;         // replaces the system page size
    size_t bounce_limit = 0;      // replaces the 64 MiB bounce-buffer limit (a multiple of the alignment)
    // Replace the memory-range calls; they return 0 or an errno value.
    std::function<int(const tarn_ranges & ranges)> prefetch;   // (address, length) entries
    std::function<int(void * addr, size_t len)> release;       // drop pages from memory
    std::function<int(void * addr, size_t len)> lock;          // lock pages into memory
    // Told of every raw read: file position and length, before the bytes are read.
    std::function<void(size_t pos, size_t len)> on_read;
};

tarn_io_seam & tarn_io_seam_get();
