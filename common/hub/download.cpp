/*
 * Fetches a file over HTTP into a partial file beside its destination and renames it into place
 * once it is complete. The entry point common_download_file_single answers offline requests from
 * disk and otherwise makes sure a callback exists before calling the online function. That one
 * takes a file lock, compares entity tags after a HEAD request and makes up to three attempts with
 * common_pull_file, resuming kept bytes where the server allows ranges. When a SHA-256 is
 * expected, a hasher thread digests the same bytes as they are written, and a mismatch discards
 * the file.
 */
#include "download.h"

#include "runtime/build-info.h"
#include "base/common.h"
#include "file-lock.h"
#include "base/log.h"
#include "sha256.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// ---- content hashing beside the transfer ----

// SHA-256 runs on a thread of its own so that hashing overlaps receiving and writing; the
// receiving thread only copies each piece into one of a few reusable buffers.
struct common_download_hasher {
    common_download_hasher() : worker([this] { run(); }) {}

    // The worker leaves its loop only when nothing is pending, so pieces already queued are still
    // hashed before the join returns.
    ~common_download_hasher() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        cv.notify_all();
        worker.join();
    }

    // Splits the data into pieces of at most 1 MiB, so 2.5 MiB becomes 1, 1 and 0.5. Pieces are
    // hashed in the order they are queued, so the calls have to come from one thread in file
    // order.
    void update(const char * data, size_t size) {
        while (size > 0) {
            std::vector<char> buf;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Blocks once all eight buffers are queued or being hashed, which bounds the
                // memory when the network outruns the hashing.
                cv.wait(lock, [&] { return !free_bufs.empty() || n_bufs < max_bufs; });
                if (!free_bufs.empty()) {
                    buf = std::move(free_bufs.back());
                    free_bufs.pop_back();
                } else {
                    n_bufs++;
                }
            }
            // The copy runs without the lock, since the buffer belongs to this call until it is
            // queued.
            const size_t take = std::min(size, piece_size);
            buf.assign(data, data + take);
            data += take;
            size -= take;
            {
                std::lock_guard<std::mutex> lock(mutex);
                pending.push_back(std::move(buf));
            }
            cv.notify_all();
        }
    }

    // Waits until every piece is hashed; returns the digest as lower-case hex and starts over.
    std::string finish() {
        std::unique_lock<std::mutex> lock(mutex);
        // An empty queue is not enough: the worker takes a piece out before hashing it, and busy
        // covers that last piece.
        cv.wait(lock, [&] { return pending.empty() && !busy; });
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_final(&ctx, digest);
        return common_hex_encode(digest, sizeof(digest));
    }

    // Drops the bytes of an earlier attempt. Waiting first keeps a piece still in the worker from
    // entering the new digest.
    void reset() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return pending.empty() && !busy; });
        sha256_init(&ctx);
    }

private:
    // Hashes with the lock released so that update can go on queuing. The context needs no lock
    // during that time, because finish and reset touch it only when busy is false.
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            cv.wait(lock, [&] { return stopping || !pending.empty(); });
            if (pending.empty()) {
                return;
            }
            std::vector<char> buf = std::move(pending.front());
            pending.pop_front();
            busy = true;
            lock.unlock();
            sha256_update(&ctx, buf.data(), buf.size());
            lock.lock();
            busy = false;
            // The buffer goes back with its memory, so later pieces seldom need a new allocation.
            free_bufs.push_back(std::move(buf));
            cv.notify_all();
        }
    }

    static constexpr size_t piece_size = 1 << 20;
    static constexpr int max_bufs = 8;

    sha256_context ctx = make_ctx();
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<char>> pending;
    std::vector<std::vector<char>> free_bufs;
    int n_bufs = 0;
    bool busy = false;
    bool stopping = false;
    // Declared last because members are initialised in declaration order: the thread starts at
    // once and uses the context, the mutex and the queues.
    std::thread worker;

    static sha256_context make_ctx() {
        sha256_context c;
        sha256_init(&c);
        return c;
    }
};

// ---- entity tags ----

std::string read_etag(const std::string & path) {
    const std::string tag_path = path + ".etag";
    // A missing tag file gives an empty string, which callers treat as a tag that matches no
    // server tag.
    if (!fs::exists(tag_path)) {
        return "";
    }
    std::ifstream in(tag_path, std::ios::binary);
    if (!in) {
        LOG_ERR("%s: could not open .etag file for reading: %s\n", "read_etag", tag_path.c_str());
        return "";
    }
    std::string line;
    std::getline(in, line);
    // getline strips only the newline, so a file with CRLF endings would otherwise never compare
    // equal to the server's tag.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

void write_etag(const std::string & path, const std::string & tag) {
    const std::string tag_path = path + ".etag";
    common_write_file_atomic(tag_path, tag);
    LOG_DBG("%s: file etag saved: %s\n", "write_etag", tag_path.c_str());
}

// ---- retries ----

static std::mutex g_sleep_mutex;
// Replaces the real wait between attempts when set; guarded by g_sleep_mutex.
static std::function<void(int)> g_retry_sleep;

void common_download_set_retry_sleep(std::function<void(int seconds)> fn) {
    std::lock_guard<std::mutex> lock(g_sleep_mutex);
    g_retry_sleep = std::move(fn);
}

static void retry_pause(int seconds) {
    std::function<void(int)> fn;
    {
        std::lock_guard<std::mutex> lock(g_sleep_mutex);
        // Copied under the lock but called outside it, so the function may take long or install
        // another one without blocking on the mutex.
        fn = g_retry_sleep;
    }
    if (fn) {
        fn(seconds);
        return;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

// ---- one GET into the partial file ----

bool common_pull_file(common_http_transport & cli, const std::string & req_path, const std::string & partial_path,
                      bool ranges, common_download_progress & progress, common_download_callback * callback,
                      common_download_hasher * hash) {
    // Append mode continues after the kept bytes, so progress.downloaded has to equal the size of
    // the partial file on entry.
    FILE * f = std::fopen(partial_path.c_str(), "ab");
    if (f == nullptr) {
        LOG_ERR("%s: error opening local file for writing: %s\n", __func__, partial_path.c_str());
        return false;
    }
    common_http_headers headers;
    const uint64_t start = progress.downloaded;
    // With 1000 bytes kept, the header asks for "bytes=1000-", the rest of the file from offset
    // 1000.
    if (ranges && start > 0) {
        headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-");
    }
    uint64_t since_report = 0;

    auto res = cli.Get(
        req_path, headers,
        [&](const common_http_response & r) {
            if (start > 0 && r.status != 206) {
                LOG_WRN("%s: server did not respond with 206 Partial Content for a resume request. Status: %d\n",
                        "common_pull_file", r.status);
                // A 200 carries the whole file, which must not be appended to the kept bytes, and
                // a 416 says the requested range does not fit the file. Both remove the partial
                // file so that the next attempt starts at zero; other statuses leave it for
                // another resume.
                if (r.status == 200 || r.status == 416) {
                    std::fclose(f);
                    // Null tells the failure path below that the file is already closed.
                    f = nullptr;
                    std::error_code ec;
                    fs::remove(partial_path, ec);
                }
                return false;
            }
            if (start == 0 && r.status != 200) {
                LOG_WRN("%s: download received non-successful status code: %d\n", "common_pull_file", r.status);
                return false;
            }
            // Used only when HEAD gave no size. A 206 announces just the remaining part, so the
            // kept bytes are added: 600 kept and 400 announced make 1000.
            if (progress.total == 0 && r.has_header("Content-Length")) {
                try {
                    progress.total = std::stoull(r.get_header_value("Content-Length")) + progress.downloaded;
                } catch (const std::exception & e) {
                    LOG_WRN("%s: invalid Content-Length header: %s\n", "common_pull_file", e.what());
                }
            }
            return true;
        },
        [&](const char * data, size_t size) {
            if (std::fwrite(data, 1, size, f) != size) {
                LOG_ERR("%s: error writing to file: %s\n", "common_pull_file", partial_path.c_str());
                return false;
            }
            if (hash != nullptr) {
                hash->update(data, size);
            }
            progress.downloaded += size;
            since_report += size;
            // Limits reports to steps of a thousandth: a total of 5,000,000 bytes reports after at
            // least 5,000 new ones. With an unknown total the threshold is 0 and each chunk
            // reports; the chunk that reaches the total does so in either case.
            if (since_report < progress.total / 1000 && progress.downloaded != progress.total) {
                return true;
            }
            since_report = 0;
            if (callback != nullptr) {
                callback->on_update(progress);
                // A cancel that arrives with the last byte is ignored, since the file is already
                // complete.
                if (callback->is_cancelled() && !(progress.total != 0 && progress.total == progress.downloaded)) {
                    return false;
                }
            }
            return true;
        });

    if (!res) {
        if (f != nullptr) {
            std::fclose(f);
        }
        LOG_ERR("%s: download failed: %s (status: %d)\n", __func__, res.error_text().c_str(), -1);
        return false;
    }
    // Closing flushes buffered bytes, so a full disk may show up only here and has to count as a
    // failed attempt.
    if (std::fclose(f) != 0) {
        LOG_ERR("%s: error closing file: %s\n", __func__, partial_path.c_str());
        return false;
    }
    return true;
}

// ---- the download ----

static bool is_sha256_hex(const std::string & s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

static std::string ascii_lower(std::string s) {
    for (char & c : s) {
        // The cast matters because tolower is undefined for negative char values other than EOF.
        c = (char) std::tolower((unsigned char) c);
    }
    return s;
}

// Feeds the first `size` bytes of a kept partial file to the hasher; false when they cannot be read.
static bool hash_kept_bytes(const std::string & path, uint64_t size, common_download_hasher & hash) {
    FILE * f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    std::vector<char> buf(1 << 20);
    uint64_t left = size;
    while (left > 0) {
        const size_t n = std::fread(buf.data(), 1, (size_t) std::min<uint64_t>(left, buf.size()), f);
        // End of file or a read error leaves some bytes outstanding, and the function then returns
        // false.
        if (n == 0) {
            break;
        }
        hash.update(buf.data(), n);
        left -= n;
    }
    std::fclose(f);
    return left == 0;
}

int common_download_file_single_online(const std::string & url, const std::string & path,
                                       const common_download_opts & opts, bool hub, const std::string & lock_path,
                                       const std::string & final_path) {
    const std::string partial = path + ".downloadInProgress";
    common_download_callback * cb = opts.callback;
    common_download_progress progress;
    progress.url = url;
    cb->on_start(progress);

    common_file_lock lock(lock_path.empty() ? path + ".lock" : lock_path);
    auto present = [&] { return fs::exists(path) || (!final_path.empty() && fs::exists(final_path)); };
    // Each return below goes through here, so on_done is reported with the result. The lock is
    // given up first, so a slow callback does not hold up another process.
    auto finish = [&](int status) {
        lock.unlock();
        cb->on_done(progress, status >= 200 && status < 400);
        return status;
    };

    // A hub file that exists is taken as it is, without waiting for the lock or asking the server.
    if (hub && present()) {
        LOG_DBG("%s: using cached file: %s\n", __func__, path.c_str());
        return finish(304);
    }

    bool logged_wait = false;
    const std::string file_name = common_download_file_name(url);
    const bool locked = lock.acquire([&] {
        if (!logged_wait) {
            LOG_INF("%s: file '%s' is being downloaded by another process, waiting...\n", "operator ()",
                    file_name.c_str());
            logged_wait = true;
        }
        // Returning false gives up the wait once the caller has cancelled.
        return !cb->is_cancelled();
    });
    if (!locked) {
        return finish(-1);
    }

    // Checked again under the lock, because the process that held it may have finished this very
    // file in the meantime.
    const bool is_present = present();
    if (is_present && hub) {
        LOG_DBG("%s: using cached file: %s\n", __func__, path.c_str());
        return finish(304);
    }

    auto cli = common_http_client(url);
    common_http_headers headers = opts.headers;
    const bool has_ua = std::any_of(headers.begin(), headers.end(),
                                    [](const auto & h) { return ascii_lower(h.first) == "user-agent"; });
    // Header names are compared without regard to case, so a caller's "user-agent" keeps its value
    // and no second one is added.
    if (!has_ua) {
        headers.emplace_back("User-Agent", common_http_user_agent());
    }
    if (!opts.bearer_token.empty()) {
        headers.emplace_back("Authorization", "Bearer " + opts.bearer_token);
    }
    cli.client->set_default_headers(headers);

    std::string local_tag;
    if (is_present) {
        local_tag = read_etag(path);
    } else {
        LOG_DBG("%s: no previous model file found %s\n", __func__, path.c_str());
    }

    const auto head = cli.client->Head(cli.parts.path);
    if (!head || head->status < 200 || head->status >= 300) {
        const int status = head ? head->status : -1;
        LOG_TRC("%s: HEAD failed, status: %d\n", __func__, status);
        // An unreachable server or an error status does not invalidate a copy already on disk.
        // Without one, a 404 is returned as 404 and a missing response as -1.
        if (is_present) {
            LOG_TRC("%s: using cached file (HEAD failed): %s\n", __func__, path.c_str());
            return finish(304);
        }
        return finish(status);
    }

    const std::string server_tag = head->get_header_value("ETag");
    if (head->has_header("Content-Length")) {
        try {
            progress.total = std::stoull(head->get_header_value("Content-Length"));
        } catch (const std::exception & e) {
            LOG_WRN("%s: invalid Content-Length in HEAD response: %s\n", __func__, e.what());
            // Zero means unknown, which lets the GET response supply the size instead.
            progress.total = 0;
        }
    }
    const bool ranges = head->has_header("Accept-Ranges") && head->get_header_value("Accept-Ranges") != "none";

    // Only files outside a hub plan get here with a copy present. Without a server tag there is
    // nothing to compare and the copy stays; a missing or different local tag leads to a new
    // download.
    if (is_present) {
        if (server_tag.empty()) {
            LOG_DBG("%s: using cached file (no server etag): %s\n", __func__, path.c_str());
            return finish(304);
        }
        if (!local_tag.empty() && local_tag == server_tag) {
            LOG_DBG("%s: using cached file (same etag): %s\n", __func__, path.c_str());
            return finish(304);
        }
        // the present file stays usable until the new one has arrived and replaces it
    }

    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has an empty parent, and there is no directory to create for it.
    if (!parent.empty()) {
        fs::create_directories(parent);
    }

    if (!hub && !server_tag.empty()) {
        // Bytes of another version must not be continued. A partial file without a stored tag
        // counts as different too, because read_etag then returns an empty string.
        if (fs::exists(partial) && read_etag(partial) != server_tag) {
            LOG_WRN("%s: partial file does not match the server etag, discarding it: %s\n", __func__, partial.c_str());
            std::error_code ec;
            if (!fs::remove(partial, ec) || ec) {
                LOG_ERR("%s: unable to delete file: %s\n", __func__, partial.c_str());
                return finish(-1);
            }
        }
        // Saved before the transfer starts, so an interrupted run leaves the tag that the next one
        // needs to decide whether to resume.
        write_etag(partial, server_tag);
    }

    // the expected content: the caller's digest, or the name of a hub blob that is a SHA-256
    std::string expected = ascii_lower(opts.expected_sha256);
    // The caller's digest takes precedence. A hub file name counts only if it is exactly 64 hex
    // digits; with any other name no hasher is made and the content is not compared.
    if (expected.empty() && hub && is_sha256_hex(fs::path(path).filename().string())) {
        expected = ascii_lower(fs::path(path).filename().string());
    }
    std::unique_ptr<common_download_hasher> hasher;
    if (!expected.empty()) {
        hasher = std::make_unique<common_download_hasher>();
    }

    // Kept bytes count from the first report only if they can be resumed; otherwise the partial
    // file is deleted below.
    progress.downloaded = (ranges && fs::exists(partial)) ? fs::file_size(partial) : 0;
    cb->on_update(progress);

    int pause = 2;
    // At most three attempts, with a pause of 2 seconds before the second and 4 before the third.
    for (int attempt = 0; attempt < 3; attempt++) {
        if (cb->is_cancelled()) {
            break;
        }
        if (attempt > 0) {
            LOG_WRN("%s: retrying after %d seconds...\n", __func__, pause);
            retry_pause(pause);
            pause *= 2;
        }
        uint64_t offset = 0;
        // The size is read anew for each attempt, since the previous one may have added bytes or
        // removed the file. Without range support the file has to go, because common_pull_file
        // appends.
        if (fs::exists(partial)) {
            if (ranges) {
                offset = fs::file_size(partial);
            } else {
                std::error_code ec;
                if (!fs::remove(partial, ec) || ec) {
                    LOG_ERR("%s: unable to delete file: %s\n", __func__, partial.c_str());
                    break;
                }
            }
        }
        if (hasher) {
            // The digest covers the whole file, so each attempt starts afresh and reads the kept
            // bytes back from disk before new ones arrive.
            hasher->reset();
            if (offset > 0 && !hash_kept_bytes(partial, offset, *hasher)) {
                // the kept bytes cannot be checked: start over
                std::error_code ec;
                fs::remove(partial, ec);
                hasher->reset();
                offset = 0;
            }
        }
        progress.downloaded = offset;
        LOG_DBG("%s: downloading from %s to %s (etag:%s)...\n", __func__, common_http_mask_url(cli.parts).c_str(),
                partial.c_str(), server_tag.c_str());
        if (!common_pull_file(*cli.client, cli.parts.path, partial, ranges, progress, cb, hasher.get())) {
            // The partial file stays as the failed attempt left it, and the next attempt works out
            // its offset from that.
            continue;
        }
        if (hasher) {
            const std::string got = hasher->finish();
            if (got != expected) {
                LOG_ERR("%s: SHA-256 of %s does not match: expected %s, got %s; the file is deleted\n", __func__,
                        partial.c_str(), expected.c_str(), got.c_str());
                std::error_code ec;
                // Deleted so that a later call does not resume from wrong content. A mismatch ends
                // the download at once instead of using another attempt.
                fs::remove(partial, ec);
                fs::remove(partial + ".etag", ec);
                return finish(-1);
            }
        }
        std::error_code ec;
        // The destination changes only after the transfer and any digest check have succeeded, so
        // until then readers find the previous file or none.
        fs::rename(partial, path, ec);
        if (ec) {
            LOG_ERR("%s: unable to rename file: %s to %s\n", __func__, partial.c_str(), path.c_str());
            break;
        }
        if (!server_tag.empty() && !hub) {
            // Written after the rename: if the process stops in between, the new file has an old
            // tag or none and is fetched again, whereas the opposite order could mark old content
            // as current.
            write_etag(path, server_tag);
            fs::remove(partial + ".etag", ec);
        }
        return finish(head->status);
    }
    LOG_ERR("%s: download failed after %d attempts\n", __func__, 3);
    return finish(-1);
}

int common_download_file_single(const std::string & url, const std::string & path, const common_download_opts & opts,
                                bool hub, const std::string & lock_path, const std::string & final_path) {
    // Offline mode depends only on the file at path: if it exists the result is 304 without any
    // comparison of tags, otherwise -1.
    if (opts.offline) {
        if (!fs::exists(path)) {
            LOG_ERR("%s: required file is not available in cache (offline mode): %s\n", __func__, path.c_str());
            return -1;
        }
        LOG_DBG("%s: using cached file (offline mode): %s\n", __func__, path.c_str());
        if (opts.callback != nullptr) {
            common_download_progress progress;
            progress.url = url;
            opts.callback->on_start(progress);
            opts.callback->on_done(progress, true);
        }
        return 304;
    }
    // The options are copied because the caller's are const. The local bar can stand in as the
    // callback, since the download ends before this function returns.
    common_download_opts online = opts;
    ProgressBar bar;
    if (online.callback == nullptr) {
        online.callback = &bar;
    }
    return common_download_file_single_online(url, path, online, hub, lock_path, final_path);
}
