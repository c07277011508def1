/*
 * Reads and writes files through raw descriptors, maps them into memory, and prefetches, releases
 * or locks ranges of that memory. A read request goes through read_raw, which checks the length
 * and then picks either plain buffered reads or aligned direct reads through a bounce buffer. The
 * position in a file is kept by the buffered descriptor alone, so a direct read can give way to a
 * buffered one at the same offset. A mapping borrows the descriptor of an open file, and a lock
 * object grows from a start address that must be set first. The system calls consult one shared
 * seam object, whose non-zero or non-empty fields replace a value, an error or a whole call.
 */
#include "tarn-mmap.h"
#include "base/tarn-impl.h"
#include "nabla-backend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// The file layer keeps the contracts and messages of its original platform; errno classes stand
// for that platform's error codes: EINVAL for an invalid parameter, EFAULT for a refused user
// buffer, ENOMEM for an allocation failure and EOPNOTSUPP for an unusable alignment.

tarn_io_seam & tarn_io_seam_get() {
    // One instance serves the whole process and is built at the first call, so a field set through
    // the returned reference affects the files, mappings and locks used afterwards.
    static tarn_io_seam seam;
    return seam;
}

namespace {

// The end of the file reached while the bytes asked for were not all there.
constexpr int TARN_ERR_HANDLE_EOF = -1;

// strerror_r comes in two flavours; these overloads accept either result.
[[maybe_unused]] const char * strerror_result(int rc, const char * buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char * strerror_result(const char * text, const char *) { return text; }

// Text of an error for thrown errors and the fall-back warnings of a file; no trailing line break.
std::string system_error_text(int code) {
    // This code is not an errno value, so it must be caught before strerror_r sees it.
    if (code == TARN_ERR_HANDLE_EOF) {
        return "Reached the end of the file.";
    }
    char buf[256] = {0};
    // The pointer returned must be used rather than buf: the GNU flavour may hand back a constant
    // string and leave buf empty.
    const char * text = strerror_result(strerror_r(code, buf, sizeof(buf)), buf);
    std::string out = text != nullptr && text[0] != 0 ? std::string(text)
                                                      : tarn_format("Win32 error code: %lx", (unsigned long) code);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) {
        out.pop_back();
    }
    return out;
}

// Text of an error for the warnings of mapping, locking and prefetching.
std::string tarn_system_error_text(int code) {
    char buf[256] = {0};
    const char * text = strerror_result(strerror_r(code, buf, sizeof(buf)), buf);
    return text != nullptr && text[0] != 0 ? std::string(text) : std::string("FormatMessageA failed");
}

// Returns 0 when the size cannot be found. Callers must test for that before dividing by it.
size_t system_page_size() {
    const size_t seam = tarn_io_seam_get().page_size;
    if (seam != 0) {
        return seam;
    }
    const long ps = sysconf(_SC_PAGESIZE);
    return ps > 0 ? (size_t) ps : 0;
}

// Largest count of one read call (the system moves at most this many bytes per call).
constexpr size_t TARN_MAX_READ = 0x7ffff000;
// Larger writes are split into pieces of this size, each of which must be taken whole by the
// system.
constexpr size_t TARN_MAX_WRITE = 64u * 1024 * 1024;
// Caps the memory a file holds for direct reads; a larger request passes through the buffer in
// several pieces.
constexpr size_t TARN_MAX_BOUNCE = 64u * 1024 * 1024;

}

// ---- tarn_file ----

struct tarn_file::impl {
    // Carries the logical file position for both read paths. It belongs to fp, so it is closed
    // through fclose and not by itself.
    int handle = -1;
    // Second descriptor on the same path, open while direct reads are in use and -1 otherwise. It
    // is read with explicit offsets, so its own position does not matter.
    int direct_handle = -1;
    std::string path;
    // 1 means no direct I/O; otherwise a power of two that buffer address, length and offset of a
    // direct read must all be multiples of.
    uint64_t alignment = 1;
    FILE * fp = nullptr;
    // Measured once when the object is built and used for all later bounds checks; writes do not
    // update it.
    uint64_t size = 0;
    bool owns_fp = false;
    // Bounce buffer of the direct path, kept across reads and grown when a larger one is needed:
    // allocating up to 64 MiB per read costs more than the read of a small tensor.
    void * bounce = nullptr;
    size_t bounce_size = 0;

    impl(const char * fname, const char * mode, bool use_direct_io) {
        fp = nabla_fopen(fname, mode);
        if (fp == nullptr) {
            throw std::runtime_error(tarn_format("failed to open %s: %s", fname, strerror(errno)));
        }
        owns_fp = true;
        path = fname;
        // From here on the descriptor is used directly and the stdio buffer of fp is bypassed.
        handle = fileno(fp);
        try {
            measure_size();
        } catch (...) {
            fclose(fp);   // no destructor runs for a half-built object
            throw;
        }
        // The comparison is exact, so other read modes such as "r" or "rb+" stay buffered. A
        // failed direct open is not an error: init_direct_io warns and leaves the buffered path in
        // place.
        if (use_direct_io && strcmp(mode, "rb") == 0) {
            init_direct_io();
        }
    }

    // Borrows the caller's stream: it is not closed here, but its descriptor is moved to the start
    // of the file by the measuring.
    explicit impl(FILE * file) {
        fp = file;
        owns_fp = false;
        path = "(file*)";
        handle = fileno(fp);
        measure_size();
    }

    ~impl() {
        free_bounce();
        close_direct();
        if (owns_fp && fp != nullptr) {
            fclose(fp);
        }
    }

    // Leaves the position at offset 0, whatever it was before.
    void measure_size() {
        seek(0, SEEK_END);
        size = tell();
        seek(0, SEEK_SET);
    }

    // Resetting the alignment together with the handle is what turns is_direct() off, and it makes
    // a second call harmless.
    void close_direct() {
        if (direct_handle >= 0) {
            close(direct_handle);
        }
        direct_handle = -1;
        alignment = 1;
    }

    void free_bounce() {
        free(bounce);
        bounce = nullptr;
        bounce_size = 0;
    }

    // A bounce buffer of at least n bytes at the current alignment; null (with err set) when it
    // cannot be had.
    void * get_bounce(size_t n, int & err) {
        err = 0;
        if (bounce != nullptr && bounce_size >= n) {
            return bounce;
        }
        tarn_io_seam & seam = tarn_io_seam_get();
        void * buffer = nullptr;
        // An injected allocation error is used up by one call, so the next request allocates
        // normally.
        if (seam.bounce_alloc_errno != 0) {
            err = seam.bounce_alloc_errno;
            seam.bounce_alloc_errno = 0;
        } else {
            // posix_memalign needs at least the alignment of a pointer.
            err = posix_memalign(&buffer, std::max<size_t>(alignment, sizeof(void *)), n);
        }
        if (err != 0 || buffer == nullptr) {
            return nullptr;
        }
        // The old buffer is dropped only once the new one exists. Its contents are not carried
        // over, since each read fills the buffer afresh.
        free_bounce();
        bounce = buffer;
        bounce_size = n;
        return bounce;
    }

    bool is_direct() const { return direct_handle >= 0 && alignment >= 2; }

    // Opens the path a second time for direct reads and asks the kernel which alignment it
    // demands. Any failure on the way ends in one warning and an object that works buffered, with
    // alignment 1 and no direct handle.
    void init_direct_io() {
        tarn_io_seam & seam = tarn_io_seam_get();
        alignment = 1;
        int err = 0;
        // Unlike the read and allocation errors of the seam, this one is not cleared, so it also
        // hits files opened later.
        if (seam.reopen_errno != 0) {
            err = seam.reopen_errno;
        } else {
            direct_handle = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            if (direct_handle < 0) {
                err = errno;
            }
        }
        if (err == 0) {
            uint64_t align = 0;
            struct statx sx;
            memset(&sx, 0, sizeof(sx));
            if (statx(direct_handle, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0) {
                err = errno;
            } else {
                if (sx.stx_mask & STATX_DIOALIGN) {
                    // Memory and offset alignment may differ. Both are powers of two, so the
                    // larger is a multiple of the smaller and meets both: 512 and 4096 give 4096.
                    align = std::max<uint64_t>(sx.stx_dio_mem_align, sx.stx_dio_offset_align);
                }
                if (seam.alignment != 0) {
                    align = seam.alignment;
                }
                // align is still 0 when the kernel did not report an alignment, which lands here
                // too. The second test rejects values that are not powers of two, such as 12: 12 &
                // 11 is 8.
                if (align < 2 || (align & (align - 1)) != 0) {
                    err = EOPNOTSUPP;
                } else if (lseek(direct_handle, 0, SEEK_SET) < 0) {
                    err = errno;
                }
            }
            if (err == 0) {
                alignment = align;
                TARN_LOG_INFO("%s: file '%s' opened with unbuffered I/O (alignment: %zu bytes)\n", "init_direct_io",
                              path.c_str(), (size_t) alignment);
                return;
            }
            close_direct();
        }
        TARN_LOG_WARN("Failed to open file '%s' with unbuffered I/O: %s. Falling back to buffered I/O\n", path.c_str(),
                      system_error_text(err).c_str());
    }

    size_t tell() const {
        const off_t pos = lseek(handle, 0, SEEK_CUR);
        if (pos < 0) {
            throw std::runtime_error(tarn_format("tell error: %s", system_error_text(errno).c_str()));
        }
        return (size_t) pos;
    }

    // Const because it changes the kernel's position and no member. Moving past the end is
    // accepted here; the read methods notice it later.
    void seek(size_t offset, int whence) const {
        if (lseek(handle, (off_t) offset, whence) < 0) {
            throw std::runtime_error(tarn_format("seek error: %s", system_error_text(errno).c_str()));
        }
    }

    // Gives up direct reads for the rest of the object's life and puts the position back to pos,
    // so that the caller can repeat the same request buffered.
    void fall_back(const char * func, int err, size_t pos) {
        TARN_LOG_WARN("%s: file '%s' falling back to buffered I/O due to %s\n", func, path.c_str(),
                      system_error_text(err).c_str());
        close_direct();
        seek(pos, SEEK_SET);
    }

    // One direct pread; the seam may replace its outcome with an injected error.
    ssize_t direct_pread(void * ptr, size_t n, uint64_t offset) {
        tarn_io_seam & seam = tarn_io_seam_get();
        // The injected error is cleared as it is delivered, so it fails exactly one read.
        if (seam.direct_read_errno != 0) {
            errno = seam.direct_read_errno;
            seam.direct_read_errno = 0;
            return -1;
        }
        ssize_t ret;
        do {
            ret = pread(direct_handle, ptr, n, (off_t) offset);
        } while (ret < 0 && errno == EINTR);
        return ret;
    }

    // Direct read of an aligned request; returns 0 on success or the error that calls for the
    // buffered fall-back. Other errors throw.
    int read_direct(void * ptr, size_t len, size_t pos) {
        // Checked before any I/O, so a misaligned request costs no system call; EINVAL sends the
        // caller down the buffered path.
        if ((uintptr_t) ptr % alignment != 0 || len % alignment != 0 || pos % alignment != 0) {
            return EINVAL;
        }
        // Rounded down to a multiple of the alignment, so that after a full chunk the next address
        // and offset are still aligned. With 4096 the limit 0x7ffff000 is already a multiple and
        // stays as it is.
        const size_t max_chunk = (TARN_MAX_READ / alignment) * alignment;
        const uint64_t remaining = size - pos;
        size_t done = 0;
        while (done < len) {
            const size_t chunk = std::min(len - done, max_chunk);
            const ssize_t ret = direct_pread((char *) ptr + done, chunk, pos + done);
            if (ret < 0) {
                const int err = errno;
                // These two mean that the system refused this kind of request, not that the data
                // is bad, so a buffered read may still succeed.
                if (err == EINVAL || err == EFAULT) {
                    return err;
                }
                throw std::runtime_error(tarn_format("read error: %s", system_error_text(err).c_str()));
            }
            done += (size_t) ret;
            // An aligned request may run past the end of the file. With size 10000, pos 8192 and
            // len 4096, pread returns 1808, which equals remaining, and the read counts as
            // complete. A short count anywhere else is an error.
            if ((size_t) ret < chunk) {
                if (done == remaining) {
                    break;   // the file's end was reached
                }
                throw std::runtime_error(tarn_format("read error: %s", system_error_text(TARN_ERR_HANDLE_EOF).c_str()));
            }
        }
        return 0;
    }

    // Reads at the current position without requiring that len bytes are left: what lies past the
    // end is cut off silently and that part of ptr stays untouched. Callers that need every byte
    // must check first, as read_raw does.
    void read_raw_unsafe(void * ptr, size_t len) {
        if (len == 0) {
            return;
        }
        // Called before the loop, so a request that is repeated after a fall-back is reported
        // once.
        if (tarn_io_seam_get().on_read) {
            tarn_io_seam_get().on_read(tell(), len);
        }
        // Runs at most twice: fall_back turns is_direct() off, so the second pass takes the
        // buffered branch. It starts again from pos and overwrites whatever the direct attempt had
        // already stored.
        for (;;) {
            const size_t pos = tell();
            if (pos > size) {
                throw std::runtime_error("unexpectedly reached end of file");
            }
            if (is_direct()) {
                const int err = read_direct(ptr, len, pos);
                if (err != 0) {
                    fall_back("read_raw_unsafe", err, pos);
                    continue;
                }
                // pread does not move the shared position, so it is advanced by hand. The cap
                // matters for an aligned request over the tail of the file, which would otherwise
                // leave the position beyond the end.
                seek(std::min<uint64_t>(pos + len, size), SEEK_SET);
                return;
            }
            const size_t to_read = (size_t) std::min<uint64_t>(len, size - pos);
            size_t done = 0;
            while (done < to_read) {
                const size_t chunk = std::min(to_read - done, TARN_MAX_READ);
                ssize_t ret;
                do {
                    ret = read(handle, (char *) ptr + done, chunk);
                } while (ret < 0 && errno == EINTR);
                if (ret < 0) {
                    throw std::runtime_error(tarn_format("read error: %s", system_error_text(errno).c_str()));
                }
                // to_read was already cut to the measured size, so fewer bytes mean the file no
                // longer delivers what was measured; this is not retried.
                if ((size_t) ret != chunk) {
                    throw std::runtime_error("unexpectedly reached end of file");
                }
                done += chunk;
            }
            return;
        }
    }

    void check_remaining(size_t len) const {
        const size_t pos = tell();
        if (pos > size || size - pos < len) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
    }

    // Reads any offset and length by widening the request to aligned borders and copying the
    // wanted part out. With alignment 4096, pos 5000 and len 6000, start is 4096, head is 904 and
    // total is 8192.
    void read_aligned_chunk(void * dest, size_t len) {
        if (len == 0) {
            return;
        }
        const size_t pos = tell();
        // Guarantees that the bytes copied below lie inside the file, even though the widened
        // request may reach past its end and leave the rest of the buffer unfilled.
        if (pos > size || size - pos < len) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
        const size_t start = pos / alignment * alignment;
        const size_t head = pos - start;
        const size_t total = (head + len + alignment - 1) / alignment * alignment;
        tarn_io_seam & seam = tarn_io_seam_get();
        const size_t buffer_size = std::min(total, seam.bounce_limit != 0 ? seam.bounce_limit : TARN_MAX_BOUNCE);

        int err = 0;
        void * buffer = get_bounce(buffer_size, err);
        if (buffer == nullptr) {
            TARN_LOG_WARN("%s: Falling back to buffered I/O due to %s\n", "read_aligned_chunk",
                          system_error_text(ENOMEM).c_str());
            // A smaller buffer from an earlier read may still be held; without direct reads it has
            // no further use.
            free_bounce();
            close_direct();
            seek(pos, SEEK_SET);
            read_raw_unsafe(dest, len);
            return;
        }

        seek(start, SEEK_SET);
        size_t done = 0;
        size_t copied = 0;
        size_t skip_left = head;
        // total and buffer_size keep their values if a chunk falls back midway. That works because
        // the buffered path takes any length and goes on from the same position.
        while (done < total) {
            const size_t chunk = std::min(total - done, buffer_size);
            read_raw_unsafe(buffer, chunk);
            // Only the front of the first block is skipped. In the example above with a 4096-byte
            // buffer, the first chunk skips 904 and copies 3192 bytes, and the second copies the
            // remaining 2808.
            const size_t skip = std::min(chunk, skip_left);
            const size_t n = std::min(len - copied, chunk - skip);
            memcpy((char *) dest + copied, (const char *) buffer + skip, n);
            copied += n;
            skip_left -= skip;
            done += chunk;
        }
        if (!is_direct()) {
            free_bounce();   // a read fell back to buffered I/O for good
        }
        // The last aligned read usually stops beyond the request, so the position is set to where
        // a plain read of len bytes would have left it.
        seek(pos + len, SEEK_SET);
    }

    void read_raw(void * ptr, size_t len) {
        if (len == 0) {
            return;
        }
        // Fails before any byte is stored, which read_raw_unsafe alone would not do for a request
        // that crosses the end.
        check_remaining(len);
        if (!is_direct()) {
            read_raw_unsafe(ptr, len);
        } else {
            read_aligned_chunk(ptr, len);
        }
    }

    // Writes at the shared descriptor position. If a later piece fails, the earlier ones are
    // already in the file.
    void write_raw(const void * ptr, size_t len) const {
        size_t done = 0;
        while (done < len) {
            const size_t chunk = std::min(len - done, TARN_MAX_WRITE);
            ssize_t ret;
            do {
                ret = write(handle, (const char *) ptr + done, chunk);
            } while (ret < 0 && errno == EINTR);
            if (ret < 0) {
                throw std::runtime_error(tarn_format("write error: %s", system_error_text(errno).c_str()));
            }
            if ((size_t) ret != chunk) {
                throw std::runtime_error("unexpectedly failed to write bytes");
            }
            done += chunk;
        }
    }
};

tarn_file::tarn_file(const char * fname, const char * mode, bool use_direct_io) :
    pimpl(std::make_unique<impl>(fname, mode, use_direct_io)) {}

tarn_file::tarn_file(FILE * file) : pimpl(std::make_unique<impl>(file)) {}

tarn_file::~tarn_file() = default;

size_t tarn_file::tell() const { return pimpl->tell(); }

size_t tarn_file::size() const { return (size_t) pimpl->size; }

int tarn_file::file_id() const { return pimpl->handle; }

size_t tarn_file::alignment() const { return (size_t) pimpl->alignment; }

void tarn_file::seek(size_t offset, int whence) const { pimpl->seek(offset, whence); }

void tarn_file::read_raw(void * ptr, size_t len) { pimpl->read_raw(ptr, len); }

void tarn_file::read_raw_unsafe(void * ptr, size_t len) { pimpl->read_raw_unsafe(ptr, len); }

void tarn_file::read_aligned_chunk(void * dest, size_t size) { pimpl->read_aligned_chunk(dest, size); }

// Assembles the value lowest byte first, whatever the byte order of the host: the bytes 01 02 00
// 00 give 513.
uint32_t tarn_file::read_u32() {
    uint8_t b[4];
    pimpl->read_raw(b, sizeof(b));
    return (uint32_t) b[0] | ((uint32_t) b[1] << 8) | ((uint32_t) b[2] << 16) | ((uint32_t) b[3] << 24);
}

void tarn_file::write_raw(const void * ptr, size_t len) const { pimpl->write_raw(ptr, len); }

// Uses the same byte order as read_u32, so the two round-trip across hosts.
void tarn_file::write_u32(uint32_t val) const {
    const uint8_t b[4] = {(uint8_t) val, (uint8_t) (val >> 8), (uint8_t) (val >> 16), (uint8_t) (val >> 24)};
    pimpl->write_raw(b, sizeof(b));
}

// ---- memory-range calls ----

namespace {

// Brings (address, length) entries in; returns 0 or an errno value.
int system_prefetch(const tarn_ranges & entries) {
    tarn_io_seam & seam = tarn_io_seam_get();
    if (seam.prefetch) {
        return seam.prefetch(entries);
    }
    const size_t page = system_page_size();
    int result = 0;
    for (const auto & e : entries) {
        // The system wants page-aligned starts; the entries may begin inside a page.
        const uint64_t start = page ? e.first / page * page : e.first;
        if (madvise((void *) (uintptr_t) start, (size_t) (e.first + e.second - start), MADV_WILLNEED) != 0 &&
            result == 0) {
            result = errno;
        }
    }
    return result;
}

// Takes whole pages out of the process's memory; returns 0 or an errno value.
int system_release(void * addr, size_t len) {
    tarn_io_seam & seam = tarn_io_seam_get();
    if (seam.release) {
        return seam.release(addr, len);
    }
    // Locked pages cannot be dropped; unlocking pages that were never locked is harmless.
    munlock(addr, len);
    return madvise(addr, len, MADV_DONTNEED) == 0 ? 0 : errno;
}

int system_lock(void * addr, size_t len) {
    tarn_io_seam & seam = tarn_io_seam_get();
    if (seam.lock) {
        return seam.lock(addr, len);
    }
    return mlock(addr, len) == 0 ? 0 : errno;
}

}

// Widens each range to whole pages and merges those that overlap or touch, to make fewer system
// calls. With 4096-byte pages, (4100, 10) and (8200, 10) become the single entry (4096, 8192).
// Failure only logs a warning, as prefetching is a hint.
void tarn_prefetch(tarn_ranges ranges) {
    if (ranges.empty()) {
        return;
    }
    const size_t page = system_page_size();
    if (page == 0) {
        return;
    }
    // Merging compares each range with the open one alone, which is enough only when the starts
    // are in ascending order.
    std::sort(ranges.begin(), ranges.end(),
              [](const std::pair<uint64_t, uint64_t> & a, const std::pair<uint64_t, uint64_t> & b) {
                  return a.first < b.first;
              });
    size_t n_out = 0;
    bool open = false;
    uint64_t start = 0;
    uint64_t end = 0;
    for (size_t i = 0; i < ranges.size(); i++) {
        const uint64_t address = ranges[i].first;
        const uint64_t length = ranges[i].second;
        if (address == 0 || length == 0) {
            continue;
        }
        const uint64_t ext_start = address / page * page;
        const uint64_t ext_end = (address + length + page - 1) / page * page;
        // Strictly greater, so a range that begins exactly where the open one ends is joined to
        // it.
        if (open && ext_start > end) {
            ranges[n_out++] = {start, end - start};   // n_out <= i: merging in place is safe
            open = false;
        }
        if (!open) {
            start = ext_start;
            end = ext_end;
            open = true;
        }
        // Taking the maximum keeps the end from shrinking when a range lies wholly inside the open
        // one.
        end = std::max(end, ext_end);
    }
    // The last merged range has no successor to trigger its output, so it is written here.
    if (open) {
        ranges[n_out++] = {start, end - start};
    }
    ranges.resize(n_out);
    if (ranges.empty()) {
        return;
    }
    const int err = system_prefetch(ranges);
    if (err != 0) {
        TARN_LOG_WARN("tarn_prefetch: PrefetchVirtualMemory failed: %s\n", tarn_system_error_text(err).c_str());
    }
}

// ---- tarn_mmap ----

struct tarn_mmap::impl {
    void * addr = nullptr;
    uint64_t size = 0;

    impl(tarn_file * file, size_t prefetch, const tarn_ranges & excluded) {
        size = file->size();
        // The mapping stays valid after the file's descriptor is closed. An empty file cannot be
        // mapped, as a length of zero makes mmap fail, and so it throws.
        void * p = mmap(nullptr, (size_t) size, PROT_READ, MAP_SHARED, file->file_id(), 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error(tarn_format("MapViewOfFile failed: %s", tarn_system_error_text(errno).c_str()));
        }
        addr = p;
        if (prefetch != 0) {
            prefetch_ranges(prefetch, excluded);
        }
    }

    ~impl() {
        // Unmaps the whole length in one call; fragments released earlier still belong to the
        // mapping.
        if (addr != nullptr && munmap(addr, (size_t) size) != 0) {
            TARN_LOG_WARN("warning: UnmapViewOfFile failed: %s\n", tarn_system_error_text(errno).c_str());
        }
    }

    // Prefetches the first bytes of the mapping up to the limit, leaving out the excluded parts.
    // Excluded pairs are start and end offsets in the file; with limit 100, {10, 20} and {15, 30}
    // leave [0, 10) and [30, 100).
    void prefetch_ranges(uint64_t prefetch, const tarn_ranges & excluded) {
        const uint64_t limit = std::min<uint64_t>(prefetch, size);
        tarn_ranges sorted = excluded;
        std::sort(sorted.begin(), sorted.end());
        tarn_ranges wanted;
        uint64_t cursor = 0;
        for (const auto & r : sorted) {
            const uint64_t stop = std::min(r.first, limit);
            if (cursor < stop) {
                wanted.emplace_back(cursor, stop);
            }
            // The cursor never moves back, so overlapping or nested exclusions do not bring an
            // excluded part in again.
            cursor = std::max(cursor, std::min(r.second, limit));
        }
        if (cursor < limit) {
            wanted.emplace_back(cursor, limit);
        }
        if (wanted.empty()) {
            return;
        }
        tarn_ranges entries;
        entries.reserve(wanted.size());
        for (const auto & w : wanted) {
            // Turns start and end offsets into the address and length pairs that system_prefetch
            // expects.
            entries.emplace_back((uint64_t) (uintptr_t) addr + w.first, w.second - w.first);
        }
        const int err = system_prefetch(entries);
        if (err != 0) {
            TARN_LOG_WARN("warning: PrefetchVirtualMemory failed: %s\n", tarn_system_error_text(err).c_str());
        }
    }

    // Drops the pages but keeps the address range mapped, so a later access through the real
    // mapping reads them from the file again.
    void unmap_fragment(size_t first, size_t last) {
        const size_t page = system_page_size();
        if (page == 0) {
            return;
        }
        // Rounds inward, so that pages shared with neighbouring data are kept. With 4096-byte
        // pages, 100 to 10000 releases only 4096 to 8192, and a range without a whole page
        // releases nothing.
        const uint64_t lo = (first + page - 1) / page * page;
        const uint64_t hi = std::min<uint64_t>(last, size) / page * page;
        if (hi <= lo) {
            return;
        }
        const int err = system_release((char *) addr + lo, (size_t) (hi - lo));
        if (err != 0) {
            TARN_LOG_WARN("warning: VirtualUnlock failed: %s\n", tarn_system_error_text(err).c_str());
        }
    }
};

const bool tarn_mmap::SUPPORTED = true;

tarn_mmap::tarn_mmap(tarn_file * file, size_t prefetch, bool numa, const tarn_ranges & excluded) :
    pimpl(std::make_unique<impl>(file, prefetch, excluded)) {
    (void) numa;
}

tarn_mmap::~tarn_mmap() = default;

size_t tarn_mmap::size() const { return (size_t) pimpl->size; }

void * tarn_mmap::addr() const { return pimpl->addr; }

void tarn_mmap::unmap_fragment(size_t first, size_t last) { pimpl->unmap_fragment(first, last); }

// ---- tarn_mlock ----

struct tarn_mlock::impl {
    void * addr = nullptr;
    // Bytes locked so far, counted from addr; the next lock begins right behind them.
    uint64_t size = 0;
    // Once a lock has failed, later calls to grow_to return at once, so the system is not asked
    // again and the warning is not repeated.
    bool failed_already = false;

    bool raw_lock(void * ptr, size_t len) {
        if (system_lock(ptr, len) == 0) {
            return true;
        }
        // The lock limit stands in for the working set: raise it toward its hard limit, retry once.
        struct rlimit lim;
        if (getrlimit(RLIMIT_MEMLOCK, &lim) != 0) {
            TARN_LOG_WARN("warning: GetProcessWorkingSetSize failed: %s\n", tarn_system_error_text(errno).c_str());
            return false;
        }
        if (lim.rlim_cur != RLIM_INFINITY) {
            // Room for this request plus 1 MiB on top of the present limit: 8 MiB and a 4 MiB
            // request ask for 13 MiB, or less if the hard limit is lower.
            const rlim_t extra = (rlim_t) len + 1048576;
            // Comparing against the difference avoids an overflow in the sum, which would wrap
            // around to a small limit.
            rlim_t want = lim.rlim_cur > RLIM_INFINITY - extra ? RLIM_INFINITY : lim.rlim_cur + extra;
            if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) {
                want = lim.rlim_max;
            }
            lim.rlim_cur = want;
            if (setrlimit(RLIMIT_MEMLOCK, &lim) != 0) {
                TARN_LOG_WARN("warning: SetProcessWorkingSetSize failed: %s\n", tarn_system_error_text(errno).c_str());
                return false;
            }
        }
        const int err = system_lock(ptr, len);
        if (err == 0) {
            return true;
        }
        TARN_LOG_WARN("warning: failed to VirtualLock %zu-byte buffer (after previously locking %zu bytes): %s\n", len,
                      (size_t) size, tarn_system_error_text(err).c_str());
        return false;
    }

    // target is a total measured from addr, not an increment. With 4096 bytes locked and 4096-byte
    // pages, a target of 5000 is rounded to 8192 and only the second page is locked; a smaller
    // target changes nothing.
    void grow_to(size_t target) {
        NABLA_ASSERT(addr);
        if (failed_already) {
            return;
        }
        const size_t page = system_page_size();
        if (page != 0) {
            target = (target + page - 1) / page * page;
        }
        if (target <= size) {
            return;
        }
        if (raw_lock((char *) addr + size, target - size)) {
            size = target;
        } else {
            failed_already = true;
        }
    }
};

const bool tarn_mlock::SUPPORTED = true;

tarn_mlock::tarn_mlock() : pimpl(std::make_unique<impl>()) {}

tarn_mlock::~tarn_mlock() = default;

// Must come before grow_to, which asserts a non-null address. The start cannot be moved once it is
// set, because size counts from it.
void tarn_mlock::init(void * ptr) {
    const void * addr = pimpl->addr;
    const uint64_t size = pimpl->size;
    NABLA_ASSERT(addr == NULL && size == 0);
    pimpl->addr = ptr;
}

void tarn_mlock::grow_to(size_t target_size) { pimpl->grow_to(target_size); }

// Collects the address range of each listed row and passes them all to tarn_prefetch, which sorts
// and merges them, so rows may be unordered or repeated. Tensors without data or outside host
// memory are skipped quietly, while a bad row index asserts.
void tarn_tensor_prefetch_rows(const struct nabla_tensor * tensor, const int32_t * rows, uint64_t n) {
    if (tensor == nullptr || tensor->data == nullptr || tensor->buffer == nullptr ||
        !nabla_backend_buffer_is_host(tensor->buffer) || n == 0) {
        return;
    }
    NABLA_ASSERT(nabla_is_matrix(tensor));
    const size_t row_size = nabla_row_size(tensor->type, tensor->ne[0]);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.reserve(n);
    for (uint64_t i = 0; i < n; i++) {
        NABLA_ASSERT(rows[i] >= 0 && rows[i] < tensor->ne[1]);
        // The index is widened before the multiplication, which would overflow 32 bits on large
        // tensors. Rows are nb[1] bytes apart, but only the row_size bytes of data are requested.
        ranges.emplace_back((uint64_t) (uintptr_t) ((const char *) tensor->data + (size_t) rows[i] * tensor->nb[1]),
                            (uint64_t) row_size);
    }
    tarn_prefetch(std::move(ranges));
}
