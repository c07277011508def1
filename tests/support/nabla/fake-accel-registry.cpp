#include "fake-accel-registry.h"

#include "nabla-backend-reg.h"

#include <string>
#include <vector>

namespace tarn_test {

namespace {

struct fake_registry {
    fake_accel * accel;
    std::string name;
    struct nabla_backend_reg reg;
};

const char * reg_name(nabla_backend_reg_t reg) { return ((fake_registry *) reg->context)->name.c_str(); }
size_t reg_device_count(nabla_backend_reg_t) { return 1; }
nabla_backend_dev_t reg_device(nabla_backend_reg_t reg, size_t index) {
    return index == 0 ? ((fake_registry *) reg->context)->accel->device() : nullptr;
}
void * reg_proc_address(nabla_backend_reg_t, const char *) { return nullptr; }

}   // namespace

nabla_backend_dev_t register_fake_accel(const fake_accel_config & config) {
    // registered for the rest of the process; kept reachable from here, since the backend
    // registry may let go of its entries before the leak check runs at exit
    static auto * kept = new std::vector<fake_registry *>();
    auto * r = new fake_registry;
    kept->push_back(r);
    r->accel = new fake_accel(config);
    r->name = config.name + "-REG";
    r->reg.api_version = NABLA_BACKEND_API_VERSION;
    r->reg.iface = {reg_name, reg_device_count, reg_device, reg_proc_address};
    r->reg.context = r;
    r->accel->device()->reg = &r->reg;
    nabla_backend_register(&r->reg);
    return r->accel->device();
}

}   // namespace tarn_test
