// The speech-recognition prompt probe the context runs once at load.
#pragma once

#include "tarn.h"

#include <vector>

// Tokens of the model's "asr" template rendered with no messages; empty without one. Template
// errors propagate.
std::vector<tarn_token> server_chat_template_probe(const tarn_model * model);
