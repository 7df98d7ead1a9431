// Callbacks of loaders: where loaded sets go, where errors and warnings go
// (lines "file:line: text"), and the raw-file header.
#pragma once

#include <dns/types.h>
#include <qel/magic.h>

#define DNS_CALLBACK_MAGIC QEL_MAGIC('C', 'L', 'L', 'B')

using dns_addrdatasetfunc_t = qel_result_t (*)(void *arg, const dns_name_t *name,
                                               dns_rdataset_t *rdataset);
using dns_rdatacallback_t = void (*)(dns_rdatacallbacks_t *callbacks, const char *fmt, ...);
using dns_rawheaderfunc_t = void (*)(void *zone, const dns_masterrawheader_t *header);

struct dns_rdatacallbacks {
  unsigned int magic;
  dns_addrdatasetfunc_t add;
  void *add_private;
  dns_rdatacallback_t error;
  void *error_private;
  dns_rdatacallback_t warn;
  void *warn_private;
  dns_rawheaderfunc_t rawdata;
  void *zone;
};

// Errors and warnings through dns_lctx (category database, module master).
void dns_rdatacallbacks_init(dns_rdatacallbacks_t *callbacks);
// Errors and warnings on stderr.
void dns_rdatacallbacks_init_stdio(dns_rdatacallbacks_t *callbacks);
