/*
 * Fills a parameter record from up to two INI files, running the handlers of the later file over
 * the results of the earlier one. Environment variables decide the candidate paths, and paths with
 * nothing behind them are dropped before an option table is built. The remaining files share one
 * preset context. The machine-wide file must first pass an ownership and mode check, which the
 * per-user file does not go through.
 */
#include "config-file.h"

#include "base/common.h"
#include "base/log.h"
#include "preset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

static std::string env_nonempty(const char * name) {
    const char * v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? std::string(v) : std::string();
}

static std::string machine_wide_folder() {
    std::string dir = env_nonempty("PROGRAMDATA");
    if (!dir.empty()) {
        return dir;
    }
    dir = env_nonempty("XDG_CONFIG_DIRS");
    // Without a colon, find gives npos and the whole value is kept. "/a:/b" gives "/a", while
    // ":/b" gives an empty text and so falls back to /etc.
    dir = dir.substr(0, dir.find(':'));
    return dir.empty() ? std::string("/etc") : dir;
}

static std::string user_folder() {
    const std::string dir = env_nonempty("APPDATA");
    if (!dir.empty()) {
        return (fs::path(dir) / "Tarnkit").string();
    }
    return common_appdata_directory();
}

std::vector<common_config_candidate> common_config_candidates() {
    std::vector<common_config_candidate> out;
    out.push_back({(fs::path(machine_wide_folder()) / "Tarnkit" / "config.ini").string(), true});
    try {
        // The lookup of the per-user folder can throw; catching it here keeps the machine-wide
        // candidate already in the list.
        out.push_back({(fs::path(user_folder()) / "config.ini").string(), false});
    } catch (const std::exception & e) {
        if (common_log_threshold() > 4) {
            LOG_DBG("cannot read user-level config file, skipping: %s\n", e.what());
        }
    }
    return out;
}

static bool owner_and_mode_safe(const std::string & path, const char * what, std::string & why) {
    struct stat st;
    // stat follows symbolic links, so the owner and mode judged are those of the link's target.
    if (::stat(path.c_str(), &st) != 0) {
        why = std::string("cannot inspect the ") + what;
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::getuid()) {
        why = std::string("the ") + what + " belongs to another user";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = std::string("the ") + what + " is writable by group or others";
        return false;
    }
    return true;
}

bool common_config_file_is_trusted(const std::string & path, std::string & why) {
    const std::string folder = fs::path(path).parent_path().string();
    return owner_and_mode_safe(path, "file", why) && owner_and_mode_safe(folder.empty() ? "." : folder, "folder", why);
}

void common_params_load_config(common_params & params, common_program_id program) {
    std::vector<common_config_candidate> files;
    for (const auto & c : common_config_candidates()) {
        std::error_code ec;
        const fs::file_status st = fs::status(fs::path(c.path), ec);
        if (fs::status_known(st) && st.type() != fs::file_type::not_found) {
            files.push_back(c);
        }
    }
    if (files.empty()) {
        return;
    }
    common_preset_context ctx(program);
    // The same files serve several programs, so a key this program does not offer gives a warning
    // instead of ending the load.
    ctx.lenient = true;
    for (const auto & file : files) {
        // the machine-wide file applies to every user: anyone who can change it must be trusted
        std::string why;
        if (file.machine_wide && !common_config_file_is_trusted(file.path, why)) {
            LOG_WRN("skipping config file %s: %s\n", file.path.c_str(), why.c_str());
            continue;
        }
        if (common_log_threshold() > 2) {
            LOG_INF("using config file: %s\n", file.path.c_str());
        }
        common_preset global;
        const auto presets = common_presets_load_file(ctx, file.path, global);
        // Sections with other names are loaded but not applied. With 4096 under "*" and 8192 under
        // "default" for one option, the handler runs with 4096 first and 8192 last.
        global.apply_to_params(params);
        const auto def = presets.find("default");
        if (def != presets.end()) {
            def->second.apply_to_params(params);
        }
    }
}
