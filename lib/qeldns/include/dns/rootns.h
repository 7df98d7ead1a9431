// Root hints: a database at the root holding the root NS set and the
// addresses of its servers, built in (class IN) or read from a text zone file.
#pragma once

#include <dns/db.h>
#include <qel/mem.h>

// Without a file, the built-in IN hints. With one, the file loaded as a text
// zone at the root; data other than the root NS set and its servers'
// addresses is dropped with a warning. Failures (a missing file, say) are
// returned.
[[nodiscard]] qel_result_t dns_rootns_create(qel_mem_t *mctx, dns_rdataclass_t rdclass, const char *filename,
                                             dns_db_t **target);
