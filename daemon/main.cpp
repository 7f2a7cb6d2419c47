// quillfern-wendral: the VPN endpoint daemon (daemon_main.h).

#include "daemon/src/session/daemon_main.h"

int main(int argc, char** argv) { return wendral::program_main(argc, argv); }
