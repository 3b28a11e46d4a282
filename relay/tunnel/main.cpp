#include "relay/tunnel/service_host.h"

int main(int argc, char** argv) { return portix::portixMain(argc, argv); }
