// The hub cache on disk: the directory chosen from the environment, name validators, branch
// files, reading snapshots back from scripted trees, and placing finished downloads into
// snapshots with links, moves and the per-blob lock.
#include "common-log-file.h"
#include "hub/file-lock.h"
#include "hub/hub-cache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The cache directory is resolved once per process, so every test shares one root, pinned on
// first use and emptied before each test.
struct cache_root_holder {
    fs::path path;
    // Creating the folder and setting the variable in one constructor ensures that whoever obtains
    // the root has also pinned it.
    cache_root_holder() {
        char tmpl[] = "/tmp/hub-cache-XXXXXX";
        path = mkdtemp(tmpl);
        setenv("TARN_CACHE", path.c_str(), 1);
    }
    // Runs when static objects are destroyed at normal process exit. The error_code overload is
    // used because an exception must not leave a destructor.
    ~cache_root_holder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The local static is built on the first call and not at program start, so the variable is set
// exactly when a test first needs the root.
const fs::path & cache_root() {
    static cache_root_holder holder;
    return holder.path;
}

// Missing parent folders are created, so tests can describe a deep tree file by file. The stream
// is a temporary that closes at the end of the statement, so the content is on disk before the
// next line reads it.
void write_file(const fs::path & path, const std::string & content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so existence has to be checked separately
// where it matters.
std::string read_file(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The default of 40 digits is one of the two id lengths the validator accepts; tests pass 64 for
// the other and 39, 41 or 63 for invalid ones.
std::string hex_id(char c, size_t n = 40) { return std::string(n, c); }

// Besides the files on disk, the tests share process-wide state: the flag that links have failed
// and the link hook. Both are reset around each test, or one test's failed link would make the
// following ones move files instead of linking them.
class HubCache : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path & root = cache_root();   // sets the variable before the cache directory is first read
        ASSERT_EQ(common_hub_cache_dir_string(), root.string());
        // The root itself stays, since its path cannot be changed after first use.
        for (const auto & e : fs::directory_iterator(cache_root())) {
            fs::remove_all(e.path());
        }
        common_hub_reset_links_failed();
        // With a null hook finalize_file makes real links again, as the link tests below depend
        // on.
        common_hub_set_link_hook(nullptr);
    }
    void TearDown() override {
        common_hub_reset_links_failed();
        common_hub_set_link_hook(nullptr);
    }

    // A repository with a blob and the record of one of its files.
    common_hub_file blob_entry(const std::string & repo, const std::string & oid, const std::string & path,
                               const std::string & content = "weights") {
        // The record describes a finished download: local_path is the blob that exists, final_path
        // is the snapshot entry that finalize_file has yet to create. The snapshot is always the
        // commit of forty 'c' digits.
        const fs::path dir = cache_root() / common_hub_repo_folder(repo);
        common_hub_file f;
        f.repo = repo;
        f.oid = oid;
        f.path = path;
        f.local_path = (dir / "blobs" / oid).string();
        f.final_path = (dir / "snapshots" / hex_id('c') / path).string();
        // An existing blob is left as it is, so asking again with the same id keeps the first
        // content. The thread test uses this to give one blob a new entry in each round.
        if (!fs::exists(f.local_path)) {
            write_file(f.local_path, content);
        }
        return f;
    }
};

// Environment variables set for one scope and restored afterwards.
class env_scope {
public:
    // All listed variables are cleared, not only saved, so each scope starts from an environment
    // where the machine's own HOME or cache settings cannot decide the result.
    explicit env_scope(const std::vector<std::string> & names) {
        for (const auto & n : names) {
            const char * v = std::getenv(n.c_str());
            // An unset variable is stored as nullopt and an empty one as an empty string, so each
            // can be restored to exactly what it was.
            saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(n.c_str());
        }
    }
    ~env_scope() {
        for (const auto & kv : saved_) {
            if (kv.second) {
                setenv(kv.first.c_str(), kv.second->c_str(), 1);
            } else {
                unsetenv(kv.first.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Counts the link attempts that reach failing_link. It is global because the hook is a plain
// function, so a test that reads it must reset it first.
std::atomic<int> g_link_calls{0};

// Reports a failure through ec as the file system would, without touching the disk. That makes the
// switch to moving files testable on a system where links work.
void failing_link(const fs::path &, const fs::path &, std::error_code & ec) {
    g_link_calls++;
    ec = std::make_error_code(std::errc::operation_not_permitted);
}

}   // namespace

TEST_F(HubCache, DirectoryFromTheEnvironment) {
    const std::vector<std::string> vars = {
        "TARN_CACHE", "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME", "USERPROFILE", "HOME"};
    // The map holds just the variables to set; the others in vars are unset for that case.
    struct env_case {
        std::map<std::string, std::string> env;
        std::string dir;   // empty: no directory can be found
    };
    // A set but empty variable counts as unset: with TARN_CACHE "" and HF_HOME "/data/hf" the
    // answer is /data/hf/hub. The direct cache variables are used as they stand, HF_HOME gains
    // "hub", XDG_CACHE_HOME gains "huggingface/hub", and the home folders gain ".cache" before
    // that.
    const env_case cases[] = {
        {{{"TARN_CACHE", ""}, {"HF_HOME", "/data/hf"}}, "/data/hf/hub"},
        {{{"TARN_CACHE", "/t"}, {"HF_HUB_CACHE", "/a"}, {"HF_HOME", "/b"}}, "/t"},
        {{{"HF_HUB_CACHE", "/a"}, {"HUGGINGFACE_HUB_CACHE", "/c"}}, "/a"},
        {{{"HUGGINGFACE_HUB_CACHE", "/c"}, {"HF_HOME", "/b"}}, "/c"},
        {{{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/x/huggingface/hub"},
        {{{"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/u/.cache/huggingface/hub"},
        {{{"HOME", "/h"}}, "/h/.cache/huggingface/hub"},
        {{{"HOME", ""}, {"HF_HOME", ""}}, ""},
        {{}, ""},
    };
    for (const auto & c : cases) {
        // Built inside the loop, so the real environment comes back after each case and no case
        // inherits variables from the one before.
        env_scope scope(vars);
        for (const auto & kv : c.env) {
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
        // The map is sorted by name, so the label is the alphabetically first variable: HF_HOME
        // for the first case, not TARN_CACHE.
        const std::string label = c.env.empty() ? "none" : c.env.begin()->first;
        if (c.dir.empty()) {
            try {
                common_hub_cache_dir();
                ADD_FAILURE() << label;
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), "Failed to determine HF cache directory");
            }
        } else {
            // common_hub_cache_dir() reads the environment on each call, unlike
            // common_hub_cache_dir_string(), which keeps its first answer. The check below the
            // branch shows that both hold at once.
            EXPECT_EQ(common_hub_cache_dir().string(), c.dir) << label;
        }
        // the process's directory was fixed at first use
        EXPECT_EQ(common_hub_cache_dir_string(), cache_root().string());
    }
}

TEST_F(HubCache, Validators) {
    // A valid name has exactly one slash, and neither side is empty or begins or ends with a
    // separator. Neighbouring separators such as "--" or ".-" are refused; "--" also stands for
    // the slash in folder names, so abc/x--y would read back as abc/x/y. The last two rows mark
    // the length limit: 256 characters in total pass and 257 fail.
    const std::pair<std::string, bool> repos[] = {
        {"abc/model-x.base", true},
        {"a/b", true},
        {"A_1/b_2", true},
        {"abc//x", false},
        {"abc/x-", false},
        {".abc/x", false},
        {"abc/x/y", false},
        {"abc", false},
        {"abc/x--y", false},
        {"abc/x.-y", false},
        {"abc/x y", false},
        {"", false},
        {"/x", false},
        {"a/", false},
        {"a/b:c", false},
        {"a/" + std::string(254, 'b'), true},
        {"a/" + std::string(255, 'b'), false},
    };
    for (const auto & r : repos) {
        EXPECT_EQ(common_hub_repo_valid(r.first), r.second) << r.first;
    }
    // An id is 40 or 64 hexadecimal digits in either case. Lengths just beside those are rejected,
    // and 'g' is the first letter that is not a digit.
    const std::pair<std::string, bool> oids[] = {
        {hex_id('a'), true},
        {hex_id('F', 64), true},
        {std::string(20, '0') + std::string(20, 'B'), true},
        {hex_id('a', 39), false},
        {hex_id('a', 41), false},
        {hex_id('a', 63), false},
        {hex_id('g'), false},
        {"", false},
    };
    for (const auto & o : oids) {
        EXPECT_EQ(common_hub_oid_valid(o.first), o.second) << o.first;
    }
    // After the "models--" prefix, pairs of dashes are turned into slashes from the left. In
    // models--a---b the first two of the three dashes become the slash and the third stays, giving
    // a/-b. The function does not validate its result, as abc/m/x shows.
    const std::pair<std::string, std::string> folders[] = {
        {"models--abc--m", "abc/m"}, {"models--abc--m--x", "abc/m/x"}, {"models--", ""},
        {"models-abc", ""},          {"models--a---b", "a/-b"},        {"datasets--a--b", ""},
    };
    for (const auto & f : folders) {
        EXPECT_EQ(common_hub_repo_from_folder(f.first), f.second) << f.first;
    }
    EXPECT_EQ(common_hub_repo_folder("abc/model-x"), "models--abc--model-x");
    EXPECT_EQ(common_hub_repo_dir("abc/m"), cache_root() / "models--abc--m");

    // The folder is never created in this test, so the answer cannot depend on it existing.
    const fs::path refs = cache_root() / "models--a--b" / "refs";
    // Paths are judged by where they end up. a/../b ends at refs/b and is inside, while a/../../x
    // climbs out to models--a--b/x. An absolute path ignores the folder it is joined to, so it is
    // outside.
    const std::pair<std::string, bool> rels[] = {
        {"main", true},      {"x", true},     {"a/b", true},        {"a/../b", true},   {"pr/1", true},
        {"..", false},       {"../x", false}, {"a/../../x", false}, {"../main", false}, {"/etc/passwd", false},
        {"../refs/x", true},   // leaves and comes back in
    };
    for (const auto & r : rels) {
        EXPECT_EQ(common_hub_path_inside(refs, r.first), r.second) << r.first;
    }

    EXPECT_EQ(common_hub_lock_path("a/b", hex_id('1')),
              (cache_root() / ".locks" / "models--a--b" / (hex_id('1') + ".lock")).string());
    // A bad id or a bad repository yields an empty lock path, which finalize_file treats as "no
    // lock", as the test with a 63-digit id shows.
    EXPECT_EQ(common_hub_lock_path("a/b", hex_id('1', 63)), "");
    EXPECT_EQ(common_hub_lock_path("a//b", hex_id('1')), "");
}

TEST_F(HubCache, BranchFiles) {
    const fs::path repo = cache_root() / "models--a--b";
    const fs::path refs = repo / "refs";
    tarn_test::common_log_file log(3);

    EXPECT_EQ(get_cached_ref(repo), "");   // no refs folder

    // A second valid branch is present so that the result proves main is preferred, not just that
    // some file was read.
    write_file(refs / "dev", hex_id('d') + "\n");
    write_file(refs / "main", hex_id('a') + "\r\n");   // a CR before the line feed ends the line
    EXPECT_EQ(get_cached_ref(repo), hex_id('a'));

    fs::remove(refs / "main");
    // Without main, the first valid branch the directory yields is used. That order is up to the
    // file system, so the test walks the folder itself to learn which of dev and stable comes
    // first.
    write_file(refs / "stable", hex_id('5'));
    std::string first_listed;
    for (const auto & e : fs::directory_iterator(refs)) {
        if (first_listed.empty()) {
            first_listed = e.path().filename() == "dev" ? hex_id('d') : hex_id('5');
        }
    }
    EXPECT_EQ(get_cached_ref(repo), first_listed);

    fs::remove_all(refs);
    // One digit short of a commit, so even main is passed over, with a log line that quotes the
    // text without its line end.
    write_file(refs / "main", hex_id('a', 39) + "\n");
    write_file(refs / "empty", "");
    write_file(refs / "pr" / "1", hex_id('e'));   // folders are not entered
    EXPECT_EQ(get_cached_ref(repo), "");
    EXPECT_EQ(log.count("get_cached_ref: skip invalid commit: " + hex_id('a', 39) + "\n"), 1u);
    EXPECT_EQ(log.count("skip invalid commit"), 1u);   // the empty file is skipped silently
}

TEST_F(HubCache, CachedFilesOfScriptedTrees) {
    const fs::path ab = cache_root() / "models--a--b";
    const std::string commit = hex_id('c');
    const fs::path snap = ab / "snapshots" / commit;
    write_file(ab / "refs" / "main", commit + "\n");
    write_file(ab / "blobs" / hex_id('1'), "x");
    fs::create_directories(snap / "sub");
    // Link text is relative to the folder of the link: two steps up from snapshots/<commit> is the
    // repository folder, where blobs lies.
    fs::create_symlink(fs::path("..") / ".." / "blobs" / hex_id('1'), snap / "x.nabf");
    // The listing goes by entries and does not require the target to exist, so gone.nabf is
    // expected in the results.
    fs::create_symlink(fs::path("..") / ".." / "blobs" / hex_id('9'), snap / "gone.nabf");   // dangling
    write_file(snap / "sub" / "y.nabf", "y");
    write_file(ab / "snapshots" / hex_id('0') / "old.nabf", "old");   // not the refs' snapshot

    // Two slashes make an invalid repository name, so this folder must not appear in the listing
    // of everything, although its tree is otherwise complete.
    write_file(cache_root() / "models--a--b--c" / "refs" / "main", commit);   // reads back as a/b/c
    write_file(cache_root() / "models--a--b--c" / "snapshots" / commit / "z.nabf", "z");
    write_file(cache_root() / "models--d--e" / "snapshots" / commit / "z.nabf", "z");   // no refs
    write_file(cache_root() / "models--f--g" / "refs" / "main", hex_id('b', 39));       // invalid ref
    // A folder matching the short commit exists, so it is the invalid ref that excludes f/g and
    // not a missing snapshot.
    write_file(cache_root() / "models--f--g" / "snapshots" / hex_id('b', 39) / "z.nabf", "z");
    write_file(cache_root() / ".locks" / "models--a--b" / (hex_id('1') + ".lock"), "");
    write_file(cache_root() / "unfinished-downloads.json", "{}");
    // This repository has only a dev branch and is still listed, because any valid branch can name
    // the snapshot.
    write_file(cache_root() / "models--h--i" / "refs" / "dev", commit);
    write_file(cache_root() / "models--h--i" / "snapshots" / commit / "w.nabf", "w");

    // Sorting makes the comparison independent of directory order. The vector is taken by value,
    // so the caller's files remain usable for the field checks that follow.
    const auto paths = [](std::vector<common_hub_file> files) {
        std::vector<std::string> out;
        for (const auto & f : files) {
            out.push_back(f.repo + ":" + f.path);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    tarn_test::common_log_file log(3);
    const std::vector<common_hub_file> files = get_cached_files("a/b");
    EXPECT_EQ(paths(files), (std::vector<std::string>{"a/b:gone.nabf", "a/b:sub/y.nabf", "a/b:x.nabf"}));
    for (const auto & f : files) {
        // The path is relative to the snapshot, including the subfolder. Local and final path are
        // equal because a listed file is already in place, and the address and id stay empty.
        EXPECT_EQ(f.local_path, (snap / f.path).string());
        EXPECT_EQ(f.final_path, f.local_path);
        EXPECT_EQ(f.url, "");
        EXPECT_EQ(f.oid, "");
    }
    EXPECT_EQ(paths(get_cached_files()),
              (std::vector<std::string>{"a/b:gone.nabf", "a/b:sub/y.nabf", "a/b:x.nabf", "h/i:w.nabf"}));
    EXPECT_TRUE(get_cached_files("A/b").empty());   // exact comparison
    EXPECT_TRUE(get_cached_files("d/e").empty());
    EXPECT_TRUE(get_cached_files("a//b").empty());
    EXPECT_EQ(log.count("get_cached_files: invalid repository: a//b\n"), 1u);

    // without a cache directory there is nothing, and no error
    const fs::path moved = cache_root().string() + "-away";
    // Renamed instead of deleted, so that the shared root can be put back under the only path this
    // process will ever use.
    fs::rename(cache_root(), moved);
    EXPECT_TRUE(get_cached_files("a/b").empty());
    fs::rename(moved, cache_root());
}

TEST_F(HubCache, FinalizeLinksRelativelyToTheBlob) {
    const common_hub_file top = blob_entry("a/b", hex_id('1'), "model.nabf");
    // A 64-digit id and a nested path, to cover the second id length and a link that needs more
    // steps up.
    const common_hub_file deep = blob_entry("a/b", hex_id('2', 64), "dir/sub/part.nabf");
    for (const auto & f : {top, deep}) {
        EXPECT_EQ(finalize_file(f), f.final_path);
        ASSERT_TRUE(fs::is_symlink(f.final_path)) << f.path;
        // read_symlink returns the stored text without following it. A relative text lets the
        // whole cache folder be moved without breaking its links.
        const fs::path text = fs::read_symlink(f.final_path);
        EXPECT_TRUE(text.is_relative()) << text;
        EXPECT_EQ(fs::canonical(f.final_path), fs::canonical(f.local_path));
        EXPECT_TRUE(fs::exists(f.local_path));   // the blob stays
        // The lock file is left on disk after the lock is released; only the lock ends with the
        // call.
        EXPECT_TRUE(fs::exists(common_hub_lock_path(f.repo, f.oid)));
    }
    // From snapshots/<commit> two steps up reach the repository. The folders dir/sub add two more,
    // which gives four in the next check.
    EXPECT_EQ(fs::read_symlink(top.final_path), fs::path("../../blobs/" + hex_id('1')));
    EXPECT_EQ(fs::read_symlink(deep.final_path), fs::path("../../../../blobs/" + hex_id('2', 64)));
    EXPECT_FALSE(common_hub_links_failed());
}

TEST_F(HubCache, FinalizeLeavesExistingEntriesAlone) {
    const common_hub_file f = blob_entry("a/b", hex_id('1'), "model.nabf", "blob");
    // A regular file with different content already stands at the final path. It must win over the
    // blob, and neither of the two may be changed.
    write_file(f.final_path, "already");
    EXPECT_EQ(finalize_file(f), f.final_path);
    EXPECT_EQ(read_file(f.final_path), "already");
    EXPECT_EQ(read_file(f.local_path), "blob");

    common_hub_file direct = blob_entry("a/b", hex_id('2'), "direct.nabf");
    // With both paths equal there is nothing to place, so the call returns the path at once. It
    // neither creates the file nor looks whether it exists.
    direct.local_path = direct.final_path;   // downloaded straight into the snapshot
    EXPECT_EQ(finalize_file(direct), direct.final_path);
    EXPECT_FALSE(fs::exists(direct.final_path));
    EXPECT_FALSE(fs::exists(cache_root() / ".locks"));   // neither took the lock
}

TEST_F(HubCache, FailedLinksSwitchToMovesOnce) {
    tarn_test::common_log_file log(3);
    // The fixture resets the hook and the flag but not this counter.
    g_link_calls = 0;
    common_hub_set_link_hook(failing_link);
    const common_hub_file first = blob_entry("a/b", hex_id('1'), "one.nabf", "one");
    const common_hub_file second = blob_entry("a/b", hex_id('2'), "two.nabf", "two");

    // The first call meets the failing link, sets the flag and moves the blob. The second sees the
    // flag and moves straight away, which the call count of 1 below confirms.
    EXPECT_EQ(finalize_file(first), first.final_path);
    EXPECT_TRUE(common_hub_links_failed());
    EXPECT_EQ(finalize_file(second), second.final_path);
    for (const auto & f : {first, second}) {
        EXPECT_FALSE(fs::exists(f.local_path)) << f.path;   // moved out of the blobs
        EXPECT_FALSE(fs::is_symlink(f.final_path)) << f.path;
    }
    EXPECT_EQ(read_file(first.final_path), "one");
    EXPECT_EQ(read_file(second.final_path), "two");
    EXPECT_EQ(g_link_calls.load(), 1);   // later calls do not try links
    // The message text belongs to the system library, so it is taken from the same error code
    // instead of being written out.
    const std::string denied = std::make_error_code(std::errc::operation_not_permitted).message();
    EXPECT_EQ(log.count("finalize_file: failed to create symlink: " + denied + "\n"), 1u);
    EXPECT_EQ(log.count("finalize_file: switching to degraded mode\n"), 1u);
}

TEST_F(HubCache, FinalizeRefusesToReportAMissingFile) {
    // one blob shared by two entries: in degraded mode the first entry takes it away
    common_hub_set_link_hook(failing_link);
    // Both records share the blob. Once the first call has moved it there is nothing left to link
    // or move for the second, and returning its path would claim a file that does not exist.
    const common_hub_file first = blob_entry("a/b", hex_id('1'), "one.nabf");
    common_hub_file second = first;
    second.path = "copy.nabf";
    second.final_path = (fs::path(first.final_path).parent_path() / "copy.nabf").string();
    EXPECT_EQ(finalize_file(first), first.final_path);
    try {
        finalize_file(second);
        ADD_FAILURE() << "a missing file was reported as placed";
    } catch (const std::runtime_error & e) {
        // The exception has to name the entry that could not be placed, not the blob.
        EXPECT_NE(std::string(e.what()).find(second.final_path), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(second.final_path));
}

TEST_F(HubCache, FinalizeReportsAFailedCopy) {
    tarn_test::common_log_file log(3);
    common_hub_file f = blob_entry("a/b", hex_id('1'), "one.nabf");
    // the snapshot folder cannot exist: a file stands in its place
    const fs::path blocker = cache_root() / "models--a--b" / "snapshots" / "file";
    write_file(blocker, "");
    // A path below a regular file can never be created, so the link, the move and the copy all
    // fail in turn. Each of the last two logs its own line before the exception is thrown.
    f.final_path = (blocker / "one.nabf").string();
    try {
        finalize_file(f);
        ADD_FAILURE() << "a failed copy was reported as success";
    } catch (const std::runtime_error & e) {
        EXPECT_NE(std::string(e.what()).find(f.final_path), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::exists(f.local_path));   // the blob is kept
    EXPECT_EQ(log.count("finalize_file: failed to move file to snapshots: "), 1u);
    EXPECT_EQ(log.count("finalize_file: failed to copy file to snapshots: "), 1u);
    // the lock was released
    common_file_lock lock(common_hub_lock_path(f.repo, f.oid));
    // try_lock returns 0 on success. Getting it here shows that the exception released the lock,
    // without which later downloads of this blob would be blocked.
    EXPECT_EQ(lock.try_lock(), 0);
}

TEST_F(HubCache, FinalizeStopsWhenTheCallerCancelsOrTheLockIsHeld) {
    const common_hub_file f = blob_entry("a/b", hex_id('1'), "model.nabf");
    const std::string lock_path = common_hub_lock_path(f.repo, f.oid);
    int asked = 0;
    try {
        // The callback answers whether to go on, so false means cancel. It is asked after the lock
        // is taken and before anything is placed, which is why no entry may exist afterwards.
        finalize_file(f, [&] {
            asked++;
            return false;
        });
        ADD_FAILURE() << "not cancelled";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "download cancelled before finalization: " + f.final_path);
    }
    EXPECT_EQ(asked, 1);   // the free lock was taken without asking; asked once after locking
    EXPECT_FALSE(fs::exists(f.final_path));
    {
        // The inner block ends the probe's lock before the holder below tries to take the same
        // file.
        common_file_lock probe(lock_path);
        EXPECT_EQ(probe.try_lock(), 0);   // released by the throw
    }

    // A second lock object in the same process is enough to block finalize_file, so no child
    // process is needed.
    common_file_lock holder(lock_path);
    ASSERT_EQ(holder.try_lock(), 0);
    try {
        // Here the lock is not free, so the callback is asked while waiting and ends the wait. The
        // different message tells a lock that was never obtained from a cancellation after
        // locking.
        finalize_file(f, [] { return false; });
        ADD_FAILURE() << "finalized without the lock";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to lock cache for finalization: " + f.final_path);
    }
    holder.unlock();
    // The earlier failures left nothing behind that prevents a normal call, and without a callback
    // nothing can cancel it.
    EXPECT_EQ(finalize_file(f), f.final_path);
    EXPECT_TRUE(fs::is_symlink(f.final_path));
}

TEST_F(HubCache, InvalidOidFinalizesWithoutALock) {
    // With 63 digits there is no lock path. The file is still placed by a link, only without
    // creating the lock folder.
    const common_hub_file f = blob_entry("a/b", hex_id('1', 63), "model.nabf");
    EXPECT_EQ(finalize_file(f), f.final_path);
    EXPECT_TRUE(fs::is_symlink(f.final_path));
    EXPECT_FALSE(fs::exists(cache_root() / ".locks"));
}

TEST_F(HubCache, TwoThreadsOnOneEntryMakeOneLink) {
    // A race may not show in one attempt, so it is repeated, with a new entry name each time
    // because an existing entry would end both calls early.
    for (int round = 0; round < 20; round++) {
        const common_hub_file f = blob_entry("a/b", hex_id('1'), "m" + std::to_string(round) + ".nabf");
        std::atomic<int> ready{0};
        // Each thread writes only its own slot, and the slots are read after the joins, so they
        // need no further protection.
        std::string results[2];
        std::string errors[2];
        std::thread threads[2];
        for (int t = 0; t < 2; t++) {
            threads[t] = std::thread([&, t] {
                ready++;
                // Spinning until both threads have arrived makes the two calls start as close
                // together as possible.
                while (ready.load() < 2) {
                }
                // An exception that left the thread function would terminate the whole process, so
                // its text is stored and shown with the failed comparison.
                try {
                    results[t] = finalize_file(f);
                } catch (const std::exception & e) {
                    errors[t] = e.what();
                }
            });
        }
        for (auto & th : threads) {
            th.join();
        }
        for (int t = 0; t < 2; t++) {
            EXPECT_EQ(results[t], f.final_path) << round << " " << errors[t];
        }
        EXPECT_TRUE(fs::is_symlink(f.final_path)) << round;
        EXPECT_TRUE(fs::exists(f.local_path)) << round;
        // Fatal, because once the flag is set the later rounds would move the shared blob away and
        // fail for a misleading reason.
        ASSERT_FALSE(common_hub_links_failed()) << round;   // the second never tried a link over the first
    }
}

TEST_F(HubCache, MovesAcrossFileSystemsByCopying) {
    char tmpl[] = "/dev/shm/hub-blob-XXXXXX";
    // The order matters: the template is only turned into a real folder when /dev/shm exists, and
    // mkdtemp leaves the final name in tmpl for the line that builds the path.
    if (!fs::is_directory("/dev/shm") || mkdtemp(tmpl) == nullptr) {
        GTEST_SKIP() << "no second file system";
    }
    const fs::path other = tmpl;
    struct stat a = {}, b = {};
    // Different st_dev values mean different file systems. On a single one a plain rename would
    // succeed and the copying path would not be tested.
    if (stat(other.c_str(), &a) != 0 || stat(cache_root().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        // GTEST_SKIP leaves the function, so the folder has to be deleted before it.
        fs::remove_all(other);
        GTEST_SKIP() << "/dev/shm is on the cache's file system";
    }
    // A failed link forces the move, and a rename cannot cross file systems, so the content has to
    // be copied and the source deleted.
    common_hub_set_link_hook(failing_link);
    common_hub_file f = blob_entry("a/b", hex_id('1'), "model.nabf");
    // The record is pointed at a file outside the cache; the blob that blob_entry wrote plays no
    // part in the move.
    f.local_path = (other / hex_id('1')).string();
    write_file(f.local_path, "far");
    EXPECT_EQ(finalize_file(f), f.final_path);
    EXPECT_EQ(read_file(f.final_path), "far");
    EXPECT_FALSE(fs::exists(f.local_path));   // a move, not a copy
    // This folder is outside the shared root, so neither SetUp nor the root's holder would remove
    // it.
    fs::remove_all(other);
}
