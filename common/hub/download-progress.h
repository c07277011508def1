// Progress of downloads: the record a download fills, the callback interface it reports to and
// asks whether to stop, and the console bar that draws one line per running download.
#pragma once

#include <cstdint>
#include <string>

struct common_download_progress {
    std::string url;
    uint64_t downloaded = 0;   // bytes of the file present so far, earlier attempts included
    uint64_t total = 0;        // expected size of the whole file; 0 while unknown
};

// Owned by whoever starts the download; downloads hold a plain pointer. One object may serve
// several downloads at once, so implementations accept calls from several threads.
class common_download_callback {
public:
    virtual ~common_download_callback() = default;
    // once, before anything else of a download
    virtual void on_start(const common_download_progress & progress) = 0;
    // once before the transfer, then at most once per thousandth of the total and for the last chunk
    virtual void on_update(const common_download_progress & progress) = 0;
    // once at the end; success for a result from 200 to 399
    virtual void on_done(const common_download_progress & progress, bool success) = 0;
    // polled while waiting for another process, before each attempt and at every report
    virtual bool is_cancelled() const = 0;
};

// The text after the URL's last '/', cut before its first '?' (the whole URL without a '/').
std::string common_download_file_name(const std::string & url);

// One line per running download on standard output, kept in place while others draw; nothing
// is drawn when standard output is not a terminal or the size is unknown.
class ProgressBar : public common_download_callback {
public:
    void on_start(const common_download_progress & progress) override;
    void on_update(const common_download_progress & progress) override;
    void on_done(const common_download_progress & progress, bool success) override;
    bool is_cancelled() const override { return false; }

    const std::string & get_label() const { return label; }
    uint64_t get_label_width() const { return label_width; }

private:
    std::string label;
    uint64_t label_width = 0;   // characters shown, at most 40
};
