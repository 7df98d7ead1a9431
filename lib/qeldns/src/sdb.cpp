// Simple database drivers over the shared driver database.
#include "drvdb_p.h"

#include <dns/fixedname.h>
#include <dns/result.h>
#include <dns/sdb.h>
#include <qel/assertions.h>

#include <new>
#include <string>

struct dns_sdblookup {
  drvlookup l;
};
struct dns_sdballnodes {
  drvlookup l;
};

struct dns_sdbimplementation {
  dns_sdbmethods_t methods;
  void *driverdata;
  unsigned int flags;
  qel_mem_t *mctx;
  dns_dbimplementation_t *dbimp;
};

namespace {

struct sdbctx {
  dns_sdbimplementation_t *imp;
  void *dbdata;
  std::string zone;
};

dns_sdblookup_t *wrap(drvlookup *l) { return reinterpret_cast<dns_sdblookup_t *>(l); }

qel_result_t be_lookup(void *vctx, const char *zone, const char *name, const dns_name_t *qname, drvlookup *l,
                       dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo) {
  auto *ctx = static_cast<sdbctx *>(vctx);
  const dns_sdbmethods_t &m = ctx->imp->methods;
  if ((ctx->imp->flags & DNS_SDBFLAG_DNS64) != 0 && m.lookup2 != nullptr)
    return m.lookup2(l->origin, qname, ctx->dbdata, wrap(l), methods, clientinfo);
  if (m.lookup == nullptr) return QEL_R_NOTFOUND;
  return m.lookup(zone, name, ctx->dbdata, wrap(l), methods, clientinfo);
}

qel_result_t be_authority(void *vctx, const char *zone, drvlookup *l) {
  auto *ctx = static_cast<sdbctx *>(vctx);
  if (ctx->imp->methods.authority == nullptr) return QEL_R_NOTFOUND;
  return ctx->imp->methods.authority(zone, ctx->dbdata, wrap(l));
}

void be_destroy(void *vctx) {
  auto *ctx = static_cast<sdbctx *>(vctx);
  if (ctx->imp->methods.destroy != nullptr)
    ctx->imp->methods.destroy(ctx->zone.c_str(), ctx->imp->driverdata, &ctx->dbdata);
  delete ctx;
}

const drvbackend sdbbackend = {be_lookup, be_authority, be_destroy, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

qel_result_t sdb_create(qel_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type, dns_rdataclass_t rdclass,
                        unsigned int argc, char *argv[], void *driverarg, dns_db_t **dbp) {
  if (type != dns_dbtype_zone) return QEL_R_NOTIMPLEMENTED;
  auto *imp = static_cast<dns_sdbimplementation_t *>(driverarg);
  auto *ctx = new (std::nothrow) sdbctx{imp, nullptr, {}};
  if (ctx == nullptr) return QEL_R_NOMEMORY;
  char zone[DNS_NAME_FORMATSIZE];
  dns_name_format(origin, zone, sizeof(zone));
  try {
    ctx->zone = zone;
  } catch (const std::bad_alloc &) {
    delete ctx;
    return QEL_R_NOMEMORY;
  }
  if (imp->methods.create != nullptr) {
    qel_result_t r = imp->methods.create(zone, (int)argc, argv, imp->driverdata, &ctx->dbdata);
    if (r != QEL_R_SUCCESS) {
      delete ctx;
      return r;
    }
  }
  qel_result_t r = drvdb_create(mctx, origin, rdclass, imp->flags, &sdbbackend, ctx, dbp);
  if (r != QEL_R_SUCCESS) be_destroy(ctx);
  return r;
}

}  // namespace

qel_result_t dns_sdb_register(const char *drivername, const dns_sdbmethods_t *methods, void *driverdata,
                              unsigned int flags, qel_mem_t *mctx, dns_sdbimplementation_t **sdbimp) {
  REQUIRE(drivername != nullptr && methods != nullptr);
  REQUIRE(sdbimp != nullptr && *sdbimp == nullptr);
  auto *imp = static_cast<dns_sdbimplementation_t *>(qel_mem_get(mctx, sizeof(dns_sdbimplementation_t)));
  if (imp == nullptr) return QEL_R_NOMEMORY;
  imp->methods = *methods;
  imp->driverdata = driverdata;
  imp->flags = flags;
  imp->mctx = nullptr;
  imp->dbimp = nullptr;
  qel_result_t r = dns_db_register(drivername, sdb_create, imp, mctx, &imp->dbimp);
  if (r != QEL_R_SUCCESS) {
    qel_mem_put(mctx, imp, sizeof(*imp));
    return r;
  }
  qel_mem_attach(mctx, &imp->mctx);
  *sdbimp = imp;
  return QEL_R_SUCCESS;
}

void dns_sdb_unregister(dns_sdbimplementation_t **sdbimp) {
  REQUIRE(sdbimp != nullptr && *sdbimp != nullptr);
  dns_sdbimplementation_t *imp = *sdbimp;
  *sdbimp = nullptr;
  dns_db_unregister(&imp->dbimp);
  qel_mem_t *mctx = imp->mctx;
  qel_mem_put(mctx, imp, sizeof(*imp));
  qel_mem_detach(&mctx);
}

qel_result_t dns_sdb_putrr(dns_sdblookup_t *lookup, const char *type, dns_ttl_t ttl, const char *data) {
  REQUIRE(lookup != nullptr);
  return drv_put(&lookup->l, lookup->l.owner, type, ttl, data);
}

qel_result_t dns_sdb_putrdata(dns_sdblookup_t *lookup, dns_rdatatype_t type, dns_ttl_t ttl,
                              const unsigned char *rdata, unsigned int rdlen) {
  REQUIRE(lookup != nullptr);
  return drv_putrdata(&lookup->l, lookup->l.owner, type, ttl, rdata, rdlen);
}

qel_result_t dns_sdb_putsoa(dns_sdblookup_t *lookup, const char *mname, const char *rname, std::uint32_t serial) {
  REQUIRE(lookup != nullptr);
  return drv_putsoa(&lookup->l, mname, rname, serial);
}

qel_result_t dns_sdb_putnamedrr(dns_sdballnodes_t *allnodes, const char *name, const char *type, dns_ttl_t ttl,
                                const char *data) {
  REQUIRE(allnodes != nullptr && name != nullptr);
  dns_fixedname_t fn;
  dns_name_t *owner = dns_fixedname_initname(&fn);
  qel_result_t r = drv_ownername(&allnodes->l, name, owner);
  if (r != QEL_R_SUCCESS) return r;
  return drv_put(&allnodes->l, owner, type, ttl, data);
}

qel_result_t dns_sdb_putnamedrdata(dns_sdballnodes_t *allnodes, const char *name, dns_rdatatype_t type,
                                   dns_ttl_t ttl, const void *rdata, unsigned int rdlen) {
  REQUIRE(allnodes != nullptr && name != nullptr);
  dns_fixedname_t fn;
  dns_name_t *owner = dns_fixedname_initname(&fn);
  qel_result_t r = drv_ownername(&allnodes->l, name, owner);
  if (r != QEL_R_SUCCESS) return r;
  return drv_putrdata(&allnodes->l, owner, type, ttl, static_cast<const unsigned char *>(rdata), rdlen);
}
