// INTERIM: the common layer's process start, until the process start-up lands in the common
// library.
#pragma once

// Console set-up and logger prefix and time stamps.
void common_process_init();
