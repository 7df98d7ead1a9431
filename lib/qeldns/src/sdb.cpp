// Simple database drivers over the shared driver database.
#include "drvdb_p.h"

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

struct dns_sdbimplementation : drvimplementation<dns_sdbmethods_t, dns_dbimplementation_t> {};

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
    ctx->imp->methods.destroy(ctx->zone.c_str(), ctx->imp->driverarg, &ctx->dbdata);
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
    qel_result_t r = imp->methods.create(zone, (int)argc, argv, imp->driverarg, &ctx->dbdata);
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
  return drv_register(methods, driverdata, flags, mctx, sdbimp,
                      [&](void *imp, qel_mem_t *m, dns_dbimplementation_t **h) {
                        return dns_db_register(drivername, sdb_create, imp, m, h);
                      });
}

void dns_sdb_unregister(dns_sdbimplementation_t **sdbimp) {
  REQUIRE(sdbimp != nullptr && *sdbimp != nullptr);
  drv_unregister(sdbimp, dns_db_unregister);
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
  return drv_putnamed(&allnodes->l, name, type, ttl, data);
}

qel_result_t dns_sdb_putnamedrdata(dns_sdballnodes_t *allnodes, const char *name, dns_rdatatype_t type,
                                   dns_ttl_t ttl, const void *rdata, unsigned int rdlen) {
  REQUIRE(allnodes != nullptr && name != nullptr);
  return drv_putnamedrdata(&allnodes->l, name, type, ttl, static_cast<const unsigned char *>(rdata), rdlen);
}
