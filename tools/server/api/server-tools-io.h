// A tool call's only access to files and processes: on the host, inside a running container or on
// an ssh host, through one interface. Ordinary failures are false, an error text or an exit code,
// never exceptions.
#pragma once

#include "server-tools-process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Kinds of list_files.
enum : int {
    TOOLS_IO_LIST_FILES = 0,
    TOOLS_IO_LIST_DIRS = 1,
    TOOLS_IO_LIST_ALL = 2,
};

struct tools_io_entry {
    std::string path;   // relative to the listed directory, "/" between components
    bool is_dir = false;
};

struct tools_io_listing {
    std::vector<tools_io_entry> entries;
    std::string error;        // empty on success
    bool truncated = false;   // the listing may be incomplete
};

// Every path operation but list_files takes the path as the tool received it and resolves it.
class tools_io {
public:
    virtual ~tools_io() = default;
    virtual bool dir_exists(const std::string & path) = 0;
    virtual bool file_exists(const std::string & path) = 0;
    // size is all ones on failure (local) or untouched (far side)
    virtual bool file_size(const std::string & path, uint64_t & size) = 0;
    // content is untouched on failure; a file longer than the reader's cap is a failure
    virtual bool read_all(const std::string & path, std::string & content) = 0;
    // the file holds exactly these bytes, or keeps its previous content on failure
    virtual bool write_all(const std::string & path, const std::string & content) = 0;
    virtual std::string resolve_path(const std::string & path) = 0;
    // path already resolved; max_depth 0 means no limit
    virtual tools_io_listing list_files(const std::string & path, int max_depth, int kind) = 0;
    virtual tools_io_exec_result run(const std::vector<std::string> & argv, uint64_t max_output, int timeout_s,
                                     const tools_io_chunk_fn & on_chunk, const tools_io_alive_fn & keep_going = {}) = 0;
    // Lines first to last (1-based, inclusive; last -1: to the end) with their line ends, read a block
    // at a time: the read stops after line `last` or once more than max_bytes are held, so a large
    // file is never read whole. False when the file cannot be read.
    virtual bool read_lines(const std::string & path, int64_t first, int64_t last, uint64_t max_bytes,
                            std::string & out) = 0;
};

// The server's own file system and processes. Relative paths resolve under cwd (empty: the server's
// current directory), "~" under the home directory.
class tools_io_basic : public tools_io {
public:
    explicit tools_io_basic(std::string cwd) : cwd(std::move(cwd)) {}

    bool dir_exists(const std::string & path) override;
    bool file_exists(const std::string & path) override;
    bool file_size(const std::string & path, uint64_t & size) override;
    bool read_all(const std::string & path, std::string & content) override;
    bool write_all(const std::string & path, const std::string & content) override;
    std::string resolve_path(const std::string & path) override;
    tools_io_listing list_files(const std::string & path, int max_depth, int kind) override;
    tools_io_exec_result run(const std::vector<std::string> & argv, uint64_t max_output, int timeout_s,
                             const tools_io_chunk_fn & on_chunk, const tools_io_alive_fn & keep_going = {}) override;
    bool read_lines(const std::string & path, int64_t first, int64_t last, uint64_t max_bytes,
                    std::string & out) override;

    std::string cwd;
};

// Every operation as a short POSIX shell script on the far side, which receives paths as "$1" and
// never through text substitution; only the transport (build_argv) differs.
class tools_io_isolate : public tools_io {
public:
    bool dir_exists(const std::string & path) override;
    bool file_exists(const std::string & path) override;
    bool file_size(const std::string & path, uint64_t & size) override;
    bool read_all(const std::string & path, std::string & content) override;
    bool write_all(const std::string & path, const std::string & content) override;
    // cwd + "/" + path unless the path is absolute; no home expansion, no normalisation
    std::string resolve_path(const std::string & path) override;
    tools_io_listing list_files(const std::string & path, int max_depth, int kind) override;
    tools_io_exec_result run(const std::vector<std::string> & argv, uint64_t max_output, int timeout_s,
                             const tools_io_chunk_fn & on_chunk, const tools_io_alive_fn & keep_going = {}) override;
    bool read_lines(const std::string & path, int64_t first, int64_t last, uint64_t max_bytes,
                    std::string & out) override;
    // The local argv that runs the far-side argv; keep_stdin passes standard input through.
    virtual std::vector<std::string> build_argv(const std::vector<std::string> & argv, bool keep_stdin) = 0;

    // Runs a far-side argv for a file operation: 15 seconds, no local working directory.
    tools_io_exec_result run_script(const std::vector<std::string> & argv, uint64_t max_output, bool merge_stderr);

    std::string cwd;   // working directory on the far side, empty for none

protected:
    explicit tools_io_isolate(std::string cwd) : cwd(std::move(cwd)) {}
};

// A running container, reached with "<engine> exec".
class tools_io_container : public tools_io_isolate {
public:
    tools_io_container(std::string cwd, std::string engine, std::string container_id) :
        tools_io_isolate(std::move(cwd)), engine(std::move(engine)), container_id(std::move(container_id)) {}

    std::vector<std::string> build_argv(const std::vector<std::string> & argv, bool keep_stdin) override;

    std::string engine;   // the local container program, "docker" or "podman"
    std::string container_id;
};

// A POSIX host reached with the local ssh client: key authentication, a known host key, no prompt.
class tools_io_ssh : public tools_io_isolate {
public:
    tools_io_ssh(std::string cwd, std::string target) : tools_io_isolate(std::move(cwd)), target(std::move(target)) {}

    std::vector<std::string> build_argv(const std::vector<std::string> & argv, bool keep_stdin) override;

    std::string target;
};

// One POSIX shell command line: every argument in single quotes, a quote inside as '\''.
std::string shell_quote_argv(const std::vector<std::string> & argv);
// Prefixes argv so that it starts in cwd on the far side; a cwd that cannot be entered exits 127.
std::vector<std::string> with_cwd(const std::vector<std::string> & argv, const std::string & cwd);

// Local path resolution with an explicit home directory (resolve_path passes the process's own):
// "~" and "~/..." under home, relative paths under cwd (or the current directory), normalised
// lexically, without a trailing separator.
std::string tools_resolve_local_path(const std::string & path, const std::string & cwd, const std::string & home);
// HOME when set and not empty, else USERPROFILE, as the environment holds them now.
std::string tools_home_from_env();

// Splits command output into listing paths: "\r\n" and "\n" line ends, empty lines skipped, an
// optional leading "./" removed, backslashes turned into "/".
std::vector<std::string> split_listing_lines(const std::string & output, bool strip_dot_slash);

using tools_io_clock_fn = std::function<std::chrono::steady_clock::time_point()>;
// The local walk of list_files: depth first, junk directories and directory links never entered,
// stopping truncated when now() reaches the deadline.
void walk_directory(const std::string & dir, int max_depth, int kind, std::chrono::steady_clock::time_point deadline,
                    const tools_io_clock_fn & now, tools_io_listing & out);
