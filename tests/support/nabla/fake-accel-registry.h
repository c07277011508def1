#pragma once
// Registers one fake accelerator (tests/support/nabla/fake-accel.h) in the process-wide backend
// registry, under its own registry, so that device lookups by name, device listings and buffer
// type lookups see it. There is no way to unregister: call it in a process that may keep it.
#include "fake-accel.h"

namespace tarn_test {

// The accelerator stays alive for the rest of the process; its device is returned.
nabla_backend_dev_t register_fake_accel(const fake_accel_config & config);

}   // namespace tarn_test
