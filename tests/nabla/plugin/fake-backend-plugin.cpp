// A backend library for the registry test, built in several variants from this one source:
// PLUGIN_NAME (registry name), PLUGIN_DEVICE (device name), PLUGIN_SCORE (-1: no score function)
// and PLUGIN_API_VERSION. Its registry reports the same device twice.
#include "backend/nabla-backend-impl.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

static const char * plugin_dev_get_name(nabla_backend_dev_t) { return PLUGIN_DEVICE; }
static const char * plugin_dev_get_description(nabla_backend_dev_t) { return "backend library for tests"; }
static enum nabla_backend_dev_type plugin_dev_get_type(nabla_backend_dev_t) { return NABLA_BACKEND_DEVICE_TYPE_ACCEL; }

static struct nabla_backend_device plugin_device = {
    /* .iface = */ {
        /* .get_name             = */ plugin_dev_get_name,
        /* .get_description      = */ plugin_dev_get_description,
        /* .get_memory           = */ nullptr,
        /* .get_type             = */ plugin_dev_get_type,
        /* .get_props            = */ nullptr,
        /* .init_backend         = */ nullptr,
        /* .get_buffer_type      = */ nullptr,
        /* .get_host_buffer_type = */ nullptr,
        /* .buffer_from_host_ptr = */ nullptr,
        /* .supports_op          = */ nullptr,
        /* .supports_buft        = */ nullptr,
        /* .offload_op           = */ nullptr,
        /* .event_new            = */ nullptr,
        /* .event_free           = */ nullptr,
        /* .event_synchronize    = */ nullptr,
    },
    /* .reg     = */ nullptr,   // set by nabla_backend_init
    /* .context = */ nullptr,
};

static const char * plugin_reg_get_name(nabla_backend_reg_t) { return PLUGIN_NAME; }
static size_t plugin_reg_get_device_count(nabla_backend_reg_t) { return 2; }
static nabla_backend_dev_t plugin_reg_get_device(nabla_backend_reg_t, size_t) { return &plugin_device; }

static struct nabla_backend_reg plugin_reg = {
    /* .api_version = */ PLUGIN_API_VERSION,
    /* .iface       = */ {
        /* .get_name         = */ plugin_reg_get_name,
        /* .get_device_count = */ plugin_reg_get_device_count,
        /* .get_device       = */ plugin_reg_get_device,
        /* .get_proc_address = */ nullptr,
    },
    /* .context     = */ nullptr,
};

PLUGIN_EXPORT nabla_backend_reg_t nabla_backend_init(void) {
    plugin_device.reg = &plugin_reg;
    return &plugin_reg;
}

#if PLUGIN_SCORE >= 0
PLUGIN_EXPORT int nabla_backend_score(void) {
    return PLUGIN_SCORE;
}
#endif
