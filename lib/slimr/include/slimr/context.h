// The library context: the caller's memory hooks, the flags and the parsed resolver file.
// Every byte the library allocates comes from the hooks, and goes back through them.
//   slimr_context_t *ctx = nullptr;
//   if (slimr_context_create(&ctx, mctx, my_alloc, my_free, SLIMR_CONTEXT_SERVERMODE) != 0) ...
#pragma once

#include <cstddef>

#include <slimr/result.h>

typedef struct slimr_context slimr_context_t;

typedef void *(*slimr_malloc_t)(void *arg, size_t size);
typedef void (*slimr_free_t)(void *arg, void *mem, size_t size);

// Context flags. The library opens no sockets of its own; the flags are recorded for the
// callers, and the family flags do not filter the parsed name servers.
#define SLIMR_CONTEXT_SERVERMODE 0x00000001U
#define SLIMR_CONTEXT_USEIPV4 0x00000002U
#define SLIMR_CONTEXT_USEIPV6 0x00000004U

// *ctxp must be null; alloc and release must both be given. 0, or SLIMR_R_NOMEMORY.
slimr_result_t slimr_context_create(slimr_context_t **ctxp, void *arg, slimr_malloc_t alloc,
                                    slimr_free_t release, unsigned int flags);

// Clears the resolver record, frees the context and nulls *ctxp. Blocks the caller still
// holds (rendered packets, parsed requests) must be released before.
void slimr_context_destroy(slimr_context_t **ctxp);

unsigned int slimr_context_getflags(slimr_context_t *ctx);

// Memory through the hooks; freemem releases what a renderer allocated (base, length).
void *slimr_context_allocmem(slimr_context_t *ctx, size_t size);
void slimr_context_freemem(slimr_context_t *ctx, void *mem, size_t size);
