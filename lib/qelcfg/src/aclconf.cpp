// Address-match lists from configuration.
#include <cfg/aclconf.h>
#include <cfg/log.h>
#include <dns/fixedname.h>
#include <qel/assertions.h>
#include <qel/magic.h>

#include "cfg_p.h"

#include <atomic>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// Walks a parsed address-match list and adds its elements, in order, to a new DNS ACL. build loops
// over one list, add_element picks the library call for one element, and nested lists and names
// lead back to build, names by way of named_acl. The context keeps each named acl after its first
// build, and its stack of names in progress is what stops a definition that refers to itself.
// Calls that share a context share both vectors, which have no lock.
#define CFG_ACLCONFCTX_MAGIC QEL_MAGIC('C', 'a', 'c', 'c')
#define CFG_ACL_DEFAULTNESTING 16
#define LOG_ERROR (-4)

struct cfg_aclconfctx {
  unsigned int magic;
  qel_mem_t *mctx;
  std::atomic<unsigned int> references;
  struct named {
    std::string name;
    dns_acl_t *acl;
  };
  std::vector<named> named;       // built acls, shared by reference
  std::vector<std::string> stack;  // acls being built (loop detection)
};

qel_result_t cfg_aclconfctx_create(qel_mem_t *mctx, cfg_aclconfctx_t **ret) {
  REQUIRE(mctx != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  cfg_aclconfctx_t *ctx = qel_mem_new<cfg_aclconfctx_t>(mctx);
  if (ctx == nullptr) return QEL_R_NOMEMORY;
  ctx->mctx = nullptr;
  qel_mem_attach(mctx, &ctx->mctx);
  ctx->references = 1;
  ctx->magic = CFG_ACLCONFCTX_MAGIC;
  *ret = ctx;
  return QEL_R_SUCCESS;
}

void cfg_aclconfctx_attach(cfg_aclconfctx_t *src, cfg_aclconfctx_t **dest) {
  REQUIRE(QEL_MAGIC_VALID(src, CFG_ACLCONFCTX_MAGIC));
  REQUIRE(dest != nullptr && *dest == nullptr);
  src->references.fetch_add(1, std::memory_order_relaxed);
  *dest = src;
}

void cfg_aclconfctx_detach(cfg_aclconfctx_t **actxp) {
  REQUIRE(actxp != nullptr);
  cfg_aclconfctx_t *ctx = *actxp;
  *actxp = nullptr;
  REQUIRE(QEL_MAGIC_VALID(ctx, CFG_ACLCONFCTX_MAGIC));
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder. ACLs already
  // handed to callers carry references of their own and outlive the context.
  if (ctx->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (auto &n : ctx->named) dns_acl_detach(&n.acl);
  ctx->magic = 0;
  qel_mem_deleteanddetach(ctx);
}

unsigned int cfg_aclconfctx_count(const cfg_aclconfctx_t *ctx) {
  REQUIRE(QEL_MAGIC_VALID(ctx, CFG_ACLCONFCTX_MAGIC));
  return (unsigned int)ctx->named.size();
}

namespace {
struct builder {
  const cfg_obj_t *cctx;
  qel_log_t *lctx;
  cfg_aclconfctx_t *ctx;
  qel_mem_t *mctx;
  unsigned int maxdepth;
};
}  // namespace

static qel_result_t build(builder &b, const cfg_obj_t *caml, unsigned int depth, dns_acl_t **target);

// Finds the first acl statement of that name, ignoring case. Without a configuration or any acl
// clause the result is null, which named_acl reports as an undefined name.
static const cfg_obj_t *find_aclstmt(const cfg_obj_t *cctx, const char *name) {
  if (cctx == nullptr || !cfg_obj_ismap(cctx)) return nullptr;
  const cfg_obj_t *acls = nullptr;
  if (cfg_map_get(cctx, "acl", &acls) != QEL_R_SUCCESS) return nullptr;
  for (const cfg_listelt_t *e = cfg_list_first(acls); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *stmt = cfg_listelt_value(e);
    if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(stmt, "name")), name) == 0) return stmt;
  }
  return nullptr;
}

static qel_result_t named_acl(builder &b, const cfg_obj_t *ref, dns_acl_t **target) {
  const char *name = cfg_obj_asstring(ref);
  for (auto &n : b.ctx->named) {
    if (strcasecmp(n.name.c_str(), name) == 0) {
      dns_acl_attach(n.acl, target);
      return QEL_R_SUCCESS;
    }
  }
  // Finished acls were looked up above, so a name found here is still being built. With acl a { b;
  // } and acl b { a; }, building a puts a and then b on the stack, and the inner reference to a
  // fails here.
  for (const std::string &s : b.ctx->stack) {
    if (strcasecmp(s.c_str(), name) == 0) {
      cfg_obj_log(ref, b.lctx, LOG_ERROR, "acl loop detected: %s", name);
      return QEL_R_FAILURE;
    }
  }
  const cfg_obj_t *stmt = find_aclstmt(b.cctx, name);
  if (stmt == nullptr) {
    cfg_obj_log(ref, b.lctx, LOG_ERROR, "undefined ACL '%s'", name);
    return QEL_R_NOTFOUND;
  }
  b.ctx->stack.push_back(name);
  // A named list is shared by every use, so it is checked against the
  // general bound whatever the depth of the reference.
  builder nb = b;
  nb.maxdepth = CFG_ACL_DEFAULTNESTING;
  dns_acl_t *acl = nullptr;
  qel_result_t result = build(nb, cfg_tuple_get(stmt, "value"), 1, &acl);
  // Popped before the result is examined: a name left behind by a failed build would make a later
  // call on this context report a loop.
  b.ctx->stack.pop_back();
  if (result != QEL_R_SUCCESS) return result;
  // The context keeps the reference that came from build; the caller gets a second one.
  b.ctx->named.push_back({name, acl});
  dns_acl_attach(acl, target);
  return QEL_R_SUCCESS;
}

static qel_result_t add_element(builder &b, dns_acl_t *acl, const cfg_obj_t *elt, unsigned int depth) {
  bool negative = false;
  // Each negation wraps the element in one more tuple, so two of them cancel out: ! ! x is added
  // as x.
  while (cfg_obj_gettype(elt) == &cfg_type_negated) {
    negative = !negative;
    elt = cfg_tuple_get(elt, "value");
  }
  const cfg_type_t *type = cfg_obj_gettype(elt);
  if (cfg_obj_isnetprefix(elt)) {
    qel_netaddr_t na;
    unsigned int len;
    cfg_obj_asnetprefix(elt, &na, &len);
    qel_result_t result = dns_acl_addprefix(acl, &na, len, negative);
    if (result != QEL_R_SUCCESS) cfg_obj_log(elt, b.lctx, LOG_ERROR, "address match list contains an unusable prefix");
    return result;
  }
  if (type == &cfg_type_keyref) {
    const char *text = cfg_obj_asstring(cfg_tuple_get(elt, "name"));
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    qel_result_t result = dns_name_fromstring(name, text, 0, nullptr);
    if (result != QEL_R_SUCCESS) {
      cfg_obj_log(elt, b.lctx, LOG_ERROR, "invalid key name '%s'", text);
      return result;
    }
    return dns_acl_addkeyname(acl, name, negative);
  }
  if (cfg_obj_islist(elt)) {
    // The outermost list has depth 1. With a limit of 3, lists at depths 2 and 3 pass, and one
    // inside those gives 3 + 1 > 3 and is refused.
    if (depth + 1 > b.maxdepth) {
      cfg_obj_log(elt, b.lctx, LOG_ERROR, "nesting too deep");
      return QEL_R_RANGE;
    }
    dns_acl_t *inner = nullptr;
    qel_result_t result = build(b, elt, depth + 1, &inner);
    if (result != QEL_R_SUCCESS) return result;
    result = dns_acl_addnested(acl, inner, negative);
    dns_acl_detach(&inner);
    return result;
  }
  if (cfg_obj_isstring(elt)) {
    const char *word = cfg_obj_asstring(elt);
    // These four words are tested before named acls, so an acl statement called any cannot be
    // reached by reference.
    if (strcasecmp(word, "any") == 0) return dns_acl_addany(acl, negative);
    // none is a negated any: none adds any with the negative flag true, and ! none adds it with
    // the flag false.
    if (strcasecmp(word, "none") == 0) return dns_acl_addany(acl, !negative);
    if (strcasecmp(word, "localhost") == 0) return dns_acl_addlocalhost(acl, negative);
    if (strcasecmp(word, "localnets") == 0) return dns_acl_addlocalnets(acl, negative);
    dns_acl_t *named = nullptr;
    qel_result_t result = named_acl(b, elt, &named);
    if (result != QEL_R_SUCCESS) return result;
    result = dns_acl_addnested(acl, named, negative);
    if (result != QEL_R_SUCCESS) cfg_obj_log(elt, b.lctx, LOG_ERROR, "acl loop detected: %s", word);
    dns_acl_detach(&named);
    return result;
  }
  cfg_obj_log(elt, b.lctx, LOG_ERROR, "address match list contains unsupported element type");
  return QEL_R_FAILURE;
}

static qel_result_t build(builder &b, const cfg_obj_t *caml, unsigned int depth, dns_acl_t **target) {
  dns_acl_t *acl = nullptr;
  qel_result_t result = dns_acl_create(b.mctx, (int)cfg_list_length(caml), &acl);
  if (result != QEL_R_SUCCESS) return result;
  for (const cfg_listelt_t *e = cfg_list_first(caml); e != nullptr; e = cfg_list_next(e)) {
    result = add_element(b, acl, cfg_listelt_value(e), depth);
    if (result != QEL_R_SUCCESS) {
      // One bad element fails the whole list; the partial ACL is dropped and target stays unset.
      dns_acl_detach(&acl);
      return result;
    }
  }
  *target = acl;
  return QEL_R_SUCCESS;
}

qel_result_t cfg_acl_fromconfig(const cfg_obj_t *caml, const cfg_obj_t *cctx, qel_log_t *lctx,
                                cfg_aclconfctx_t *ctx, qel_mem_t *mctx, unsigned int nest_level,
                                dns_acl_t **target) {
  REQUIRE(caml != nullptr && cfg_obj_islist(caml));
  REQUIRE(QEL_MAGIC_VALID(ctx, CFG_ACLCONFCTX_MAGIC));
  REQUIRE(mctx != nullptr);
  REQUIRE(target != nullptr && *target == nullptr);
  builder b{cctx, lctx, ctx, mctx, nest_level == 0 ? CFG_ACL_DEFAULTNESTING : nest_level};
  try {
    return build(b, caml, 1, target);
  } catch (const std::bad_alloc &) {
    // An exception skips the pop_back in named_acl, and names left on the stack would look like
    // loops to the next call.
    ctx->stack.clear();
    return QEL_R_NOMEMORY;
  }
}
