#pragma once
// Writes hub cache trees for tests and benchmarks: content blobs, relative links to them in the
// snapshot that refs/main names, and plain snapshot files as a cache without links keeps them.
// Header-only; the layout is spelled out here so that it checks the library's reading of it.
#include <filesystem>
#include <fstream>
#include <string>

namespace tarn_test {

struct hub_cache_script {
    std::filesystem::path root;
    std::string commit = std::string(40, 'c');

    explicit hub_cache_script(std::filesystem::path root) : root(std::move(root)) {}

    std::filesystem::path repo_dir(const std::string & repo) const {
        std::string folder = "models--";
        for (const char c : repo) {
            folder += c == '/' ? std::string("--") : std::string(1, c);
        }
        return root / folder;
    }
    std::filesystem::path snapshot(const std::string & repo) const { return repo_dir(repo) / "snapshots" / commit; }
    std::filesystem::path blob_path(const std::string & repo, const std::string & oid) const {
        return repo_dir(repo) / "blobs" / oid;
    }

    // refs/main naming this script's commit.
    void ref(const std::string & repo) const {
        std::filesystem::create_directories(repo_dir(repo) / "refs");
        std::ofstream(repo_dir(repo) / "refs" / "main") << commit;
    }

    // The blob (written once) and a relative link to it at path in the snapshot.
    std::filesystem::path link(const std::string & repo, const std::string & path, const std::string & oid,
                               const std::string & content = "weights") const {
        ref(repo);
        const std::filesystem::path blob = blob_path(repo, oid);
        if (!std::filesystem::exists(blob)) {
            std::filesystem::create_directories(blob.parent_path());
            std::ofstream(blob, std::ios::binary) << content;
        }
        const std::filesystem::path entry = snapshot(repo) / path;
        std::filesystem::create_directories(entry.parent_path());
        std::filesystem::create_symlink(blob.lexically_relative(entry.parent_path()), entry);
        return entry;
    }

    // A link at path in the snapshot whose text is given as it is.
    std::filesystem::path raw_link(const std::string & repo, const std::string & path, const std::string & text) const {
        ref(repo);
        const std::filesystem::path entry = snapshot(repo) / path;
        std::filesystem::create_directories(entry.parent_path());
        std::filesystem::create_symlink(text, entry);
        return entry;
    }

    // A plain file at path in the snapshot.
    std::filesystem::path plain(const std::string & repo, const std::string & path,
                                const std::string & content = "weights") const {
        ref(repo);
        const std::filesystem::path entry = snapshot(repo) / path;
        std::filesystem::create_directories(entry.parent_path());
        std::ofstream(entry, std::ios::binary) << content;
        return entry;
    }
};

// A 40-digit object id made of one repeated hexadecimal digit, or of a number.
inline std::string hub_oid(char c) { return std::string(40, c); }
inline std::string hub_oid(size_t n) {
    std::string s = std::to_string(n);
    return std::string(40 - s.size(), '0') + s;
}

}   // namespace tarn_test
