// The library context: memory hooks, flags and the resolver record.
#include <cstring>

#include "slimr_p.h"

// Builds and tears down the context that carries the caller's allocation hooks, and routes memory
// requests through them. Creation fills the record and stamps the magic last; the accessors and
// destroy insist on that stamp. The hooks get the size on release as well as on allocation, so
// callers must keep it.
void slimr_conf_reset(slimr_conf_t *conf);  // conf.cpp

slimr_result_t slimr_context_create(slimr_context_t **ctxp, void *arg, slimr_malloc_t alloc,
                                    slimr_free_t release, unsigned int flags) {
  REQUIRE(ctxp != nullptr && *ctxp == nullptr);
  REQUIRE(alloc != nullptr && release != nullptr);

  auto *ctx = static_cast<slimr_context_t *>(alloc(arg, sizeof(slimr_context_t)));
  if (ctx == nullptr) {
    return SLIMR_R_NOMEMORY;
  }
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->arg = arg;
  ctx->alloc = alloc;
  ctx->release = release;
  ctx->flags = flags;
  slimr_conf_reset(&ctx->conf);
  ctx->magic = SLIMR_CONTEXT_MAGIC;
  *ctxp = ctx;
  return SLIMR_R_SUCCESS;
}

void slimr_context_destroy(slimr_context_t **ctxp) {
  // The pointed-to context must be live: a null or already destroyed pointer fails the check,
  // since destroy nulls the caller's pointer.
  REQUIRE(ctxp != nullptr && SLIMR_CONTEXT_VALID(*ctxp));
  slimr_context_t *ctx = *ctxp;
  *ctxp = nullptr;
  // Runs while the magic and the hooks are still in place, because it works on the whole context.
  slimr_conf_clear(ctx);
  ctx->magic = 0;
  slimr_free_t release = ctx->release;
  void *arg = ctx->arg;
  release(arg, ctx, sizeof(*ctx));
}

unsigned int slimr_context_getflags(slimr_context_t *ctx) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx));
  return ctx->flags;
}

void *slimr_context_allocmem(slimr_context_t *ctx, size_t size) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx));
  REQUIRE(size > 0);
  return ctx->alloc(ctx->arg, size);
}

void slimr_context_freemem(slimr_context_t *ctx, void *mem, size_t size) {
  REQUIRE(SLIMR_CONTEXT_VALID(ctx));
  REQUIRE(mem != nullptr && size > 0);
  ctx->release(ctx->arg, mem, size);
}

// Returns null untouched when the hook fails; a size of 0 trips the check in
// slimr_context_allocmem.
void *slimr_p::alloc_zero(slimr_context_t *ctx, size_t size) {
  void *p = slimr_context_allocmem(ctx, size);
  if (p != nullptr) {
    std::memset(p, 0, size);
  }
  return p;
}

const char *slimr_result_totext(slimr_result_t result) {
  static const char *const texts[] = {
      "success",          "out of memory",  "timeout",        "not found",
      "unexpected end of input", "failure", "I/O error",      "not implemented",
      "unexpected error", "trailing data",  "incomplete",     "retry",
      "no data",          "reply too large", "bad format",
  };
  // The code is the index: 14 gives "bad format", 15 is past the table. Keep the table in code
  // order.
  if (result < sizeof(texts) / sizeof(texts[0])) {
    return texts[result];
  }
  return "unknown result";
}
