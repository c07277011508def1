// The projector services of model loading, backed by the multimodal library. Only the program
// links that library, so only it installs these (the tests install fakes of their own).
#pragma once

#include "engine/server-dispatch.h"

// Sets the projector's capability probe, memory estimate and loader in `services`.
void server_install_mtmd_services(server_load_services & services);
