// INTERIM: the common layer's process start, kept here until the common library provides it.
#pragma once

// Console set-up and logger prefix and time stamps.
void common_process_init();
