// Resumable single-file downloads against the loopback fixture: entity tags, partial files and
// Range resumption, scripted faults, retries, the offline rule, hub targets, content digests,
// progress reports and a second process waiting on the same target.
#include "child-run.h"
#include "common-log-file.h"
#include "hub/download.h"
#include "hub/file-lock.h"
#include "http-fixture.h"
#include "hub/sha256.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// Counts the callback's calls and checks their order.
class counting_callback : public common_download_callback {
public:
    // The callback runs under a mutex, as do the other two reporting calls. A start that comes
    // after an end fails here, so one object can serve a second download only after reset().
    void on_start(const common_download_progress & p) override {
        std::lock_guard<std::mutex> lock(mutex);
        starts++;
        EXPECT_EQ(dones, 0);
        last = p;
    }
    // An update is valid only after exactly one start. Code that drives a transfer directly must
    // therefore set starts to 1 first, as ProgressReportsAreBounded does.
    void on_update(const common_download_progress & p) override {
        std::lock_guard<std::mutex> lock(mutex);
        updates++;
        EXPECT_EQ(starts, 1);
        last = p;
    }
    void on_done(const common_download_progress & p, bool ok) override {
        std::lock_guard<std::mutex> lock(mutex);
        dones++;
        success = ok;
        last = p;
    }
    bool is_cancelled() const override { return cancel; }
    // Besides the counters this clears cancel, so a test that wants a cancelled run must set the
    // flag after the reset.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        starts = updates = dones = 0;
        success = cancel = false;
        last = {};
    }

    std::mutex mutex;
    int starts = 0;
    int updates = 0;
    int dones = 0;
    bool success = false;
    bool cancel = false;
    common_download_progress last;
};

// Produces the same bytes for the same n and seed, so a test can compare content and digests
// without storing data. Each step multiplies and adds modulo 2^32, where unsigned overflow is well
// defined, and keeps the top byte, because the low bits of such a sequence repeat after a few
// steps.
std::string make_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        s[i] = (char) (x >> 24);
    }
    return s;
}

std::string sha_of(const std::string & bytes) { return sha256_hex(bytes.data(), bytes.size()); }

// One server and one 300000-byte source are shared by the suite, while the folder, the recorded
// pauses and the callback belong to a single test. Tests go through download(), which adds the
// callback checks common to every completed call, and then look at the server's request log, the
// files on disk and the pauses.
class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fx = new tarn_test::http_fixture();
        source = make_bytes(300000, 1);
        fx->file("src.bin", source);
    }
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }

    void SetUp() override {
        // The server outlives each test, so its log must start empty here; otherwise checks such
        // as "three GETs" would also count requests of earlier tests.
        fx->clear_log();
        // The folder carries the test's name, which keeps a file, tag or partial download left by
        // one test from being found by another.
        dir = fx->dir() + "/dl-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir);
        pauses.clear();
        // Retries hand their pause to this function instead of sleeping, so tests can check the
        // lengths and lose no time. The lambda holds this, and googletest destroys the fixture
        // object after each test, so TearDown has to remove it.
        common_download_set_retry_sleep([this](int s) { pauses.push_back(s); });
        // These variables conventionally name a proxy or its exceptions. Clearing them keeps the
        // settings of the machine from changing how the loopback server is reached.
        for (const char * v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
            ::unsetenv(v);
        }
    }
    void TearDown() override { common_download_set_retry_sleep(nullptr); }

    // Runs one download with the fixture's callback and checks the calls it received. The counters
    // are not cleared here: a test that downloads twice must call cb.reset() in between, or the
    // second call sees two starts.
    int download(const std::string & route, const std::string & path, bool hub = false,
                 const std::string & lock_path = "", const std::string & final_path = "",
                 const std::string & expected_sha = "") {
        common_download_opts opts;
        opts.callback = &cb;
        opts.expected_sha256 = expected_sha;
        const int r = common_download_file_single(fx->url(route), path, opts, hub, lock_path, final_path);
        // one start, at most 1001 updates and one end per file
        EXPECT_EQ(cb.starts, 1);
        EXPECT_EQ(cb.dones, 1);
        EXPECT_LE(cb.updates, 1001);
        // Success for the callback means a status from 200 to 399, so 304 for a kept file counts
        // as success, while 404 and -1 do not.
        EXPECT_EQ(cb.success, r >= 200 && r < 400);
        return r;
    }

    // Gives one entry per GET in log order, with an empty string where no Range header was sent.
    // For example {"", "bytes=100000-"} means a request for the whole file followed by a resumed
    // one.
    static std::vector<std::string> ranges_of(const std::vector<common_json> & gets) {
        std::vector<std::string> out;
        for (const auto & g : gets) {
            out.push_back(g["headers"].contains("range") ? g["headers"]["range"].get<std::string>() : "");
        }
        return out;
    }

    static tarn_test::http_fixture * fx;
    static std::string source;
    std::string dir;
    std::vector<int> pauses;
    counting_callback cb;
};

tarn_test::http_fixture * Download::fx = nullptr;
std::string Download::source;

// The server breaks off the first body after 100000 of 300000 bytes, and the second request asks
// for the rest. The expected digest covers the whole file, so it can match only if the 100000 kept
// bytes are hashed along with the 200000 new ones.
TEST_F(Download, CutBodyResumesWithRangeAndHashesKeptBytes) {
    fx->route(
        "/cut.bin",
        {{"file", "src.bin"}, {"etag", "\"e1\""}, {"accept_ranges", "bytes"}, {"cut", {{"at", 100000}, {"times", 1}}}});
    const std::string path = dir + "/cut.bin";
    EXPECT_EQ(download("/cut.bin", path, false, "", "", sha_of(source)), 200);
    EXPECT_EQ(sha_of(tarn_test::read_text_file(path)), sha_of(source));
    EXPECT_EQ(ranges_of(fx->requests("http", "GET", "/cut.bin")), (std::vector<std::string>{"", "bytes=100000-"}));
    // A single pause of 2 shows that exactly one retry took place.
    EXPECT_EQ(pauses, std::vector<int>{2});
    EXPECT_EQ(read_etag(path), "\"e1\"");
    EXPECT_FALSE(fs::exists(path + ".downloadInProgress"));
    EXPECT_FALSE(fs::exists(path + ".downloadInProgress.etag"));
    // The final report counts the kept bytes too: 300000, not the 200000 that the second request
    // delivered.
    EXPECT_EQ(cb.last.downloaded, source.size());
    EXPECT_EQ(cb.last.total, source.size());
    // every request carried the user agent
    for (const auto & r : fx->requests()) {
        EXPECT_EQ(r["headers"]["user-agent"], common_http_user_agent());
    }
}

// The first call stores both the file and its tag. The log and the callback are then cleared so
// that the counts describe the second call alone, which compares tags by HEAD and transfers no
// body.
TEST_F(Download, PresentFileWithTheSameTagCostsOneHead) {
    fx->route("/same.bin", {{"file", "src.bin"}, {"etag", "\"s1\""}, {"accept_ranges", "bytes"}});
    const std::string path = dir + "/same.bin";
    ASSERT_EQ(download("/same.bin", path), 200);
    fx->clear_log();
    cb.reset();
    EXPECT_EQ(download("/same.bin", path), 304);
    EXPECT_EQ(fx->requests("http", "HEAD").size(), 1u);
    EXPECT_TRUE(fx->requests("http", "GET").empty());
}

// With no tag from the server there is nothing to compare, so the local file stays even though its
// content differs from what the route serves.
TEST_F(Download, PresentFileWithoutServerTagIsKept) {
    fx->route("/notag.bin", {{"file", "src.bin"}});
    const std::string path = dir + "/notag.bin";
    tarn_test::write_text_file(path, "old bytes");
    tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
    EXPECT_EQ(download("/notag.bin", path), 304);
    EXPECT_EQ(tarn_test::read_text_file(path), "old bytes");
    EXPECT_TRUE(fx->requests("http", "GET").empty());
    EXPECT_EQ(log.count("using cached file (no server etag)"), 1u);
}

// File and tag must change together. If a failed download stored the new tag beside the old bytes,
// the next run would find equal tags and keep the outdated file for good.
TEST_F(Download, ChangedTagReplacesTheFileOnlyOnSuccess) {
    const std::string path = dir + "/changed.bin";
    tarn_test::write_text_file(path, "working model");
    write_etag(path, "\"old\"");
    // every GET fails: the working file must survive
    fx->route("/changed.bin", {{"file", "src.bin"}, {"etag", "\"new\""}, {"cut", {{"at", 10}, {"times", -1}}}});
    EXPECT_EQ(download("/changed.bin", path), -1);
    EXPECT_EQ(tarn_test::read_text_file(path), "working model");
    EXPECT_EQ(read_etag(path), "\"old\"");

    // Setting the same route again drops the cut, so the next call can finish and replace both the
    // bytes and the tag.
    fx->route("/changed.bin", {{"file", "src.bin"}, {"etag", "\"new\""}});
    cb.reset();
    EXPECT_EQ(download("/changed.bin", path), 200);
    EXPECT_EQ(tarn_test::read_text_file(path), source);
    EXPECT_EQ(read_etag(path), "\"new\"");
}

// Both rows start from a partial file whose tag matches, so a Range request is sent, but the
// answer is not 206. The second row keeps all 300000 bytes and asks for "bytes=300000-", which
// begins one past the last offset, 299999. In either case the kept bytes are dropped and the next
// GET asks for the whole file.
TEST_F(Download, ResumeAnsweredWholeOrUnsatisfiableRestartsFromZero) {
    struct row {
        const char * name;
        common_json route;
        size_t kept;
        std::vector<std::string> ranges;
    };
    const row cases[] = {
        {"resume answered 200",
         {{"file", "src.bin"}, {"etag", "\"r\""}, {"accept_ranges", "bytes"}, {"range_status", 200}},
         1000,
         {"bytes=1000-", ""}},
        {"complete partial answered 416",
         {{"file", "src.bin"}, {"etag", "\"r\""}, {"accept_ranges", "bytes"}},
         source.size(),
         {"bytes=" + std::to_string(source.size()) + "-", ""}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        fx->clear_log();
        pauses.clear();
        cb.reset();
        // The kept size names both the file and the route, so the rows do not see each other's
        // files.
        const std::string path = dir + "/" + std::to_string(c.kept) + ".bin";
        const std::string route = "/resume-" + std::to_string(c.kept);
        fx->route(route, c.route);
        tarn_test::write_text_file(path + ".downloadInProgress", source.substr(0, c.kept));
        // The partial file's tag has to equal the route's tag; with a different one the bytes
        // would be discarded before any Range request, as in PartialFromAnotherTagIsDiscarded.
        write_etag(path + ".downloadInProgress", "\"r\"");
        tarn_test::common_log_file log(LOG_LEVEL_WARN);
        EXPECT_EQ(download(route, path), 200);
        EXPECT_EQ(tarn_test::read_text_file(path), source);
        EXPECT_EQ(ranges_of(fx->requests("http", "GET", route)), c.ranges);
        // The refused resume uses up an attempt and is followed by the usual first pause of 2.
        EXPECT_EQ(pauses, std::vector<int>{2});
        EXPECT_EQ(log.count("server did not respond with 206 Partial Content"), 1u);
    }
}

// The partial file belongs to "before" while the server now offers "now". Appending to it would
// mix two versions, so the one GET carries no Range header.
TEST_F(Download, PartialFromAnotherTagIsDiscarded) {
    fx->route("/other-tag.bin", {{"file", "src.bin"}, {"etag", "\"now\""}, {"accept_ranges", "bytes"}});
    const std::string path = dir + "/other-tag.bin";
    tarn_test::write_text_file(path + ".downloadInProgress", "stale bytes");
    write_etag(path + ".downloadInProgress", "\"before\"");
    EXPECT_EQ(download("/other-tag.bin", path), 200);
    EXPECT_EQ(tarn_test::read_text_file(path), source);
    EXPECT_EQ(ranges_of(fx->requests("http", "GET")), std::vector<std::string>{""});
}

// The partial file's tag matches here, so only the server's "none" prevents a resume. This holds
// for the 777 bytes found at the start and for the 50000 left by the cut.
TEST_F(Download, AcceptRangesNoneDeletesThePartialFile) {
    fx->route(
        "/noranges.bin",
        {{"file", "src.bin"}, {"etag", "\"n\""}, {"accept_ranges", "none"}, {"cut", {{"at", 50000}, {"times", 1}}}});
    const std::string path = dir + "/noranges.bin";
    tarn_test::write_text_file(path + ".downloadInProgress", source.substr(0, 777));
    write_etag(path + ".downloadInProgress", "\"n\"");
    EXPECT_EQ(download("/noranges.bin", path), 200);
    EXPECT_EQ(tarn_test::read_text_file(path), source);
    // both attempts start from byte 0 without a Range header
    EXPECT_EQ(ranges_of(fx->requests("http", "GET")), (std::vector<std::string>{"", ""}));
}

// Three attempts have two gaps between them, hence pauses of 2 and 4 and none after the last
// failure. The partial file and its tag stay behind so that a later run can resume, while the
// target path itself is never created.
TEST_F(Download, ThreeFailuresPauseTwiceAndKeepThePartialFile) {
    fx->route(
        "/fails.bin",
        {{"file", "src.bin"}, {"etag", "\"f\""}, {"accept_ranges", "bytes"}, {"cut", {{"at", 5000}, {"times", -1}}}});
    const std::string path = dir + "/fails.bin";
    tarn_test::common_log_file log(LOG_LEVEL_ERROR);
    EXPECT_EQ(download("/fails.bin", path), -1);
    EXPECT_EQ(pauses, (std::vector<int>{2, 4}));
    EXPECT_EQ(fx->requests("http", "GET").size(), 3u);
    EXPECT_EQ(fs::file_size(path + ".downloadInProgress"), 5000u);
    EXPECT_EQ(read_etag(path + ".downloadInProgress"), "\"f\"");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(log.count("download failed after 3 attempts"), 1u);
}

// Offline, the answer depends only on whether the target path exists. The third row has just the
// final path, which is not enough for a target that is not a hub file; compare
// PresentHubFileNeedsNoRequestAndNoLock.
TEST_F(Download, OfflineTable) {
    struct row {
        const char * name;
        bool path_present;
        bool final_present;
        int result;
        // The sum of starts, updates and ends: 2 is one start and one end without progress, 0
        // means that the callback was never called.
        int callback_calls;
    };
    const row cases[] = {
        {"missing", false, false, -1, 0},
        {"present", true, false, 304, 2},
        {"only the final path present", false, true, -1, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable is a reference into the array, so the pointer difference is the row's
        // index: offline-0, offline-1 and offline-2.
        const std::string path = dir + "/offline-" + std::to_string(&c - cases);
        const std::string final_path = path + ".final";
        if (c.path_present) {
            tarn_test::write_text_file(path, "x");
        }
        if (c.final_present) {
            tarn_test::write_text_file(final_path, "x");
        }
        // The rows call the function directly with their own callback, since download() insists on
        // one start and one end, and a missing file produces neither.
        counting_callback off;
        common_download_opts opts;
        opts.offline = true;
        opts.callback = &off;
        tarn_test::common_log_file log(LOG_LEVEL_ERROR);
        EXPECT_EQ(common_download_file_single(fx->url("/src"), path, opts, false, "", final_path), c.result);
        EXPECT_EQ(off.starts + off.updates + off.dones, c.callback_calls);
        EXPECT_EQ(log.count("required file is not available in cache (offline mode)"), c.result == -1 ? 1u : 0u);
        EXPECT_FALSE(fs::exists(path + ".lock"));
    }
    EXPECT_TRUE(fx->requests().empty());
}

// For a hub target either the blob or the final path is enough. Each pass creates one of them and
// removes it afterwards, so the second pass proves that the final path counts on its own.
TEST_F(Download, PresentHubFileNeedsNoRequestAndNoLock) {
    const std::string blob = dir + "/blobs/" + sha_of(source);
    const std::string final_path = dir + "/snapshots/c/model.bin";
    const std::string lock_path = dir + "/locks/blob.lock";
    fs::create_directories(dir + "/blobs");
    fs::create_directories(dir + "/snapshots/c");
    for (int which = 0; which < 2; which++) {
        cb.reset();
        const std::string present = which == 0 ? blob : final_path;
        tarn_test::write_text_file(present, source);
        EXPECT_EQ(download("/never-asked", blob, true, lock_path, final_path), 304);
        fs::remove(present);
    }
    EXPECT_TRUE(fx->requests().empty());
    EXPECT_FALSE(fs::exists(lock_path));
    // Neither the lock path passed in nor the one that would stand beside the target may appear.
    EXPECT_FALSE(fs::exists(blob + ".lock"));
}

// A hub blob is named by the SHA-256 of its content, so the file name itself supplies the expected
// digest. The route serves source in all three parts, and only the name or the option decides
// whether it is accepted.
TEST_F(Download, HubBlobMustMatchItsOid) {
    const std::string other = make_bytes(1000, 7);
    fx->route("/hub-ok", {{"file", "src.bin"}, {"etag", "\"h\""}, {"accept_ranges", "bytes"}});
    fs::create_directories(dir + "/blobs");

    // served bytes that differ from the oid in the blob's name
    const std::string wrong = dir + "/blobs/" + sha_of(other);
    tarn_test::common_log_file log(LOG_LEVEL_ERROR);
    EXPECT_EQ(download("/hub-ok", wrong, true), -1);
    EXPECT_FALSE(fs::exists(wrong));
    // The rejected bytes must go as well; if they stayed, a later run could take them for a
    // partial download to resume.
    EXPECT_FALSE(fs::exists(wrong + ".downloadInProgress"));
    EXPECT_EQ(log.count("does not match"), 1u);
    // The message names the in-progress path, which shows that the digest is checked before the
    // bytes take the blob's name.
    EXPECT_NE(log.text().find(wrong + ".downloadInProgress"), std::string::npos);

    // the matching blob arrives, without tag files
    cb.reset();
    const std::string right = dir + "/blobs/" + sha_of(source);
    EXPECT_EQ(download("/hub-ok", right, true), 200);
    EXPECT_EQ(tarn_test::read_text_file(right), source);
    EXPECT_FALSE(fs::exists(right + ".etag"));
    EXPECT_FALSE(fs::exists(right + ".downloadInProgress.etag"));

    // an expected digest in the options is checked for any target
    cb.reset();
    EXPECT_EQ(download("/hub-ok", dir + "/plain.bin", false, "", "", sha_of(other)), -1);
    EXPECT_FALSE(fs::exists(dir + "/plain.bin"));
}

// When HEAD fails, the local file decides: without one the server's 404 is returned, with one the
// file is kept and the result is 304. No GET follows in either case.
TEST_F(Download, HeadFailureTable) {
    fx->route("/head404", {{"file", "src.bin"}, {"head_status", 404}});
    const std::string path = dir + "/head404.bin";
    EXPECT_EQ(download("/head404", path), 404);
    EXPECT_FALSE(cb.success);
    cb.reset();
    tarn_test::write_text_file(path, "kept");
    EXPECT_EQ(download("/head404", path), 304);
    EXPECT_EQ(tarn_test::read_text_file(path), "kept");
    EXPECT_TRUE(fx->requests("http", "GET").empty());
}

// Cancelling before the call must stop it ahead of the first GET and also skip the retry pauses,
// while download() still expects one start and one end.
TEST_F(Download, CancellationEndsTheAttempts) {
    fx->route("/cancel.bin", {{"file", "src.bin"}});
    cb.cancel = true;
    EXPECT_EQ(download("/cancel.bin", dir + "/cancel.bin"), -1);
    EXPECT_TRUE(fx->requests("http", "GET").empty());
    EXPECT_TRUE(pauses.empty());
}

// One thousandth of this body is 3000 bytes, so reporting every small piece could far exceed the
// limit of 1001 updates that download() checks. The lower bound of 2 makes sure that progress is
// reported during the transfer at all.
TEST_F(Download, ProgressReportsAreBounded) {
    // a body fed in many small pieces still reports at most once per thousandth
    const std::string big = make_bytes(3000000, 3);
    fx->file("big.bin", big);
    fx->route("/big.bin", {{"file", "big.bin"}, {"throttle", 0.2}});
    const std::string path = dir + "/big.bin";
    EXPECT_EQ(download("/big.bin", path), 200);
    EXPECT_GE(cb.updates, 2);
    EXPECT_EQ(cb.last.downloaded, big.size());
    EXPECT_EQ(cb.last.total, big.size());

    // the pull on its own: the total comes from the GET, reports stay within one per thousandth
    auto cli = common_http_client(fx->url("/src.bin"));
    fx->route("/src.bin", {{"file", "src.bin"}});
    common_download_progress p;
    p.url = fx->url("/src.bin");
    counting_callback counter;
    // The pull is called without the surrounding download, and on_update expects exactly one
    // start, so it is set by hand.
    counter.starts = 1;
    EXPECT_TRUE(common_pull_file(*cli.client, "/src.bin", dir + "/pulled.bin", true, p, &counter));
    EXPECT_EQ(p.total, source.size());
    EXPECT_LE(counter.updates, 1001);
    EXPECT_EQ(tarn_test::read_text_file(dir + "/pulled.bin"), source);
}

// An unsupported scheme is reported by an exception rather than a status, and the callback then
// sees a start without an end. That is why download(), which requires one end, is not used for
// this call.
TEST_F(Download, BadUrlThrowsAfterTheStartWithTheLockReleased) {
    common_download_opts opts;
    opts.callback = &cb;
    const std::string path = dir + "/bad.bin";
    EXPECT_THROW(common_download_file_single("ftp://127.0.0.1/x", path, opts), std::runtime_error);
    EXPECT_EQ(cb.starts, 1);
    EXPECT_EQ(cb.dones, 0);
    // the lock was released: it can be taken again at once
    common_file_lock probe(path + ".lock");
    EXPECT_EQ(probe.try_lock(), 0);
    // Lock objects exclude each other even within one process, so the probe must let go before the
    // next download of the same path, which would otherwise wait for it.
    probe.unlock();
    cb.reset();
    fx->route("/after-throw", {{"file", "src.bin"}});
    EXPECT_EQ(download("/after-throw", path), 200);
}

// Two helper processes fetch the same blob under one lock file. The throttled body keeps the first
// one busy long enough for the second to find the lock taken, wait, and then return 304 for the
// finished blob.
TEST_F(Download, SecondProcessWaitsForTheFirst) {
    const std::string blob = dir + "/blobs/" + sha_of(source);
    const std::string lock_path = dir + "/locks/" + sha_of(source) + ".lock";
    fx->route("/slow-blob", {{"file", "src.bin"}, {"throttle", 2.0}, {"accept_ranges", "bytes"}});
    const std::string url = fx->url("/slow-blob");

    // The first helper runs on its own thread so that the second can be started meanwhile. The
    // lambda refers to local strings declared earlier; if an assertion below leaves the test, the
    // future is destroyed before them, and its destructor waits for the thread.
    auto first = std::async(std::launch::async, [&] {
        return tarn_test::run_child(DOWNLOAD_HELPER_BIN, {url, blob, lock_path, "1"});
    });
    // the first process is transferring (it holds the lock) once its GET has arrived
    for (int i = 0; i < 200 && fx->requests("http", "GET", "/slow-blob").empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(fx->requests("http", "GET", "/slow-blob").size(), 1u);
    const auto second = tarn_test::run_child(DOWNLOAD_HELPER_BIN, {url, blob, lock_path, "1"});
    const auto one = first.get();

    EXPECT_NE(one.out.find("result=200"), std::string::npos) << one.out << one.err;
    EXPECT_NE(second.out.find("result=304"), std::string::npos) << second.out << second.err;
    // Both output streams are searched together, so the check does not depend on which one the log
    // is written to.
    const std::string all = second.out + second.err;
    const std::string waiting = "is being downloaded by another process, waiting...";
    size_t count = 0;
    // Moving on by one character after each hit finds every occurrence. Exactly one is expected:
    // the notice is given once per wait, not on each look at the lock.
    for (size_t at = all.find(waiting); at != std::string::npos; at = all.find(waiting, at + 1)) {
        count++;
    }
    EXPECT_EQ(count, 1u) << all;
    EXPECT_NE(all.find("file 'slow-blob'"), std::string::npos) << all;
    // one HEAD and one GET in all: the second process sent nothing
    EXPECT_EQ(fx->requests("http", "GET", "/slow-blob").size(), 1u);
    EXPECT_EQ(fx->requests("http", "HEAD", "/slow-blob").size(), 1u);
    EXPECT_EQ(tarn_test::read_text_file(blob), source);
}

}   // namespace
