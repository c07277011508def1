/*
 * Keeps invocation token counts per adapter in one process-wide map: tests set them, and the C
 * getter returns them, or 0 for a null or unregistered adapter.
 */
#include "server-stand-ins.h"

static std::map<const tarn_adapter_lora *, uint64_t> & counts() {
    static std::map<const tarn_adapter_lora *, uint64_t> c;
    return c;
}

void tarn_test::stand_in_adapter_set_invocation_tokens(const tarn_adapter_lora * adapter, uint64_t n) {
    counts()[adapter] = n;
}

extern "C" uint64_t tarn_adapter_get_alora_n_invocation_tokens(const struct tarn_adapter_lora * adapter) {
    auto it = counts().find(adapter);
    return adapter == nullptr || it == counts().end() ? 0 : it->second;
}
