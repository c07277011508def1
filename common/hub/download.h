// Resumable download of one file: offline rule, lock file across processes, entity tags, a
// partial file resumed with Range requests, three attempts with growing pauses, progress reports
// and an optional SHA-256 check of the content before it is moved into place.
//
// Files of a download of P: P (only ever made by renaming the partial file), P.downloadInProgress
// (the partial file), P.downloadInProgress.etag, P.etag, and the lock file (P.lock by default).
#pragma once

#include "download-progress.h"
#include "http-client.h"

#include <functional>
#include <string>

// Hashes the bytes of a download on its own thread while they are being received.
struct common_download_hasher;

struct common_download_opts {
    std::string bearer_token;      // sent as "Authorization: Bearer ..." when non-empty
    common_http_headers headers;   // extra headers of every request
    bool offline = false;          // only files already on disk are used
    // extra file kinds of a hub repository, read by the download plan
    bool want_mmproj = false;
    bool want_mtp = false;
    bool want_eagle3 = false;
    bool want_dflash = false;
    bool want_dspark = false;
    common_download_callback * callback = nullptr;   // not owned; null: a console progress bar
    // Expected SHA-256 of the content (64 hexadecimal digits, any case), empty for none. A hub
    // blob named by a 64-digit oid is checked against its name even when this is empty.
    std::string expected_sha256;
};

// Brings url to path. Returns the HEAD's status (200-299) after a transfer, 304 when the file on
// disk is kept, -1 for a local failure, or another HEAD status when nothing is on disk. `hub`: the
// target is named after its content (present means current, no tag files); lock_path: "" for
// path + ".lock"; final_path: a second path whose presence also counts, "" for none. Malformed
// URLs and file-system errors are thrown.
int common_download_file_single(const std::string & url, const std::string & path, const common_download_opts & opts,
                                bool hub = false, const std::string & lock_path = "",
                                const std::string & final_path = "");

// The online part; opts.callback must not be null.
int common_download_file_single_online(const std::string & url, const std::string & path,
                                       const common_download_opts & opts, bool hub, const std::string & lock_path,
                                       const std::string & final_path);

// One GET of req_path appended to the partial file (from progress.downloaded on, with a Range
// header when ranges are allowed); true when the whole body was written. `hash`, when given,
// gets every byte written.
bool common_pull_file(common_http_transport & cli, const std::string & req_path, const std::string & partial_path,
                      bool ranges, common_download_progress & progress, common_download_callback * callback,
                      common_download_hasher * hash = nullptr);

// The tag stored beside path (path + ".etag"), "" when there is none.
std::string read_etag(const std::string & path);
// Stores the tag beside path with an atomic write; throws when the write fails.
void write_etag(const std::string & path, const std::string & tag);

// Test seam: replaces the pause between attempts (null: sleep on the monotonic clock).
void common_download_set_retry_sleep(std::function<void(int seconds)> fn);
