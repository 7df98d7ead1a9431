// Address-match lists from configuration: turns an address-match list of a
// parsed configuration into the DNS library's ACL. The context of one
// configuration load builds each named acl once and shares it by reference.
//
//   cfg_aclconfctx_t *actx = nullptr;
//   cfg_aclconfctx_create(mctx, &actx);
//   dns_acl_t *acl = nullptr;
//   r = cfg_acl_fromconfig(allow, config, lctx, actx, mctx, 0, &acl);
#pragma once

#include <cfg/cfg.h>
#include <dns/acl.h>

struct cfg_aclconfctx;
using cfg_aclconfctx_t = struct cfg_aclconfctx;

[[nodiscard]] qel_result_t cfg_aclconfctx_create(qel_mem_t *mctx, cfg_aclconfctx_t **ret);
void cfg_aclconfctx_attach(cfg_aclconfctx_t *src, cfg_aclconfctx_t **dest);
void cfg_aclconfctx_detach(cfg_aclconfctx_t **actxp);

// Elements keep their order (first match wins): address or prefix; any,
// none, localhost, localnets; key NAME; the name of an acl statement of
// cctx (the whole configuration, may be null); a nested list; each may be
// negated. Nested lists stay nested elements. nest_level 0 allows up to 16
// levels of lists, a positive level (3 for sortlist) that many. Undefined
// names, loops and lists nested too deep fail; the problem is logged with
// the object's file and line.
[[nodiscard]] qel_result_t cfg_acl_fromconfig(const cfg_obj_t *caml, const cfg_obj_t *cctx, qel_log_t *lctx,
                                              cfg_aclconfctx_t *ctx, qel_mem_t *mctx, unsigned int nest_level,
                                              dns_acl_t **target);

// How many named acls the context holds (each built once).
unsigned int cfg_aclconfctx_count(const cfg_aclconfctx_t *ctx);
