// The database that the simple and the loadable drivers share: each lookup
// asks the driver and collects what it puts into a record store reused from
// lookup to lookup (drvstore_p.h), whose find then answers with the usual
// zone-database results.
#pragma once

#include <dns/clientinfo.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/result.h>

struct drvstore;

// What a driver puts records into, for one lookup or one listing.
struct drvlookup {
  qel_mem_t *mctx = nullptr;
  drvstore *store = nullptr;
  const dns_name_t *origin = nullptr;
  const dns_name_t *owner = nullptr;  // the name being looked up
  dns_rdataclass_t rdclass = 1;
  unsigned int flags = 0;             // DNS_SDBFLAG_* bits
  qel_result_t err = QEL_R_SUCCESS;   // the first failure of a put
};

qel_result_t drv_put(drvlookup *l, const dns_name_t *owner, const char *type, dns_ttl_t ttl, const char *data);
qel_result_t drv_putrdata(drvlookup *l, const dns_name_t *owner, dns_rdatatype_t type, dns_ttl_t ttl,
                          const unsigned char *rdata, unsigned int rdlen);
qel_result_t drv_putsoa(drvlookup *l, const char *mname, const char *rname, std::uint32_t serial);
// An owner text relative to the zone (with DNS_SDBFLAG_RELATIVEOWNER) or absolute.
qel_result_t drv_ownername(drvlookup *l, const char *text, dns_name_t *name);
// A record of a listing, its owner given as text (drv_ownername).
qel_result_t drv_putnamed(drvlookup *l, const char *name, const char *type, dns_ttl_t ttl, const char *data);
qel_result_t drv_putnamedrdata(drvlookup *l, const char *name, dns_rdatatype_t type, dns_ttl_t ttl,
                               const unsigned char *rdata, unsigned int rdlen);

struct drvbackend {
  // QEL_R_SUCCESS (records put), QEL_R_NOTFOUND (no such name), anything else a failure.
  qel_result_t (*lookup)(void *ctx, const char *zone, const char *name, const dns_name_t *qname, drvlookup *l,
                         dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo);
  qel_result_t (*authority)(void *ctx, const char *zone, drvlookup *l);  // may be null
  void (*destroy)(void *ctx);                                            // may be null
  // Every record of the zone through drv_put with its owner (QEL_R_NOPERM
  // when the driver does not list); null: QEL_R_NOTIMPLEMENTED.
  qel_result_t (*allnodes)(void *ctx, const char *zone, drvlookup *l);
  // The write side; null newversion: the database is read-only. Record texts
  // are master-file lines with absolute names, types their mnemonics.
  qel_result_t (*newversion)(void *ctx, const char *zone, void **handle);
  void (*closeversion)(void *ctx, const char *zone, bool commit, void **handle);
  qel_result_t (*addrdataset)(void *ctx, const char *name, const char *text, void *handle);
  qel_result_t (*subrdataset)(void *ctx, const char *name, const char *text, void *handle);
  qel_result_t (*delrdataset)(void *ctx, const char *name, const char *type, void *handle);
};

qel_result_t drvdb_create(qel_mem_t *mctx, const dns_name_t *origin, dns_rdataclass_t rdclass, unsigned int flags,
                          const drvbackend *backend, void *ctx, dns_db_t **dbp);
bool drvdb_is(dns_db_t *db);

// The registration of a driver family (simple or loadable): a copy of its
// methods, the driver's own argument and flags, and the handle of the
// database or loadable-driver registry that `reg(imp, mctx, &handle)` gives.
template <typename Methods, typename Handle>
struct drvimplementation {
  Methods methods;
  void *driverarg;
  unsigned int flags;
  qel_mem_t *mctx;
  Handle *handle;
};

template <typename Imp, typename Methods, typename Reg>
qel_result_t drv_register(const Methods *methods, void *driverarg, unsigned int flags, qel_mem_t *mctx, Imp **impp,
                          Reg reg) {
  auto *imp = static_cast<Imp *>(qel_mem_get(mctx, sizeof(Imp)));
  if (imp == nullptr) return QEL_R_NOMEMORY;
  imp->methods = *methods;
  imp->driverarg = driverarg;
  imp->flags = flags;
  imp->mctx = nullptr;
  imp->handle = nullptr;
  qel_result_t r = reg(imp, mctx, &imp->handle);
  if (r != QEL_R_SUCCESS) {
    qel_mem_put(mctx, imp, sizeof(*imp));
    return r;
  }
  qel_mem_attach(mctx, &imp->mctx);
  *impp = imp;
  return QEL_R_SUCCESS;
}

template <typename Imp, typename Unreg>
void drv_unregister(Imp **impp, Unreg unreg) {
  Imp *imp = *impp;
  *impp = nullptr;
  unreg(&imp->handle);
  qel_mem_t *mctx = imp->mctx;
  qel_mem_put(mctx, imp, sizeof(*imp));
  qel_mem_detach(&mctx);
}
