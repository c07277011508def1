/*
 * Draws one console line per running download by moving the cursor up to the bar's line, rewriting
 * it and moving back down. The label is prepared in on_start, a line is claimed by the first
 * on_update that draws, and it is given back on completion or in on_done. The line table and its
 * mutex are shared by the process, so bars on different threads do not mix their output.
 */
#include "download-progress.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

std::string common_download_file_name(const std::string & url) {
    const size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    const size_t q = name.find('?');
    if (q != std::string::npos) {
        name.resize(q);
    }
    return name;
}

namespace {

// Lines of the bars that are drawing, shared by every bar of the process.
struct bar_lines {
    std::mutex mutex;
    std::map<const void *, int> line_of;
    int counter = 0;   // lines handed out since the map was last empty

    // The caller holds the mutex. Erasing an absent bar does nothing, so on_done may release again
    // after on_update did.
    void release(const void * bar) {
        line_of.erase(bar);
        if (line_of.empty()) {
            counter = 0;
        }
    }
};

bar_lines & lines() {
    static bar_lines l;
    return l;
}

}   // namespace

void ProgressBar::on_start(const common_download_progress & progress) {
    const std::string name = common_download_file_name(progress.url);
    uint64_t chars = 0;
    size_t cut = name.size();
    for (size_t i = 0; i < name.size(); i++) {
        if (((unsigned char) name[i] & 0xC0) == 0x80) {
            continue;   // continuation byte
        }
        chars++;
        // The ellipsis takes the place of the 40th character, so a name of 40 or more keeps 39
        // characters and is 40 wide.
        if (chars == 40) {
            cut = i;
            break;
        }
    }
    label = cut < name.size() ? name.substr(0, cut) + "\xE2\x80\xA6" : name;
    label_width = chars;
}

void ProgressBar::on_update(const common_download_progress & progress) {
    if (progress.total == 0 || !isatty(fileno(stdout))) {
        return;
    }
    bar_lines & l = lines();
    std::lock_guard<std::mutex> lock(l.mutex);
    auto it = l.line_of.find(this);
    if (it == l.line_of.end()) {
        it = l.line_of.emplace(this, l.counter++).first;
        std::fputs("\n", stdout);
    }
    const int up = l.counter - it->second;
    // A label is at most 40 wide, so the subtraction cannot wrap; at 40 it leaves 30 half cells,
    // drawn as 15 characters.
    const uint64_t width = (55 - label_width) * 2;   // half cells
    const uint64_t n = progress.downloaded * width / progress.total;
    const uint64_t percent = progress.downloaded * 100 / progress.total;

    std::string out;
    if (up > 0) {
        out += "\x1b[" + std::to_string(up) + "A";
    }
    out += "\rDownloading " + label + " ";
    for (uint64_t i = 0; i < width; i += 2) {
        // For n = 5 this gives two full pieces, one half piece and then blanks.
        out += i + 1 < n ? "\xE2\x94\x80" : i < n ? "\xE2\x95\xB4" : " ";
    }
    char pct[32];
    std::snprintf(pct, sizeof(pct), "%4llu", (unsigned long long) percent);
    out += pct;
    out += "%\x1b[K";
    if (up > 0) {
        out += "\x1b[" + std::to_string(up) + "B";
    }
    out += "\r";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);

    if (progress.downloaded == progress.total) {
        l.release(this);
    }
}

void ProgressBar::on_done(const common_download_progress & progress, bool success) {
    (void) progress;
    (void) success;
    bar_lines & l = lines();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.release(this);
}
