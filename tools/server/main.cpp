/*
 * Installs the multimodal and speech services before tarn_server runs, then returns its exit code.
 */
#include "services/server-mtmd-services.h"
#include "entry/server.h"

int main(int argc, char ** argv) {
    server_install_mtmd_services(server_load_services_current());
    server_install_mtmd_speech_services(server_speech_services_current());
    return tarn_server(argc, argv);
}
