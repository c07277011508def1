// The projector and speech-generation services, backed by the multimodal library. Only the program
// links that library, so only it installs these (the tests install fakes of their own).
#pragma once

#include "engine/tasks/server-dispatch.h"
#include "engine/speech/server-speech.h"

// Sets the projector's capability probe, memory estimate, loader, the loaded pair's capabilities
// and each slot's speech-generation helper in `services`.
void server_install_mtmd_services(server_load_services & services);
// Sets the speech route's and the slot step's pipeline calls over the speech-generation helper
// each slot holds.
void server_install_mtmd_speech_services(server_speech_services & services);
