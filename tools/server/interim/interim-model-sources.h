// INTERIM: the common layer's process start and the model-source planning and download entry
// points, until the process start-up and the downloader land in the common library.
#pragma once

#include "common-params.h"

// Console set-up and logger prefix and time stamps.
void common_process_init();

// Hub metadata record; nothing is fetched until the downloader lands.
struct common_hub_meta {
    bool has_preset = false;
};
common_hub_meta common_params_fetch_model_meta(const common_params & params, common_program_id program);
bool common_params_meta_has_preset(const common_hub_meta & meta);
void common_params_download_models(const common_hub_meta & meta, common_params & params, void * progress);
