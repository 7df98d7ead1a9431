// The master-file loader's raw reader (master_raw.cpp), behind the public
// entry points of master.cpp.
#pragma once

#include <dns/types.h>

#include <cstddef>
#include <cstdio>

// A raw file open at its start (it stays open); errors named by path.
qel_result_t dns__master_loadrawfile(std::FILE *f, const char *path, const dns_name_t *top, dns_rdataclass_t zclass,
                                     dns_rdatacallbacks_t *callbacks);
// A raw image in memory; errors named by name.
qel_result_t dns__master_loadrawimage(const unsigned char *data, std::size_t length, const char *name,
                                      const dns_name_t *top, dns_rdataclass_t zclass, dns_rdatacallbacks_t *callbacks);
