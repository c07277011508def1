// The configuration files "config.ini": machine-wide, then per-user, each under a "Tarnkit"
// folder and written in the preset INI format. Their "*" and then "default" sections are applied
// to the parameter record before the environment and the command line.
//
// Folders on this platform: the machine-wide one is $PROGRAMDATA when set, else the first entry
// of $XDG_CONFIG_DIRS when set, else /etc; the per-user one is $APPDATA when set, else the
// application-data directory of the common library ($XDG_CONFIG_HOME or ~/.config).
#pragma once

#include "params/common-params.h"

#include <string>
#include <vector>

struct common_config_candidate {
    std::string path;
    bool machine_wide = false;
};

// The candidate files in order (machine-wide first), whether they exist or not. A per-user folder
// that cannot be found is skipped (debug message).
std::vector<common_config_candidate> common_config_candidates();

// Whether a machine-wide file may be trusted: the file and its folder belong to root or the
// running user and neither is writable by group or others. `why` says what failed.
bool common_config_file_is_trusted(const std::string & path, std::string & why);

// Applies every existing candidate to params. Errors of loading and handlers pass through.
void common_params_load_config(common_params & params, common_program_id program);
