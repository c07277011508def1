#include "server.h"

int main(int argc, char ** argv) { return tarn_server(argc, argv); }
