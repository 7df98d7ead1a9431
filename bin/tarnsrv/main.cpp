// The process entry of the daemon (also run as zavade); the start-up and the
// settings are in the core library (startup.cpp), shared with the tests.
#include <tarnsrv/main.h>

int main(int argc, char *argv[]) { return ns_main(argc, argv); }
