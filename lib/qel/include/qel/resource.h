// Process resource limits. Values are 64-bit; QEL_RESOURCE_UNLIMITED means no limit.
#pragma once

#include <qel/types.h>

#include <cstdint>

using qel_resourcevalue_t = std::uint64_t;
#define QEL_RESOURCE_UNLIMITED (~(qel_resourcevalue_t)0)

enum qel_resource_t {
  qel_resource_coresize = 1,
  qel_resource_cputime,
  qel_resource_datasize,
  qel_resource_filesize,
  qel_resource_lockedmemory,
  qel_resource_openfiles,
  qel_resource_processes,
  qel_resource_residentsize,
  qel_resource_stacksize,
};

// Sets the soft and hard limit. When the hard limit cannot be raised (or no
// limit is not allowed, as for open files), the soft limit is raised as far
// as the hard one allows and QEL_R_SUCCESS returned if that reaches value
// ("unlimited" counts as reached at the hard limit).
[[nodiscard]] qel_result_t qel_resource_setlimit(qel_resource_t resource, qel_resourcevalue_t value);
[[nodiscard]] qel_result_t qel_resource_getlimit(qel_resource_t resource, qel_resourcevalue_t *value);     // hard
[[nodiscard]] qel_result_t qel_resource_getcurlimit(qel_resource_t resource, qel_resourcevalue_t *value);  // soft
