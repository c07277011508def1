// File-name checks, joins under a base directory, the cache and data directories, atomic
// writes and model file lists.
#include "base/common.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads in binary so that NUL bytes and newlines compare byte for byte. A file that cannot be
// opened also comes back as an empty string, so a comparison with "" alone does not prove that the
// file exists.
std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory under the test temp dir, removed afterwards.
struct temp_dir {
    fs::path path;
    explicit temp_dir(const char * stem) {
        // The process id keeps test processes that run at the same time apart. Within one process
        // the stem must be unique among live objects, because a second one with the same stem
        // would clear the first one's directory in its constructor.
        path = fs::path(testing::TempDir()) / (std::string(stem) + "-" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~temp_dir() {
        // The error_code overload reports failure without throwing. An exception leaving a
        // destructor would end the whole test process. Symbolic links inside the tree are removed
        // as links and their targets are left alone.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Sets or unsets environment variables for one scope and restores them.
struct env_override {
    // One entry per call to set: the name, whether the variable existed, and its old value. The
    // flag is needed because a variable set to the empty string must come back as empty and not as
    // unset.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved;
    void set(const char * name, const char * value) {
        const char * old = getenv(name);
        // The old value is copied before the environment changes, since setenv may invalidate the
        // pointer that getenv returned.
        saved.push_back({name, {old != nullptr, old ? old : ""}});
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~env_override() {
        // Undoing runs newest first. When a name was set several times, as HOME is below, the
        // first entry holds the value from before the test, so it has to be the last one written
        // back.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second.first) {
                setenv(it->first.c_str(), it->second.second.c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
};

bool has_tmp_files(const fs::path & dir) {
    for (const auto & e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        // The size test comes first because n.size() - 4 would wrap around for names shorter than
        // four characters. A file called exactly ".tmp" does not count. Only dir itself is
        // searched, not its subdirectories.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) {
            return true;
        }
    }
    return false;
}

}   // namespace

TEST(FileName, Table) {
    struct name_case {
        const char * what;
        std::string name;
        bool flat, subdirs;   // valid without / with allow_subdirs
    };
    // Some literals are split, as in "a\x01" "b", because a hex escape swallows every hex digit
    // after it and b is one. The length limit counts bytes, separators included: 100 + 1 + 154 =
    // 255 passes and 100 + 1 + 155 = 256 does not.
    const name_case cases[] = {
        {"plain", "slot-0.bin", true, true},
        {"non-ASCII", "caf\xc3\xa9 \xe2\x82\xac.txt", true, true},
        {"4-byte character", "\xf0\x9f\x98\x80.png", true, true},
        {"empty", "", false, false},
        {"255 bytes", std::string(255, 'a'), true, true},
        {"256 bytes", std::string(256, 'a'), false, false},
        {"two dots in a row", "a..b", false, false},
        {"dot alone", ".", false, false},
        {"hidden file", ".hidden", true, true},
        {"leading space", " a", false, false},
        {"trailing space", "a ", false, false},
        {"trailing dot", "a.", false, false},
        {"colon", "a:b", false, false},
        {"other reserved", "a*b", false, false},
        {"question mark", "a?", false, false},
        {"pipe", "a|b", false, false},
        {"angle", "a<b", false, false},
        {"quote", "a\"b", false, false},
        {"control",
         "a\x01"
         "b",
         false, false},
        {"DEL",
         "a\x7f"
         "b",
         false, false},
        {"C1 control U+0085", "a\xc2\x85", false, false},
        {"U+FEFF",
         "a\xef\xbb\xbf"
         "b",
         false, false},
        {"U+FFFD", "a\xef\xbf\xbd", false, false},
        {"division slash U+2215",
         "a\xe2\x88\x95"
         "b",
         false, false},
        {"set minus U+2216",
         "a\xe2\x88\x96"
         "b",
         false, false},
        {"fullwidth full stop U+FF0E",
         "a\xef\xbc\x8e"
         "b",
         false, false},
        {"surrogate", "a\xed\xa0\x80", false, false},
        {"above U+10FFFF", "a\xf4\x90\x80\x80", false, false},
        {"overlong slash",
         "a\xc0\xaf"
         "b",
         false, false},
        {"overlong 3-byte", "a\xe0\x80\xaf", false, false},
        {"overlong 4-byte", "a\xf0\x80\x80\xaf", false, false},
        {"truncated sequence", "a\xc3", false, false},
        {"stray continuation byte", "a\x80", false, false},
        {"slash in the middle", "dir/a.png", false, true},
        {"backslash", "dir\\a.png", false, true},
        {"leading slash", "/etc/passwd", false, true},   // safe only with common_path_join_under
        {"parent directory", "../a", false, false},
        {"255 bytes with a subdir", std::string(100, 'd') + "/" + std::string(154, 'f'), false, true},
        {"256 bytes with a subdir", std::string(100, 'd') + "/" + std::string(155, 'f'), false, false},
    };
    for (const auto & c : cases) {
        // Each name is checked with both flag values, so a case that differs between them shows
        // exactly what allow_subdirs permits, namely the slash and the backslash.
        EXPECT_EQ(common_filename_is_valid(c.name, false), c.flat) << c.what;
        EXPECT_EQ(common_filename_is_valid(c.name, true), c.subdirs) << c.what;
    }
}

TEST(FileName, JoinUnderStaysInsideTheBase) {
    temp_dir base("join-base");
    temp_dir outside("join-outside");
    fs::create_directories(base.path / "sub");
    std::ofstream(base.path / "sub" / "img.png") << "x";
    // The name "escape/secret" contains no ".." and looks harmless as text. Only resolving this
    // link shows that it leads to a sibling directory outside the base.
    fs::create_directory_symlink(outside.path, base.path / "escape");
    fs::create_directory_symlink(base.path / "sub", base.path / "inner");

    // The base is tried with and without its trailing slash. Both spellings must give exactly one
    // separator in the result.
    const std::string b = base.path.string();
    const std::string bs = b + "/";
    struct join_case {
        std::string base, name, want;
    };
    // An empty want means that the join is refused.
    const join_case cases[] = {
        {b, "sub/img.png", bs + "sub/img.png"},
        {bs, "sub/img.png", bs + "sub/img.png"},
        {bs, "new.png", bs + "new.png"},               // need not exist
        {bs, "/etc/passwd", bs + "/etc/passwd"},       // concatenated: stays under the base
        {bs, "escape/secret", ""},                     // a symbolic link inside the base leading out
        {bs, "inner/img.png", bs + "inner/img.png"},   // a link that stays inside is fine
        {bs, "../x", ""},
        {bs, "a:b", ""},
        {"", "a.png", ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_path_join_under(c.base, c.name), c.want) << c.base << " + " << c.name;
    }
    // the base itself being a link is resolved, not refused
    fs::create_directory_symlink(base.path, outside.path / "link-to-base");
    // The result keeps the base as the caller spelled it, link included. The resolved path serves
    // the containment check and does not replace the caller's text.
    EXPECT_EQ(common_path_join_under((outside.path / "link-to-base").string(), "sub/img.png"),
              (outside.path / "link-to-base").string() + "/sub/img.png");
}

TEST(Directories, CacheAndAppData) {
    // The steps below build on one another: each set leaves the earlier values in place until the
    // end of the test, when the destructor restores them all. Reordering them changes which
    // variable decides the result.
    env_override env;
    env.set("TARN_CACHE", "/tmp/own-cache");
    EXPECT_EQ(common_cache_directory(), "/tmp/own-cache");

    env.set("TARN_CACHE", "");   // empty falls back
    env.set("XDG_CACHE_HOME", "/xdg/cache");
    EXPECT_EQ(common_cache_directory(), "/xdg/cache/Tarnkit");
    env.set("XDG_CACHE_HOME", nullptr);
    env.set("HOME", "/home/u");
    EXPECT_EQ(common_cache_directory(), "/home/u/.cache/Tarnkit");
    // TARN_CACHE is still empty and XDG_CACHE_HOME still unset here, so with HOME gone no source
    // for the directory is left.
    env.set("HOME", nullptr);
    EXPECT_THROW(common_cache_directory(), std::runtime_error);

    // The trailing slash must not be doubled when the application's name is appended.
    env.set("XDG_CONFIG_HOME", "/xdg/config/");
    EXPECT_EQ(common_appdata_directory(), "/xdg/config/Tarnkit");
    env.set("XDG_CONFIG_HOME", "");
    env.set("HOME", "/home/u");
    EXPECT_EQ(common_appdata_directory(), "/home/u/.config/Tarnkit");
    // An empty HOME counts as missing, just like an unset one.
    env.set("HOME", "");
    try {
        common_appdata_directory();
        // FAIL ends the test here. Without it, a call that throws nothing would skip the handler
        // and pass unnoticed.
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Failed to find $HOME directory");
    }
}

TEST(Directories, CacheFilePath) {
    temp_dir tmp("cache-file");
    env_override env;
    // Neither "a" nor "b" exists yet, so the call has to create two levels.
    const std::string cache = (tmp.path / "a" / "b").string();
    env.set("TARN_CACHE", cache.c_str());
    EXPECT_EQ(common_cache_file_path("model.nabf"), cache + "/model.nabf");
    EXPECT_TRUE(fs::is_directory(cache));   // created with its parents

    // names come from hub listings: a separator is an error the caller can report
    EXPECT_THROW(common_cache_file_path("org/model.nabf"), std::runtime_error);

    // A regular file stands where a parent directory is needed. This blocks directory creation
    // even for a root user, whom permission bits would not stop.
    std::ofstream(tmp.path / "file") << "x";
    const std::string blocked = (tmp.path / "file" / "sub").string();
    env.set("TARN_CACHE", blocked.c_str());
    try {
        common_cache_file_path("x");
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to create cache directory: " + blocked);
    }
}

TEST(AtomicWrite, WritesReplacesAndCreatesParents) {
    temp_dir tmp("atomic");
    const std::string target = (tmp.path / "d1" / "d2" / "f.json").string();
    common_write_file_atomic(target, "first");
    EXPECT_EQ(slurp(target), "first");
    // The explicit length of 6 keeps the embedded NUL. Built from the bare literal, the string
    // would stop after "sec".
    common_write_file_atomic(target, std::string("sec\0nd", 6));
    EXPECT_EQ(slurp(target), std::string("sec\0nd", 6));
    common_write_file_atomic(target, "");
    EXPECT_EQ(slurp(target), "");
    EXPECT_FALSE(has_tmp_files(tmp.path / "d1" / "d2"));
}

TEST(AtomicWrite, FailedRenameLeavesTheOldTargetAndNoTemporaryFile) {
    temp_dir tmp("atomic-fail");
    const fs::path target = tmp.path / "target";
    fs::create_directory(target);   // a directory cannot be replaced by a file
    std::ofstream(target / "keep") << "old";
    try {
        common_write_file_atomic(target.string(), "new");
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to write file: " + target.string());
    }
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(slurp(target / "keep"), "old");
    // The search covers the directory that holds the target, where a temporary file left beside it
    // would show.
    EXPECT_FALSE(has_tmp_files(tmp.path));

    // an unwritable location fails the same way
    EXPECT_THROW(common_write_file_atomic((target / "keep" / "x").string(), "y"), std::runtime_error);
}

TEST(AtomicWrite, TwoThreadsOneTargetLeaveOneCompleteContent) {
    temp_dir tmp("atomic-race");
    const std::string target = (tmp.path / "t.bin").string();
    // Each content is one repeated letter, 1 MiB long, so a file mixed from both writers or cut
    // short equals neither string.
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 20, 'b');
    for (int round = 0; round < 20; ++round) {
        // An exception from the write would leave the thread function and end the process, so a
        // failed write cannot go unnoticed.
        std::thread ta([&] { common_write_file_atomic(target, a); });
        std::thread tb([&] { common_write_file_atomic(target, b); });
        ta.join();
        tb.join();
        const std::string got = slurp(target);
        // The strings are compared inside ASSERT_TRUE so that a failure prints the round and not
        // two megabyte-long values.
        ASSERT_TRUE(got == a || got == b) << "mixed content in round " << round;
    }
    EXPECT_FALSE(has_tmp_files(tmp.path));
}

TEST(ModelFiles, MainPathThenUniqueShards) {
    common_model_source src;
    src.path = "m-00001.nabf";
    // The list repeats the main path and one shard. The first occurrence decides the position, so
    // five names including the main path shrink to three.
    src.shard_paths = {"m-00002.nabf", "m-00001.nabf", "ple.nabf", "m-00002.nabf"};
    EXPECT_EQ(common_model_file_paths(src), (std::vector<std::string>{"m-00001.nabf", "m-00002.nabf", "ple.nabf"}));
    common_model_source only;
    only.path = "x";
    EXPECT_EQ(common_model_file_paths(only), std::vector<std::string>{"x"});
}
