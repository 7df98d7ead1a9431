// The fetch mode of dnsreq-tool (fetch.cpp): argv[0] is "fetch".
#pragma once

int dnsreq_fetch(int argc, char **argv);
