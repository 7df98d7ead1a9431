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

// The pre-scan of a large master file, for its parse on several threads:
// where a parse may start over, knowing only the state the directives
// before it leave (origin, $TTL) and the previous record's TTL.
struct dns__master_cutter {
  std::size_t pos = 0;     // scanned up to here: a line start outside parentheses and quoted strings
  unsigned long line = 1;  // the tokenizer's line number there
};
// Scans from s->pos to the next cut and moves s there: the first line that
// begins with an owner name (no blank, comment or directive), outside
// parentheses and quoted strings, at least `want` bytes on or, with
// `early`, the first after a line that begins with a directive; len when
// there is none. *directive tells whether a line scanned began with one.
std::size_t dns__master_nextcut(const char *data, std::size_t len, dns__master_cutter *s, std::size_t want,
                                bool early, bool *directive);
