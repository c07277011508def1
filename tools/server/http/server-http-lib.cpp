/*
 * Serves HTTP and WebSocket connections with one worker job per connection, using Boost.Beast for
 * parsing and framing. The thread in listen() accepts sockets and queues process() for each;
 * process() reads one request after another, lets dispatch() fill the response and writes it whole
 * or in chunks, or hands the connection to a WebSocket handler for good. A conn_state is shared by
 * the worker, the handlers' closed-connection probe and stop(), which shuts sockets down to wake
 * blocked workers. Settings and routes are read without a lock, so they must be complete before
 * listening starts.
 */
#include "text-replace.h"
#include "server-http-lib.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;

namespace http_lib {

// ---------------------------------------------------------------------------------------------
// text helpers

static bool iequals(const std::string & a, const std::string & b) {
    // Equal lengths are needed before the loop, which indexes both strings with one counter. The
    // casts matter because tolower is undefined for a negative char.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (std::tolower((unsigned char) a[i]) != std::tolower((unsigned char) b[i])) {
            return false;
        }
    }
    return true;
}

// Letters, digits and a few marks pass through; other bytes become "%" and two hex digits, one
// from each half of the byte. "/" is 0x2F and gives "%2F", and "a b" gives "a+b" or "a%20b"
// depending on space_as_plus. The text is taken as unsigned bytes so that the shift yields an
// index of 0 to 15 for UTF-8 bytes too.
std::string encode_query_component(const std::string & text, bool space_as_plus) {
    static const char * hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '!' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += (char) c;
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A "%" that is not followed by two hex digits is kept as it stands, so "100%" decodes to itself
// and decoding cannot fail. Decoded output is not looked at again: "%2541" becomes "%41", not "A".
std::string decode_url(const std::string & text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        // Both digits must lie inside the text, so the "%4" at the end of a string stays literal.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += (char) (hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_as_space && c == '+') ? ' ' : c;
    }
    return out;
}

// The first header of that name wins, compared without regard to case. The optional found flag
// lets callers tell a missing header from one with an empty value, since both return "".
static std::string header_value(const header_list & headers, const std::string & name, bool * found) {
    for (const auto & h : headers) {
        if (iequals(h.first, name)) {
            if (found) {
                *found = true;
            }
            return h.second;
        }
    }
    if (found) {
        *found = false;
    }
    return "";
}

bool request::has_header(const std::string & name) const {
    bool found = false;
    header_value(headers, name, &found);
    return found;
}

std::string request::get_header_value(const std::string & name) const { return header_value(headers, name, nullptr); }

bool request::is_multipart_form_data() const {
    const std::string ct = get_header_value("Content-Type");
    // 19 is the length of "multipart/form-data". Only that prefix is compared, because the
    // boundary parameter follows it in the same header.
    return ct.size() >= 19 && iequals(ct.substr(0, 19), "multipart/form-data");
}

// Replaces the value of an existing header, whatever its case, and appends only a new name.
// Setting a header twice through this method therefore leaves one entry.
void response::set_header(const std::string & name, const std::string & value) {
    for (auto & h : headers) {
        if (iequals(h.first, name)) {
            h.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

bool response::has_header(const std::string & name) const {
    bool found = false;
    header_value(headers, name, &found);
    return found;
}

std::string response::get_header_value(const std::string & name) const { return header_value(headers, name, nullptr); }

// Does not clear a content provider set earlier: process() looks at the provider first, so a
// response that has both is sent in chunks and the body is left out.
void response::set_content(const std::string & data, const std::string & type) {
    body = data;
    content_type = type;
}

// The releaser learns whether the body was completed: write_chunked passes the outcome, and
// dispatch passes false when a handler throws after setting a provider.
void response::set_chunked_content_provider(const std::string & type, content_provider p, content_releaser r) {
    content_type = type;
    provider = std::move(p);
    releaser = std::move(r);
}

// ---------------------------------------------------------------------------------------------
// thread pool

thread_pool::thread_pool(size_t n_base, size_t n_max, size_t max_queued, int64_t idle_ms) :
    base(std::max<size_t>(1, n_base)), max(std::max(n_max, std::max<size_t>(1, n_base))), max_queued(max_queued),
    idle_ms(idle_ms) {
    // The limits are already corrected here: the base count is at least 1 and the maximum at least
    // the base, so 0 and 0 give one thread. The lock keeps new workers waiting until their handles
    // are in the map, where retirement expects to find them.
    std::lock_guard<std::mutex> lk(mtx);
    for (size_t i = 0; i < base; i++) {
        std::thread t(&thread_pool::worker, this);
        threads.emplace(t.get_id(), std::move(t));
    }
}

thread_pool::~thread_pool() { shutdown(); }

size_t thread_pool::n_threads() const {
    std::lock_guard<std::mutex> lk(mtx);
    // A retired worker stays in the map until its handle is joined, so it has to be subtracted.
    return threads.size() - retired.size();
}

// The caller must hold mtx. The handles are moved out rather than joined here, so that the caller
// can wait for the threads after letting go of the lock.
void thread_pool::join_retired_locked(std::vector<std::thread> & out) {
    for (const auto & id : retired) {
        auto it = threads.find(id);
        if (it != threads.end()) {
            out.push_back(std::move(it->second));
            threads.erase(it);
        }
    }
    retired.clear();
}

// Queues a job, or returns false when the pool is stopping or the queue is full; the job is then
// dropped and the caller has to undo its own bookkeeping, as listen() does. Also the place where
// retired threads are collected, so a pool that gets no jobs keeps their handles until shutdown.
bool thread_pool::enqueue(std::function<void()> job) {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lk(mtx);
        // A max_queued of 0 means no limit. The count covers waiting jobs only, not those being
        // run.
        if (stopping || (max_queued > 0 && jobs.size() >= max_queued)) {
            return false;
        }
        jobs.push_back(std::move(job));
        join_retired_locked(done);
        // grow only when no idle thread is left to take the job
        if (jobs.size() > n_idle && threads.size() < max) {
            // With 2 idle workers and 2 queued jobs nothing is started; the third queued job
            // starts a thread. Retired workers have just left the map, so they do not count
            // against the maximum.
            std::thread t(&thread_pool::worker, this);
            threads.emplace(t.get_id(), std::move(t));
        }
    }
    cv.notify_one();
    // Joined outside the lock, so waiting for a thread to exit does not hold up the workers.
    for (auto & t : done) {
        t.join();
    }
    return true;
}

// The mutex is held throughout, except inside the wait and while a job runs. n_idle is raised only
// around the wait, so under the lock it tells how many workers are free to take a job.
void thread_pool::worker() {
    std::unique_lock<std::mutex> lk(mtx);
    for (;;) {
        n_idle++;
        const bool woke =
            cv.wait_for(lk, std::chrono::milliseconds(idle_ms), [&] { return stopping || !jobs.empty(); });
        n_idle--;
        if (!woke) {
            // idle for the whole period: threads above the base count retire
            if (threads.size() - retired.size() > base) {
                // A thread cannot join itself, so it leaves its id for the next enqueue or for
                // shutdown. Waking without a job and without a stop is what brings a worker here.
                retired.push_back(std::this_thread::get_id());
                return;
            }
            continue;
        }
        // The wait ended with a stop or a job, so an empty queue means stop. Jobs still queued
        // when the stop came are run first.
        if (jobs.empty()) {
            return;   // stopping and nothing left to run
        }
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lk.unlock();
        job();
        // Destroys what the job captured, such as the last reference to a connection, before the
        // lock is taken again.
        job = nullptr;
        lk.lock();
    }
}

// Returns after the queued jobs have run and the workers have ended. The handles are swapped into
// a local map, so a second call, as from the destructor, finds nothing to join. Joining happens
// without the lock because the workers need it to finish; retired threads are still in the map and
// are joined here too.
void thread_pool::shutdown() {
    std::map<std::thread::id, std::thread> all;
    {
        std::lock_guard<std::mutex> lk(mtx);
        stopping = true;
        all.swap(threads);
        retired.clear();
    }
    cv.notify_all();
    for (auto & kv : all) {
        if (kv.second.joinable()) {
            kv.second.join();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A blocking stream over a non-blocking socket descriptor: every wait is a poll() with the
// configured time-out, so a silent peer cannot hold a worker for ever, and sends never raise
// SIGPIPE. Works the same for TCP and UNIX sockets.

class fd_stream {
public:
    using executor_type = net::io_context::executor_type;

    // Borrows the descriptor: conn_state closes it, not this class. Both time-outs are in
    // milliseconds and apply to a single wait.
    fd_stream(int fd, int read_ms, int write_ms, net::io_context & ioc) :
        fd(fd), read_ms(read_ms), write_ms(write_ms), ioc(&ioc) {}

    // Beast's WebSocket stream asks its next layer for an executor, which is why a class that only
    // blocks needs an io_context.
    executor_type get_executor() noexcept { return ioc->get_executor(); }

    // >0 readable, 0 time-out, <0 error
    int wait_readable(int ms) const {
        // An interrupted poll starts again with the full time. A hang-up or socket error also
        // counts as readable; the read that follows finds out which it was.
        pollfd p{fd, POLLIN, 0};
        for (;;) {
            const int r = ::poll(&p, 1, ms);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return r;
        }
    }

    // Beast and Asio expect a throwing form beside the error-code form; this one only turns the
    // error code into an exception.
    template <class Buffers> size_t read_some(const Buffers & buffers) {
        beast::error_code ec;
        const size_t n = read_some(buffers, ec);
        if (ec) {
            throw beast::system_error(ec);
        }
        return n;
    }

    // Returns as soon as some bytes are there, so callers must be ready for a short read. A result
    // of 0 comes with an error code, except when the buffers had no room at all.
    template <class Buffers> size_t read_some(const Buffers & buffers, beast::error_code & ec) {
        iovec iov[16];
        int n_iov = 0;
        size_t total = 0;
        // At most 16 non-empty buffers are used for one call; what lies beyond is left for the
        // caller's next read.
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && n_iov < 16;
             ++it) {
            net::mutable_buffer b(*it);
            if (b.size() == 0) {
                continue;
            }
            iov[n_iov].iov_base = b.data();
            iov[n_iov].iov_len = b.size();
            total += b.size();
            n_iov++;
        }
        ec = {};
        // Without this, a readv of nothing would return 0 and be taken for the end of the stream
        // below.
        if (total == 0) {
            return 0;
        }
        for (;;) {
            const ssize_t n = ::readv(fd, iov, n_iov);
            if (n > 0) {
                return (size_t) n;
            }
            if (n == 0) {
                ec = net::error::eof;
                return 0;
            }
            if (errno == EINTR) {
                continue;
            }
            // The socket is non-blocking, so the read is tried first and poll is used only when no
            // input is waiting. After the wait the loop reads again rather than trusting poll's
            // answer.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                int r = 0;
                if (io_lock != nullptr) {
                    // the writer may use the stream while this reader waits for input
                    io_lock->unlock();
                    r = wait_readable(read_ms);
                    io_lock->lock();
                } else {
                    r = wait_readable(read_ms);
                }
                if (r == 0) {
                    ec = net::error::timed_out;
                    return 0;
                }
                if (r < 0) {
                    ec = beast::error_code(errno, beast::system_category());
                    return 0;
                }
                continue;
            }
            ec = beast::error_code(errno, beast::system_category());
            return 0;
        }
    }

    template <class Buffers> size_t write_some(const Buffers & buffers) {
        beast::error_code ec;
        const size_t n = write_some(buffers, ec);
        if (ec) {
            throw beast::system_error(ec);
        }
        return n;
    }

    // The mirror of read_some: it may send only part of the data, and net::write repeats it until
    // the message is out. Here too 16 buffers go into one call.
    template <class Buffers> size_t write_some(const Buffers & buffers, beast::error_code & ec) {
        iovec iov[16];
        int n_iov = 0;
        size_t total = 0;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && n_iov < 16;
             ++it) {
            net::const_buffer b(*it);
            if (b.size() == 0) {
                continue;
            }
            iov[n_iov].iov_base = const_cast<void *>(b.data());
            iov[n_iov].iov_len = b.size();
            total += b.size();
            n_iov++;
        }
        ec = {};
        if (total == 0) {
            return 0;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n_iov;
        for (;;) {
            const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (n >= 0) {
                return (size_t) n;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The time-out limits one wait for room, not the whole message, so a slow peer
                // that keeps taking bytes is not cut off. Unlike the read, this wait keeps
                // io_lock: no other frame can slip in between the parts of a WebSocket message.
                pollfd p{fd, POLLOUT, 0};
                const int r = ::poll(&p, 1, write_ms);
                if (r == 0) {
                    ec = net::error::timed_out;
                    return 0;
                }
                // An interrupted poll is no error; the loop simply tries to send again.
                if (r < 0 && errno != EINTR) {
                    ec = beast::error_code(errno, beast::system_category());
                    return 0;
                }
                continue;
            }
            ec = beast::error_code(errno, beast::system_category());
            return 0;
        }
    }

    int fd;
    int read_ms;
    int write_ms;
    // Set for a WebSocket: the lock its reads and writes hold; a read lets go of it only while it
    // waits for input.
    std::mutex * io_lock = nullptr;

private:
    net::io_context * ioc;
};

// WebSocket closing: send our FIN and drain until the peer's, within the read time-out.
void teardown(beast::role_type, fd_stream & s, beast::error_code & ec) {
    ::shutdown(s.fd, SHUT_WR);
    // At most 64 reads of 512 bytes, 32768 bytes in total, so a peer that goes on sending cannot
    // keep this loop alive for long.
    char buf[512];
    for (int i = 0; i < 64; i++) {
        beast::error_code e;
        if (s.read_some(net::buffer(buf), e) == 0 || e) {
            break;
        }
    }
    // Success is reported even when draining failed, since the connection ends either way.
    ec = {};
}

// Beast's stream templates name this function, so it has to exist. The condition depends on
// Handler and is therefore checked only if an asynchronous operation is actually instantiated,
// which then fails the build.
template <class Handler> void async_teardown(beast::role_type, fd_stream &, Handler &&) {
    static_assert(sizeof(Handler) == 0, "asynchronous operations are not used");
}

// ---------------------------------------------------------------------------------------------
// routes

struct route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;   // empty for a plain path
    // An HTTP route fills fn and leaves ws_fn empty; a route with the method "WS" does the
    // reverse.
    handler fn;
    ws_handler ws_fn;
};

// Keeps empty pieces: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "". Paths with and
// without a trailing slash thus have different lengths and do not match each other.
static std::vector<std::string> split_path(const std::string & path) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t pos = path.find('/', start);
        out.push_back(path.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) {
            break;
        }
        start = pos + 1;
    }
    return out;
}

static route make_route(const std::string & method, const std::string & pattern) {
    route r;
    r.method = method;
    r.pattern = pattern;
    // Only a pattern with a ":" right after a slash is split: "/models/:id" gives "", "models",
    // ":id". For others the empty segment list tells match_route to compare whole strings.
    if (pattern.find("/:") != std::string::npos) {
        r.segments = split_path(pattern);
    }
    return r;
}

// A ":name" segment takes exactly one path segment, even an empty one: "/models/:id" matches
// "/models/" with id "". The value is taken as it stands in the path, so percent escapes in it are
// not decoded.
static bool match_route(const route & r, const std::string & path, std::map<std::string, std::string> & captured) {
    if (r.segments.empty()) {
        return r.pattern == path;
    }
    const auto parts = split_path(path);
    if (parts.size() != r.segments.size()) {
        return false;
    }
    std::map<std::string, std::string> caps;
    for (size_t i = 0; i < parts.size(); i++) {
        const auto & seg = r.segments[i];
        if (!seg.empty() && seg[0] == ':') {
            caps[seg.substr(1)] = parts[i];
        } else if (seg != parts[i]) {
            return false;
        }
    }
    // Handed over only on a full match, so a route that fails halfway leaves no entries behind for
    // the next candidate. A plain route does not touch captured.
    captured = std::move(caps);
    return true;
}

// ---------------------------------------------------------------------------------------------
// multipart/form-data

static std::string header_param(const std::string & header, const std::string & key) {
    // finds key="value" or key=value in a header such as Content-Disposition
    size_t pos = 0;
    // Each hit must start a parameter: while looking for "name", the hit inside "filename=" has an
    // "e" before it and is skipped. The search then goes on behind it.
    while ((pos = header.find(key + "=", pos)) != std::string::npos) {
        const bool boundary_ok =
            pos == 0 || header[pos - 1] == ';' || header[pos - 1] == ' ' || header[pos - 1] == '\t';
        size_t v = pos + key.size() + 1;
        if (!boundary_ok) {
            pos = v;
            continue;
        }
        // A quoted value runs to the next quote, with no special treatment of a backslash, or to
        // the end of the header when the closing quote is missing.
        if (v < header.size() && header[v] == '"') {
            const size_t end = header.find('"', v + 1);
            return header.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
        }
        // An unquoted value ends at the next ";" and loses its trailing blanks, so "boundary=abc ;
        // x=1" gives "abc".
        const size_t end = header.find(';', v);
        std::string val = header.substr(v, end == std::string::npos ? std::string::npos : end - v);
        while (!val.empty() && (val.back() == ' ' || val.back() == '\t')) {
            val.pop_back();
        }
        return val;
    }
    return "";
}

// False on a malformed body.
static bool parse_multipart(request & req) {
    // Walks the body from delimiter to delimiter and appends each part to form_files or
    // form_fields. Parts read before an error stay in the request, but dispatch() then answers 400
    // without calling the handler.
    const std::string boundary = header_param(req.get_header_value("Content-Type"), "boundary");
    if (boundary.empty()) {
        return false;
    }
    const std::string delim = "--" + boundary;
    const std::string & body = req.body;
    // Text in front of the first delimiter is skipped.
    size_t pos = body.find(delim);
    if (pos == std::string::npos) {
        return false;
    }
    for (;;) {
        // At the top of each round pos stands on a delimiter. What follows decides: "--" ends the
        // body, a line break starts another part, and anything else is malformed.
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) {
            return true;   // closing delimiter
        }
        if (body.compare(pos, 2, "\r\n") != 0) {
            return false;
        }
        pos += 2;
        const size_t hdr_end = body.find("\r\n\r\n", pos);
        if (hdr_end == std::string::npos) {
            return false;
        }
        std::string disposition, content_type;
        size_t line = pos;
        while (line < hdr_end) {
            size_t eol = body.find("\r\n", line);
            // The last header line has its line break at hdr_end, where the blank line begins, so
            // a line never reaches into the content.
            if (eol == std::string::npos || eol > hdr_end) {
                eol = hdr_end;
            }
            const std::string h = body.substr(line, eol - line);
            const size_t colon = h.find(':');
            if (colon != std::string::npos) {
                std::string name = h.substr(0, colon);
                std::string value = h.substr(colon + 1);
                // Blanks after the colon are dropped; for a value of blanks only, the search finds
                // nothing and erase empties the string.
                value.erase(0, value.find_first_not_of(" \t"));
                if (iequals(name, "Content-Disposition")) {
                    disposition = value;
                } else if (iequals(name, "Content-Type")) {
                    content_type = value;
                }
            }
            line = eol + 2;
        }
        const size_t data_start = hdr_end + 4;
        // The line break before a delimiter belongs to the delimiter. A part "x\r\n" is therefore
        // returned with its own line break and without the one that follows it.
        const size_t next = body.find("\r\n" + delim, data_start);
        if (next == std::string::npos) {
            return false;
        }
        std::string content = body.substr(data_start, next - data_start);
        const std::string name = header_param(disposition, "name");
        // The presence of a filename parameter makes a part a file, even when the name is empty.
        if (disposition.find("filename=") != std::string::npos) {
            req.form_files.push_back({name, header_param(disposition, "filename"), content_type, std::move(content)});
        } else {
            req.form_fields.push_back({name, std::move(content)});
        }
        // Skips the 2 characters of the line break, which puts pos on the next delimiter as the
        // loop expects.
        pos = next + 2;
    }
}

// ---------------------------------------------------------------------------------------------
// server

namespace {

// One accepted connection. The descriptor is closed under the mutex, so the closed-connection
// probe and stop() never touch a descriptor number that has been reused.
struct conn_state {
    std::mutex m;
    int fd = -1;
    bool closed = false;

    // Wakes a worker that is waiting on the socket but leaves the descriptor open: closing is left
    // to close_fd, so the number stays reserved while the worker still uses it.
    void shut() {
        std::lock_guard<std::mutex> lk(m);
        if (!closed) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }

    // May be called more than once; the flag lets only the first call close the descriptor.
    void close_fd() {
        std::lock_guard<std::mutex> lk(m);
        if (!closed) {
            closed = true;
            ::close(fd);
        }
    }

    // Asks without waiting whether the client has gone. A client that has only shut down its
    // sending side counts as gone as well, because of POLLRDHUP.
    bool probe_closed() {
        std::lock_guard<std::mutex> lk(m);
        if (closed) {
            return true;
        }
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) {
            return false;
        }
        if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) {
            return true;
        }
        char c;
        // Readable input is either data or the end of the stream, so one byte is looked at: 0
        // means the end. MSG_PEEK leaves the byte for the parser, and errors that only mean "try
        // again" count as still open.
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    // The bytes waiting on the socket, at most `limit`, left in place for the next read.
    std::string peek_pending(size_t limit) {
        std::lock_guard<std::mutex> lk(m);
        int avail = 0;
        if (closed || ::ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) {
            return {};
        }
        // Sized by what the socket reports, so a few waiting bytes do not cost an allocation of
        // the whole limit. The later resize covers a read that returned less.
        std::string out(std::min((size_t) avail, limit), '\0');
        const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_PEEK | MSG_DONTWAIT);
        out.resize(n > 0 ? (size_t) n : 0);
        return out;
    }
};

// Whether the client frames at the start of `bytes` include a close frame: complete frames are
// stepped over by their lengths, and the walk stops at the first frame not wholly there.
bool close_frame_waits(const std::string & bytes) {
    // A worked frame: 0x81 0x85 is a masked text frame of 5 bytes. Its head is 2 bytes and the
    // 4-byte key, so the next frame starts at offset 11. The payload is stepped over without
    // unmasking it.
    const auto * p = (const unsigned char *) bytes.data();
    const size_t n = bytes.size();
    size_t at = 0;
    while (n - at >= 2) {
        // The low four bits are the opcode, and 8 is close. The frame counts as soon as its first
        // two bytes are there, without waiting for its code and reason.
        if ((p[at] & 0x0f) == 0x8) {
            return true;
        }
        // The low seven bits are the length up to 125; 126 means that the next 2 bytes hold it and
        // 127 the next 8, highest byte first.
        uint64_t len = p[at + 1] & 0x7f;
        size_t head = 2;
        if (len >= 126) {
            const size_t n_len = len == 126 ? 2 : 8;
            if (n - at < 2 + n_len) {
                return false;
            }
            len = 0;
            for (size_t i = 0; i < n_len; i++) {
                len = (len << 8) | p[at + 2 + i];
            }
            head += n_len;
        }
        if (p[at + 1] & 0x80) {
            head += 4;   // the masking key
        }
        // The length is compared with what is left instead of being added to the offset, since a
        // 64-bit length from the peer could make the sum wrap round.
        if (n - at < head || len > n - at - head) {
            return false;
        }
        at += head + (size_t) len;
    }
    return false;
}

// One thread reads the WebSocket while others send on it. The stream's state (its status, the
// frames a read answers itself: pongs and the close reply) is shared by both directions, so every
// use of the stream holds `io_m`; a read lets go of it while it waits for the peer (fd_stream).
class ws_impl : public websocket {
public:
    // Lends io_m to the socket stream, whose reads release it while they wait. The destructor
    // takes it back because the stream outlives this object and its mutex.
    ws_impl(fd_stream & s, std::shared_ptr<conn_state> cs) : ws(s), cs(std::move(cs)) { s.io_lock = &io_m; }
    ~ws_impl() override { ws.next_layer().io_lock = nullptr; }

    // Blocks for one whole message. False means that the conversation is over, by a close, a
    // time-out or an error; afterwards send() fails and close() does nothing.
    bool read(std::string & message, bool & binary) override {
        {
            // Deciding to read and deciding how to close happen under one lock, so a close never
            // runs the closing handshake's read beside a read of another thread.
            std::lock_guard<std::mutex> lk(state_m);
            if (closed_by_us) {
                return false;
            }
            reading = true;
            read_begun = true;
        }
        beast::flat_buffer buf;
        beast::error_code ec;
        bool got_binary = false;
        {
            std::lock_guard<std::mutex> io(io_m);
            ws.read(buf, ec);
            got_binary = !ec && ws.got_binary();
        }
        // state_m is not held during the blocking read, so close() can learn from the reading flag
        // that a read is under way.
        std::lock_guard<std::mutex> lk(state_m);
        reading = false;
        if (ec) {
            closed_by_us = true;
            return false;
        }
        binary = got_binary;
        message = beast::buffers_to_string(buf.data());
        return true;
    }

    // The binary flag is a setting of the stream, so it is set under the same lock as the write;
    // otherwise two senders could mix up their message types. closed_by_us is read without
    // state_m, which is why it is atomic.
    bool send(const std::string & data, bool binary) override {
        if (closed_by_us) {
            return false;
        }
        beast::error_code ec;
        std::lock_guard<std::mutex> io(io_m);
        ws.binary(binary);
        ws.write(net::buffer(data), ec);
        return !ec;
    }

    // The first call wins and later ones return at once. The way to close depends on whether
    // another thread is inside read(): without one, Beast does the closing handshake here, which
    // includes reading the peer's answer.
    void close(uint16_t code, const std::string & reason) override {
        bool other_reads = false;
        {
            std::lock_guard<std::mutex> lk(state_m);
            if (closed_by_us) {
                return;
            }
            closed_by_us = true;
            other_reads = reading;
        }
        if (!other_reads) {
            // A peer that has stopped reading never answers the close frame: wait for its answer
            // briefly rather than for the whole read time-out.
            std::lock_guard<std::mutex> io(io_m);
            fd_stream & s = ws.next_layer();
            const int read_ms = s.read_ms;
            s.read_ms = std::min(read_ms, close_wait_ms);
            beast::error_code ec;
            ws.close(bws::close_reason((bws::close_code) code, reason), ec);
            s.read_ms = read_ms;
            return;
        }
        // Another thread is blocked in read(): the closing handshake cannot read here too, so
        // send the close frame ourselves and end our side; the reader then sees the end.
        std::string frame;
        // 0x88 is a final frame with the close opcode. A control frame holds at most 125 bytes, so
        // the 2 code bytes leave 123 for the reason. Code 1000 with "bye" gives 0x88 0x05 0x03
        // 0xE8 and the three letters; frames from a server carry no masking key.
        frame += (char) 0x88;
        frame += (char) (2 + std::min<size_t>(reason.size(), 123));
        frame += (char) (code >> 8);
        frame += (char) (code & 0xff);
        frame += reason.substr(0, 123);
        beast::error_code ec;
        {
            // The lock can be had although a read is in progress, because that read releases it
            // while it waits for input.
            std::lock_guard<std::mutex> io(io_m);
            net::write(ws.next_layer(), net::buffer(frame), ec);
        }
        cs->shut();
    }

    bool is_open() const override {
        if (closed_by_us) {
            return false;
        }
        std::lock_guard<std::mutex> io(io_m);
        return ws.is_open();
    }

    // Before the first read nothing sits in the stream's own buffer (the upgrade request was
    // parsed apart), so the socket's bytes are the client's frames from their start. Holding
    // `state_m` keeps a read from starting while they are walked.
    bool peer_left() override {
        std::lock_guard<std::mutex> lk(state_m);
        if (read_begun || closed_by_us) {
            return false;
        }
        return cs->probe_closed() || close_frame_waits(cs->peek_pending(peek_limit));
    }

    bws::stream<fd_stream &> ws;

private:
    static constexpr int close_wait_ms = 2000;
    // A close frame behind more than this much unread input is not seen until the peer's
    // shutdown or the first read.
    static constexpr size_t peek_limit = 1 << 20;

    std::shared_ptr<conn_state> cs;
    // io_m guards the Beast stream and state_m the flags below. No method holds both at the same
    // time, so there is no order between them to keep.
    mutable std::mutex io_m;
    std::mutex state_m;
    // reading is true only while a read() call is in progress and tells close() which way to take.
    // read_begun is never reset: once a read has run, the stream may have buffered bytes that
    // peer_left() cannot see.
    bool reading = false;
    bool read_begun = false;
    std::atomic<bool> closed_by_us{false};
};

}   // namespace

struct server::impl {
    // configuration
    header_list default_headers;
    pre_routing_handler pre_routing;
    exception_handler on_exception;
    error_handler on_error;
    int read_timeout_s = 5;
    int write_timeout_s = 5;
    // In bytes; 0 lifts the limit.
    uint64_t body_limit = 0;
    socket_options sock_opts;
    int family = AF_UNSPEC;
    bool v6only = false;
    // The factory returns a new object that listen() takes ownership of. Without a factory
    // listen() does not start.
    std::function<task_queue *()> make_task_queue;
    // Searched in the order of registration, and the first match wins.
    std::vector<route> routes;
    std::vector<std::pair<std::string, std::string>> mounts;

    net::io_context ioc;   // never run: only an executor for the WebSocket stream's timer

    // state
    int listen_fd = -1;
    // An eventfd that stop() writes to, so that the poll in listen() returns. It is never read and
    // thus stays readable once stop() has run.
    int wake_fd = -1;
    std::string unix_path;
    std::atomic<bool> stopping{false};
    mutable std::mutex state_m;
    mutable std::condition_variable state_cv;
    // running and ended are guarded by state_m and announced through state_cv. wait_until_ready()
    // waits for either of them, so a failed start wakes it as well.
    bool running = false;
    bool ended = false;
    // Connections from their acceptance until process() ends, so that stop() can reach the sockets
    // workers are waiting on. Guarded by state_m.
    std::set<std::shared_ptr<conn_state>> conns;

    // How long a connection may wait for the first byte of its next request; the read time-out
    // applies once bytes arrive.
    static constexpr int keep_alive_ms = 5000;
    static constexpr int close_drain_ms = 2000;   // discarding a refused body before closing

    ~impl() {
        if (listen_fd >= 0) {
            ::close(listen_fd);
        }
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }

    void add_route(const std::string & method, const std::string & pattern, handler h, ws_handler wh) {
        route r = make_route(method, pattern);
        r.fn = std::move(h);
        r.ws_fn = std::move(wh);
        routes.push_back(std::move(r));
    }

    // A HEAD request also matches GET routes: the handler runs as for GET and the writers leave
    // out the body.
    const route * find_route(const std::string & method, const std::string & path,
                             std::map<std::string, std::string> & caps) const {
        for (const auto & r : routes) {
            if ((r.method == method || (method == "HEAD" && r.method == "GET")) && match_route(r, path, caps)) {
                return &r;
            }
        }
        return nullptr;
    }

    bool bind_socket(const std::string & host, int port);
    bool listen();
    void process(std::shared_ptr<conn_state> cs);
    void dispatch(request & req, response & res);
    bool serve_file(const request & req, response & res);
    bool write_whole(fd_stream & s, const request & req, response & res, unsigned version, bool keep);
    bool write_chunked(fd_stream & s, const request & req, response & res, unsigned version, bool keep);
    void refuse_large_body(fd_stream & s, int fd, const bhttp::request_parser<bhttp::string_body> & parser);
    void run_websocket(fd_stream & s, const std::shared_ptr<conn_state> & cs,
                       bhttp::request<bhttp::string_body> && breq, request & req, const route & r);
};

// Creates, binds and starts listening on one socket and stores it in listen_fd. On failure
// listen_fd is left unset and false is returned.
bool server::impl::bind_socket(const std::string & host, int port) {
    if (family == AF_UNIX) {
        sockaddr_un addr{};
        // ">=" because the path needs room for its terminating zero, which the copy below
        // includes.
        if (host.size() >= sizeof(addr.sun_path)) {
            return false;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, host.c_str(), host.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        // Called before bind, since options such as address reuse have an effect only then.
        if (sock_opts) {
            sock_opts(fd);
        }
        struct stat st {};
        if (::lstat(host.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // a socket file nobody listens on any more is left over from an earlier run
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (probe >= 0) {
                // Only a refused connection proves that nobody listens. If the probe gets through,
                // the file stays and the bind below fails instead of taking over a running
                // server's socket.
                if (::connect(probe, (sockaddr *) &addr, sizeof(addr)) != 0 && errno == ECONNREFUSED) {
                    ::unlink(host.c_str());
                }
                ::close(probe);
            }
        }
        if (::bind(fd, (sockaddr *) &addr, sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            ::close(fd);
            return false;
        }
        listen_fd = fd;
        // Remembered only after a successful bind, so listen() removes a file that this server
        // created.
        unix_path = host;
        return true;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo * res = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) {
        return false;
    }
    // A host name can resolve to several addresses; the first one that can be bound is used, and
    // only that one.
    for (addrinfo * ai = res; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (sock_opts) {
            sock_opts(fd);
        }
        if (ai->ai_family == AF_INET6) {
            // Set in both directions because the system's default can differ: 0 lets an IPv6
            // socket accept IPv4 clients too, 1 keeps them apart.
            const int on = v6only ? 1 : 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        }
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            listen_fd = fd;
            break;
        }
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return listen_fd >= 0;
}

// Accepts connections on the calling thread until stop() is called. True means an ordered end,
// false a start or an accept loop that failed.
bool server::impl::listen() {
    std::unique_ptr<task_queue> tq(make_task_queue ? make_task_queue() : nullptr);
    {
        std::lock_guard<std::mutex> lk(state_m);
        // Nothing to run: stop() came first, or there is no bound socket or no task queue. ended
        // is set so that wait_until_ready() returns; the result is true only in the case of a
        // stop.
        if (stopping || listen_fd < 0 || !tq) {
            ended = true;
            state_cv.notify_all();
            return stopping.load();
        }
        running = true;
    }
    state_cv.notify_all();

    bool failed = false;
    for (;;) {
        pollfd p[2] = {
            {listen_fd, POLLIN, 0},
            {wake_fd, POLLIN, 0},
        };
        const int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed = true;
            break;
        }
        if (stopping || (p[1].revents & POLLIN)) {
            break;
        }
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents & (POLLERR | POLLNVAL)) {
                failed = true;
                break;
            }
            continue;
        }
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        const int fd = ::accept4(listen_fd, (sockaddr *) &addr, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern a single call or a client that left early, so the loop goes on.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) {
                continue;
            }
            // Out of descriptors or memory, the waiting connection stays in the backlog and poll
            // would report it again at once. The pause keeps the loop from spinning until other
            // connections have ended.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            failed = true;
            break;
        }
        if (addr.ss_family != AF_UNIX) {
            // Sends small writes at once instead of collecting them, which matters for streamed
            // chunks. The option does not exist for UNIX sockets.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        }
        auto cs = std::make_shared<conn_state>();
        cs->fd = fd;
        {
            std::lock_guard<std::mutex> lk(state_m);
            // Tested under the same lock under which stop() sets the flag and copies conns. A new
            // connection is thus either in that copy and gets shut down, or is closed here.
            if (stopping) {
                cs->close_fd();
                break;
            }
            conns.insert(cs);
        }
        // The lambda's copy of cs keeps the state alive while the job waits in the queue. When the
        // queue refuses the job, the client gets no answer and the connection is just closed.
        if (!tq->enqueue([this, cs] { process(cs); })) {
            {
                std::lock_guard<std::mutex> lk(state_m);
                conns.erase(cs);
            }
            cs->close_fd();
        }
    }
    // Waits for the workers, which use this object, before the socket is closed and the end is
    // announced.
    tq->shutdown();
    tq.reset();
    ::close(listen_fd);
    listen_fd = -1;
    if (!unix_path.empty()) {
        ::unlink(unix_path.c_str());
    }
    {
        std::lock_guard<std::mutex> lk(state_m);
        running = false;
        ended = true;
    }
    state_cv.notify_all();
    return !failed;
}

static const char * mime_type(const std::string & path) {
    static const std::pair<const char *, const char *> table[] = {
        {".html", "text/html"},     {".htm", "text/html"},         {".css", "text/css"},
        {".js", "text/javascript"}, {".mjs", "text/javascript"},   {".json", "application/json"},
        {".png", "image/png"},      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},      {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
        {".txt", "text/plain"},     {".wasm", "application/wasm"}, {".woff2", "font/woff2"},
        {".webp", "image/webp"},
    };
    for (const auto & e : table) {
        const size_t n = std::strlen(e.first);
        // Compares the end of the path without regard to case, so "LOGO.PNG" is an image too.
        // Unknown endings are sent as plain bytes.
        if (path.size() >= n && iequals(path.substr(path.size() - n), e.first)) {
            return e.second;
        }
    }
    return "application/octet-stream";
}

// Looks through the mounts in the order they were added. A file missing under one matching prefix
// is looked for under the next; false lets dispatch() answer 404.
bool server::impl::serve_file(const request & req, response & res) {
    if (req.method != "GET" && req.method != "HEAD") {
        return false;
    }
    for (const auto & m : mounts) {
        const std::string & prefix = m.first;
        if (req.path.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // Decoded before the test below, so that an escaped ".." is seen as well. A "+" in a path
        // stays a plus sign.
        std::string rel = decode_url(req.path.substr(prefix.size()), false);
        // no way out of the mounted directory
        if (rel.find("..") != std::string::npos || rel.find('\0') != std::string::npos) {
            return false;
        }
        std::string full = m.second;
        if (!full.empty() && full.back() != '/') {
            full += '/';
        }
        full += rel;
        struct stat st {};
        // A directory is answered with its index.html; the second stat then checks that file.
        if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            full += (full.back() == '/') ? "index.html" : "/index.html";
        }
        if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // The whole file is read into memory before it is sent, for HEAD too, which gives the
        // length its header announces.
        std::ifstream f(full, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        res.set_content(ss.str(), mime_type(full));
        res.status = 200;
        return true;
    }
    return false;
}

// Tries the pre-routing handler, then the routes, then the mounted files, and ends with 404. A
// status of -1 means that the handler set none and becomes 200. Exceptions from these steps end in
// the catch block, so the caller has a response to write.
void server::impl::dispatch(request & req, response & res) {
    try {
        if (pre_routing && pre_routing(req, res) == handler_result::handled) {
            if (res.status == -1) {
                res.status = 200;
            }
            return;
        }
        std::map<std::string, std::string> caps;
        if (const route * r = find_route(req.method, req.path, caps)) {
            req.path_params = std::move(caps);
            // Forms are taken apart only once a route has been found, and only for POST. A
            // malformed one gets a 400 with an empty body, without the error handler.
            if (r->method == "POST" && req.is_multipart_form_data() && !parse_multipart(req)) {
                res.status = 400;
                return;
            }
            r->fn(req, res);
            if (res.status == -1) {
                res.status = 200;
            }
            return;
        }
        if (serve_file(req, res)) {
            return;
        }
        res.status = 404;
        if (on_error) {
            on_error(req, res);
        }
    } catch (...) {
        // The handler may have set a provider before it threw. Its resources are released and the
        // provider dropped, or process() would stream it instead of the error answer.
        if (res.releaser) {
            res.releaser(false);
        }
        res.provider = nullptr;
        res.releaser = nullptr;
        if (on_exception) {
            on_exception(req, res, std::current_exception());
        } else {
            res.status = 500;
            res.set_content("", "");
        }
    }
}

template <class Msg> static void put_headers(Msg & m, const header_list & defaults, const response & res) {
    // A default is skipped when the response has the same header. Its own headers are inserted,
    // not set, so repeated names such as Set-Cookie all reach the client, and a Content-Type among
    // them wins over content_type.
    for (const auto & h : defaults) {
        if (!res.has_header(h.first)) {
            m.set(h.first, h.second);
        }
    }
    for (const auto & h : res.headers) {
        m.insert(h.first, h.second);
    }
    if (!res.content_type.empty() && !res.has_header("Content-Type")) {
        m.set(bhttp::field::content_type, res.content_type);
    }
}

// Sends a response whose body is complete and moves that body out of res. False means a failed
// write, after which the caller closes the connection.
bool server::impl::write_whole(fd_stream & s, const request & req, response & res, unsigned version, bool keep) {
    bhttp::response<bhttp::string_body> m;
    m.version(version);
    m.result((unsigned) res.status);
    put_headers(m, default_headers, res);
    // Set after the version, because HTTP/1.0 and 1.1 have opposite defaults for keeping a
    // connection and Beast writes the header accordingly.
    m.keep_alive(keep);
    m.body() = std::move(res.body);
    m.prepare_payload();
    beast::error_code ec;
    // prepare_payload has already put the body's length into the header, so a HEAD answer
    // announces the size without sending the body.
    if (req.method == "HEAD") {
        bhttp::response_serializer<bhttp::string_body> sr{m};
        bhttp::write_header(s, sr, ec);
    } else {
        bhttp::write(s, m, ec);
    }
    return !ec;
}

// Sends the header first and then lets the provider write the body piece by piece through a sink.
// Returns true only if the body was ended properly, since the connection cannot carry another
// response otherwise.
bool server::impl::write_chunked(fd_stream & s, const request & req, response & res, unsigned version, bool keep) {
    bhttp::response<bhttp::empty_body> m;
    m.version(version);
    m.result((unsigned) res.status);
    put_headers(m, default_headers, res);
    m.keep_alive(keep);
    m.chunked(true);
    beast::error_code ec;
    bhttp::response_serializer<bhttp::empty_body> sr{m};
    bhttp::write_header(s, sr, ec);

    bool done = false;
    // Starting as failed keeps the loop from calling the provider when the header could not be
    // sent or for a HEAD request. The releaser then gets false and the connection is closed.
    bool failed = (bool) ec || req.method == "HEAD";
    data_sink sink;
    sink.write = [&](const char * data, size_t size) {
        if (failed || done) {
            return false;
        }
        // A chunk of size 0 would mark the end of the body, so an empty write is accepted and
        // sends nothing.
        if (size == 0) {
            return true;
        }
        char head[24];
        // The size line is hexadecimal: 26 bytes of data go out as "1a", a line break, the data
        // and another line break.
        const int k = std::snprintf(head, sizeof(head), "%zx\r\n", size);
        const std::array<net::const_buffer, 3> b = {net::buffer(head, (size_t) k), net::buffer(data, size),
                                                    net::buffer("\r\n", 2)};
        beast::error_code e;
        net::write(s, b, e);
        failed = (bool) e;
        return !failed;
    };
    sink.done = [&] {
        if (failed || done) {
            return;
        }
        done = true;
        beast::error_code e;
        // The chunk of size 0 that ends the body; it tells the client that nothing was cut off.
        net::write(s, net::buffer("0\r\n\r\n", 5), e);
        failed = (bool) e;
    };
    sink.is_writable = [&] { return !failed; };

    // The provider is called again until it ends the body or fails. It must return true even in
    // the call in which it uses done, because false counts as a failure. An exception counts as
    // false; the missing last chunk then shows the client that the body is incomplete.
    while (!done && !failed) {
        bool more = false;
        try {
            more = res.provider(sink);
        } catch (...) {
            more = false;
        }
        if (!more) {
            failed = true;
        }
    }
    const bool ok = done && !failed;
    if (res.releaser) {
        res.releaser(ok);
    }
    res.provider = nullptr;
    res.releaser = nullptr;
    return ok;
}

// Completes the handshake and runs the route's handler on this worker until it returns. The
// connection object lives on this stack, so the handler must not leave threads behind that still
// use it.
void server::impl::run_websocket(fd_stream & s, const std::shared_ptr<conn_state> & cs,
                                 bhttp::request<bhttp::string_body> && breq, request & req, const route & r) {
    ws_impl conn(s, cs);
    const header_list defaults = default_headers;
    // Adds the default headers to the handshake's answer, which Beast builds itself and which does
    // not pass through put_headers.
    conn.ws.set_option(bws::stream_base::decorator([defaults](bws::response_type & m) {
        for (const auto & h : defaults) {
            m.set(h.first, h.second);
        }
    }));
    // A message above 64 MiB makes the read fail, which ends the conversation.
    conn.ws.read_message_max(64 * 1024 * 1024);
    beast::error_code ec;
    conn.ws.accept(breq, ec);
    if (ec) {
        return;
    }
    try {
        r.ws_fn(req, conn);
    } catch (...) {
        // a WebSocket has no error answer left to give; the connection just ends
    }
    // A handler that returns without closing gets a normal closure, code 1000.
    if (conn.is_open()) {
        conn.close(1000, "");
    }
}

// The numeric address of the peer (or of this side) of a connection; "" for a UNIX socket.
static std::string socket_address_text(int fd, bool peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    const int rc = peer ? ::getpeername(fd, (sockaddr *) &addr, &len) : ::getsockname(fd, (sockaddr *) &addr, &len);
    // Stays empty for other address families and when the call fails. An IPv4 client on an IPv6
    // socket that takes both appears in the mapped form, with "::ffff:" in front.
    char txt[INET6_ADDRSTRLEN] = {0};
    if (rc == 0 && addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &((sockaddr_in *) &addr)->sin_addr, txt, sizeof(txt));
    } else if (rc == 0 && addr.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &((sockaddr_in6 *) &addr)->sin6_addr, txt, sizeof(txt));
    }
    return txt;
}

// A declared (or, when chunked, a received) body over the limit: 413 without reading the body. The
// client may still be sending it, and closing a socket with unread data resets the connection,
// which can destroy the answer before the client reads it; so this side stops writing and
// discards what still arrives for a short while first.
void server::impl::refuse_large_body(fd_stream & s, int fd, const bhttp::request_parser<bhttp::string_body> & parser) {
    // The error handler gets a request with only method, target and path; headers, parameters and
    // addresses are not filled in.
    request req;
    req.method = std::string(parser.get().method_string());
    req.target = std::string(parser.get().target());
    req.path = req.target.substr(0, req.target.find('?'));
    response res;
    res.status = 413;
    if (on_error) {
        on_error(req, res);
    }
    // The number 11 stands for HTTP/1.1 and is used when the parser has no version yet.
    write_whole(s, req, res, parser.get().version() ? parser.get().version() : 11, false);
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(close_drain_ms);
    char sink[16384];
    // Ends after 2 seconds in total, or earlier when nothing arrives for 100 ms or the client
    // closes. The data read is thrown away.
    while (std::chrono::steady_clock::now() < deadline && s.wait_readable(100) > 0) {
        const ssize_t n = ::read(fd, sink, sizeof(sink));
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
            break;
        }
    }
}

// Runs on a worker for the whole life of a connection. Each round of the loop reads one request
// and writes its answer; leaving the loop always leads to the block that takes the connection out
// of conns and closes it.
void server::impl::process(std::shared_ptr<conn_state> cs) {
    fd_stream s(cs->fd, read_timeout_s * 1000, write_timeout_s * 1000, ioc);
    beast::flat_buffer buf;

    const std::string remote = socket_address_text(cs->fd, true);
    // the request gate's Host test depends on whether this side listens on a loopback address
    const std::string local = socket_address_text(cs->fd, false);
    // Handlers get this as is_connection_closed. It holds a reference to cs, so asking after the
    // descriptor is closed still works and returns true.
    auto probe = [cs, this] { return stopping.load() || cs->probe_closed(); };

    while (!stopping) {
        // The buffer may already hold the start of the next request, read together with the last
        // one. Those bytes are no longer in the socket, so waiting on it first could time out with
        // a request at hand.
        if (buf.size() == 0 && s.wait_readable(keep_alive_ms) <= 0) {
            break;
        }
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(64 * 1024);
        if (body_limit > 0) {
            parser.body_limit(body_limit);
        } else {
            // Beast has a body limit of its own by default, so having no limit must be set
            // explicitly.
            parser.body_limit(boost::none);
        }
        beast::error_code ec;
        bhttp::read_header(s, buf, parser, ec);
        // A Content-Length above the limit is noticed here, before the body is read. A chunked
        // body declares no length and is caught by the same test after the body read below.
        if (ec == bhttp::error::body_limit) {
            refuse_large_body(s, cs->fd, parser);
            break;
        }
        if (ec) {
            // Only a request that cannot be parsed is answered with 400. A client that left, went
            // silent or broke off gets nothing, as those are ordinary ends of a connection.
            if (ec != bhttp::error::end_of_stream && ec != net::error::eof && ec != net::error::timed_out &&
                ec != net::error::connection_reset && ec != bhttp::error::partial_message) {
                const char * bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                net::write(s, net::buffer(bad, std::strlen(bad)), ec);
            }
            break;
        }
        // Such a client holds its body back until it gets this interim answer, so it must go out
        // before the body is read.
        if (iequals(std::string(parser.get()[bhttp::field::expect]), "100-continue")) {
            net::write(s, net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
        }
        if (!parser.is_done()) {
            bhttp::read(s, buf, parser, ec);
            if (ec == bhttp::error::body_limit) {
                refuse_large_body(s, cs->fd, parser);
                break;
            }
            if (ec) {
                break;
            }
        }
        bhttp::request<bhttp::string_body> breq = parser.release();
        const unsigned version = breq.version();
        bool keep = breq.keep_alive();

        request req;
        req.method = std::string(breq.method_string());
        req.target = std::string(breq.target());
        req.remote_addr = remote;
        req.local_addr = local;
        // Copied one by one, so headers that occur several times stay separate entries in their
        // order.
        for (const auto & f : breq) {
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        const size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) {
            const std::string query = req.target.substr(q + 1);
            size_t start = 0;
            // Splits at "&" and then at the first "=": "a=1&b&c=x+y" gives a="1", b="" and c="x
            // y". Splitting comes before decoding, so an escaped "&" stays part of its value.
            // Empty pairs are skipped, and start passes the end after the last pair.
            while (start <= query.size()) {
                size_t amp = query.find('&', start);
                if (amp == std::string::npos) {
                    amp = query.size();
                }
                const std::string pair = query.substr(start, amp - start);
                if (!pair.empty()) {
                    const size_t eq = pair.find('=');
                    req.params.emplace_back(decode_url(pair.substr(0, eq), true),
                                            eq == std::string::npos ? "" : decode_url(pair.substr(eq + 1), true));
                }
                start = amp + 1;
            }
        }
        req.is_connection_closed = probe;

        // An upgrade request is compared with the "WS" routes only. Without a match it goes on as
        // an ordinary request.
        if (bws::is_upgrade(breq)) {
            std::map<std::string, std::string> caps;
            const route * r = nullptr;
            for (const auto & rt : routes) {
                if (rt.method == "WS" && match_route(rt, req.path, caps)) {
                    r = &rt;
                    break;
                }
            }
            if (r) {
                req.path_params = std::move(caps);
                req.body = std::move(breq.body());
                response res;
                bool answered = false;
                try {
                    // Runs before the handshake, while an HTTP answer is still possible; a handled
                    // request, such as a refused one, never becomes a WebSocket.
                    answered = pre_routing && pre_routing(req, res) == handler_result::handled;
                } catch (...) {
                    answered = true;
                    if (on_exception) {
                        on_exception(req, res, std::current_exception());
                    } else {
                        res.status = 500;
                    }
                }
                if (answered) {
                    if (res.status == -1) {
                        res.status = 200;
                    }
                    write_whole(s, req, res, version, false);
                } else {
                    run_websocket(s, cs, std::move(breq), req, *r);
                }
                // After a WebSocket, or an answer given in its place, the socket is not used for
                // further requests.
                break;
            }
        }

        req.body = std::move(breq.body());
        response res;
        dispatch(req, res);
        // A stop during the handler lets the answer go out but announces the end of the connection
        // in its header.
        keep = keep && !stopping;
        const bool ok =
            res.provider ? write_chunked(s, req, res, version, keep) : write_whole(s, req, res, version, keep);
        if (!ok || !keep) {
            break;
        }
    }

    {
        // Removed from the set first. stop() may still hold its own copy of cs, and the closed
        // flag turns its shut() into a no-op.
        std::lock_guard<std::mutex> lk(state_m);
        conns.erase(cs);
    }
    cs->close_fd();
}

// ---------------------------------------------------------------------------------------------

server::server() : p(new impl) { p->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// stop() signals but does not wait, so the thread inside listen_after_bind() must have returned
// before the object is destroyed.
server::~server() { stop(); }

void server::set_default_headers(header_list headers) { p->default_headers = std::move(headers); }

void server::set_pre_routing_handler(pre_routing_handler h) { p->pre_routing = std::move(h); }

void server::set_exception_handler(exception_handler h) { p->on_exception = std::move(h); }

void server::set_error_handler(error_handler h) { p->on_error = std::move(h); }

void server::set_read_timeout(int seconds) { p->read_timeout_s = seconds; }

void server::set_body_limit(uint64_t bytes) { p->body_limit = bytes; }

void server::set_write_timeout(int seconds) { p->write_timeout_s = seconds; }

void server::set_socket_options(socket_options fn) { p->sock_opts = std::move(fn); }

void server::set_address_family(int family) { p->family = family; }

void server::set_ipv6_v6only(bool on) { p->v6only = on; }

void server::set_task_queue_factory(std::function<task_queue *()> factory) { p->make_task_queue = std::move(factory); }

// The directory must exist when the mount is added; otherwise nothing is registered and false is
// returned.
bool server::set_mount_point(const std::string & prefix, const std::string & dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    p->mounts.emplace_back(prefix, dir);
    return true;
}

void server::get(const std::string & pattern, handler h) { p->add_route("GET", pattern, std::move(h), nullptr); }

void server::post(const std::string & pattern, handler h) { p->add_route("POST", pattern, std::move(h), nullptr); }

void server::del(const std::string & pattern, handler h) { p->add_route("DELETE", pattern, std::move(h), nullptr); }

void server::websocket_route(const std::string & pattern, ws_handler h) {
    // "WS" is not an HTTP method but the mark by which process() finds the routes for upgrade
    // requests.
    p->add_route("WS", pattern, nullptr, std::move(h));
}

bool server::bind_to_port(const std::string & host, int port) {
    // One server holds one listening socket, so a second bind is refused while the first is open.
    if (p->listen_fd >= 0) {
        return false;
    }
    return p->bind_socket(host, port);
}

// Port 0 lets the system choose; the choice is read back from the socket and turned from network
// byte order. A UNIX socket has no port and gives -1 although it is bound.
int server::bind_to_any_port(const std::string & host) {
    if (!bind_to_port(host, 0)) {
        return -1;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(p->listen_fd, (sockaddr *) &addr, &len) != 0) {
        return -1;
    }
    if (addr.ss_family == AF_INET) {
        return ntohs(((sockaddr_in *) &addr)->sin_port);
    }
    if (addr.ss_family == AF_INET6) {
        return ntohs(((sockaddr_in6 *) &addr)->sin6_port);
    }
    return -1;
}

bool server::listen_after_bind() { return p->listen(); }

bool server::is_running() const {
    std::lock_guard<std::mutex> lk(p->state_m);
    return p->running;
}

// Returning does not prove that the server runs: a failed or finished start wakes the caller too,
// so is_running() has to be asked afterwards.
void server::wait_until_ready() const {
    std::unique_lock<std::mutex> lk(p->state_m);
    p->state_cv.wait(lk, [&] { return p->running || p->ended; });
}

// May be called from another thread and more than once. It marks the stop, wakes the accept loop
// and shuts down the open connections, then returns without waiting for them.
void server::stop() {
    std::vector<std::shared_ptr<conn_state>> open;
    {
        std::lock_guard<std::mutex> lk(p->state_m);
        p->stopping = true;
        open.assign(p->conns.begin(), p->conns.end());
        if (!p->running) {
            // never listened: let wait_until_ready return
            p->ended = true;
        }
    }
    p->state_cv.notify_all();
    if (p->wake_fd >= 0) {
        const uint64_t one = 1;
        (void) !::write(p->wake_fd, &one, sizeof(one));
    }
    // Done on a copy and outside the lock, since the workers woken by this need state_m to remove
    // their connections.
    for (auto & c : open) {
        c->shut();
    }
}

}   // namespace http_lib
