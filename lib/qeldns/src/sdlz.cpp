// Simple loadable drivers: a DLZ implementation whose zones are driver
// databases answering through the driver's text lookups.
#include "drvdb_p.h"

#include <dns/result.h>
#include <dns/rdatatype.h>
#include <dns/sdb.h>
#include <dns/sdlz.h>
#include <dst/dst.h>
#include <qel/assertions.h>
#include <qel/netaddr.h>

#include <string>

// The registry's view of an instance (dlz.cpp).
const dns_dlzmethods_t *dns__dlz_methods(dns_dlzdb_t *db);
void *dns__dlz_driverarg(dns_dlzdb_t *db);

// Drivers only ever hold a pointer to this; `wrap` makes it by casting a `drvlookup` pointer, so
// `l` must stay the first member and nothing may be put ahead of it.
struct dns_sdlzlookup {
  drvlookup l;
};
// The same cast-over wrapper for zone enumeration, made in `be_allnodes`. A separate type keeps a
// driver from passing an enumeration to `dns_sdlz_putrr`, which takes the owner name from the
// lookup.
struct dns_sdlzallnodes {
  drvlookup l;
};

// Adds nothing to the template; it gives the public handle type a body. The code here reads its
// copy of the driver's `methods`, the driver's own `driverarg` and the `flags`.
struct dns_sdlzimplementation : drvimplementation<dns_sdlzmethods_t, dns_dlzimplementation_t> {};

namespace {

// A zone's context is its driver instance (dns_dlzdb_t), which the zone's
// database holds a reference on.
dns_sdlzimplementation_t *impof(void *ctx) {
  // Two layers each have a `driverarg`. The registry's is our implementation object, because
  // `dns_sdlzregister` registered it as such; the driver's own sits inside that object as
  // `imp->driverarg`.
  return static_cast<dns_sdlzimplementation_t *>(dns__dlz_driverarg(static_cast<dns_dlzdb_t *>(ctx)));
}
// The data of this one instance, filled in by the driver's `create`, whereas `imp->driverarg` is
// the same for every instance of the driver.
void *dbdataof(void *ctx) { return static_cast<dns_dlzdb_t *>(ctx)->dbdata; }

dns_sdlzlookup_t *wrap(drvlookup *l) { return reinterpret_cast<dns_sdlzlookup_t *>(l); }

// The driver works on text, so the `dns_name_t` form of the name goes unused. It answers by
// calling `dns_sdlz_putrr` or `dns_sdlz_putsoa` on the wrapped lookup, and its result is returned
// unchanged, not filtered through `plain`.
qel_result_t be_lookup(void *ctx, const char *zone, const char *name, const dns_name_t *, drvlookup *l,
                       dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo) {
  dns_sdlzimplementation_t *imp = impof(ctx);
  if (imp->methods.lookup == nullptr) return QEL_R_NOTFOUND;
  return imp->methods.lookup(zone, name, imp->driverarg, dbdataof(ctx), wrap(l), methods, clientinfo);
}

// An absent callback and one that returns QEL_R_NOTIMPLEMENTED end the same way, as
// QEL_R_NOTFOUND; every other result passes through.
qel_result_t be_authority(void *ctx, const char *zone, drvlookup *l) {
  dns_sdlzimplementation_t *imp = impof(ctx);
  if (imp->methods.authority == nullptr) return QEL_R_NOTFOUND;
  qel_result_t r = imp->methods.authority(zone, imp->driverarg, dbdataof(ctx), wrap(l));
  return r == QEL_R_NOTIMPLEMENTED ? QEL_R_NOTFOUND : r;  // no authority data of its own
}

// Drops the reference that `makedb` took for this database. The detach clears only the local copy
// of the pointer, so `ctx` must not be used afterwards.
void be_destroy(void *ctx) {
  auto *dlzdb = static_cast<dns_dlzdb_t *>(ctx);
  dns_dlzdb_detach(&dlzdb);
}

// A driver that cannot list its zone refuses with QEL_R_NOPERM, unlike a missing lookup, which
// merely finds nothing. The driver adds each record with `dns_sdlz_puttarnsrvrr`, naming its
// owner.
qel_result_t be_allnodes(void *ctx, const char *zone, drvlookup *l) {
  dns_sdlzimplementation_t *imp = impof(ctx);
  if (imp->methods.allnodes == nullptr) return QEL_R_NOPERM;
  return imp->methods.allnodes(zone, imp->driverarg, dbdataof(ctx), reinterpret_cast<dns_sdlzallnodes_t *>(l));
}

// The handle belongs to the driver: it is opaque here and is handed on to the add, subtract,
// delete and close calls. Without the callback the zone cannot be updated.
qel_result_t be_newversion(void *ctx, const char *zone, void **handle) {
  dns_sdlzimplementation_t *imp = impof(ctx);
  if (imp->methods.newversion == nullptr) return QEL_R_NOTIMPLEMENTED;
  return imp->methods.newversion(zone, imp->driverarg, dbdataof(ctx), handle);
}

void be_closeversion(void *ctx, const char *zone, bool commit, void **handle) {
  dns_sdlzimplementation_t *imp = impof(ctx);
  // There is no result to report through, so a driver without this callback just has the handle
  // cleared, which marks the version as closed.
  if (imp->methods.closeversion == nullptr) {
    *handle = nullptr;
    return;
  }
  imp->methods.closeversion(zone, commit, imp->driverarg, dbdataof(ctx), handle);
}

// The driver's arguments come after the strings here, but before them in `findzone` and
// `allowzonexfr`. Both are untyped pointers, so swapping `driverarg` and `dbdata` would still
// compile.
qel_result_t be_addrdataset(void *ctx, const char *name, const char *text, void *handle) {
  dns_sdlzimplementation_t *imp = impof(ctx);
  if (imp->methods.addrdataset == nullptr) return QEL_R_NOTIMPLEMENTED;
  return imp->methods.addrdataset(name, text, imp->driverarg, dbdataof(ctx), handle);
}

// Takes record text as the add does, so the driver can remove single records and leave the rest of
// the set.
qel_result_t be_subrdataset(void *ctx, const char *name, const char *text, void *handle) {
  dns_sdlzimplementation_t *imp = impof(ctx);
  if (imp->methods.subtractrdataset == nullptr) return QEL_R_NOTIMPLEMENTED;
  return imp->methods.subtractrdataset(name, text, imp->driverarg, dbdataof(ctx), handle);
}

// Receives a type and no record data: the whole set of that type at the name is meant.
qel_result_t be_delrdataset(void *ctx, const char *name, const char *type, void *handle) {
  dns_sdlzimplementation_t *imp = impof(ctx);
  if (imp->methods.delrdataset == nullptr) return QEL_R_NOTIMPLEMENTED;
  return imp->methods.delrdataset(name, type, imp->driverarg, dbdataof(ctx), handle);
}

// Filled by position, so the order must follow the fields of `drvbackend`. The last three
// functions have the same signature, and the compiler would not notice two of them exchanged.
const drvbackend sdlzbackend = {be_lookup,     be_authority,    be_destroy,     be_allnodes,   be_newversion,
                                be_closeversion, be_addrdataset, be_subrdataset, be_delrdataset};

// The one place where a zone database is made, shared by `d_findzone`, `d_allowzonexfr` and
// `dns_sdlz_setdb`. The instance becomes the `ctx` of every `be_` function, and the reference
// taken here keeps it alive as long as the database.
qel_result_t makedb(dns_sdlzimplementation_t *imp, dns_dlzdb_t *dlzdb, qel_mem_t *mctx, dns_rdataclass_t rdclass,
                    const dns_name_t *name, dns_db_t **dbp) {
  dns_dlzdb_t *ref = nullptr;
  dns_dlzdb_attach(dlzdb, &ref);  // the database's, released by be_destroy
  // The SDB flag bits have the same meaning.
  qel_result_t r = drvdb_create(mctx, name, rdclass, imp->flags & 3u, &sdlzbackend, ref, dbp);
  // No database exists to call `be_destroy` after a failure, so the reference is given back here;
  // otherwise the instance could never go away.
  if (r != QEL_R_SUCCESS) dns_dlzdb_detach(&ref);
  return r;
}

// Returns a copy on the heap, which suits the rarer calls; `d_findzone` formats into a stack
// buffer instead.
std::string text(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// Driver results other than these would mislead the query engine.
qel_result_t plain(qel_result_t r) {
  // For example, QEL_R_NOTIMPLEMENTED from a driver's `findzone` becomes QEL_R_FAILURE, while
  // QEL_R_NOTFOUND stays as it is and lets the caller tell an unknown zone from a broken driver.
  return (r == QEL_R_SUCCESS || r == QEL_R_NOTFOUND || r == QEL_R_NOPERM || r == QEL_R_NOMEMORY) ? r : QEL_R_FAILURE;
}

// ---- the DLZ methods ----

qel_result_t d_create(qel_mem_t *, const char *dlzname, unsigned int argc, char *argv[], void *driverarg,
                      void **dbdata) {
  auto *imp = static_cast<dns_sdlzimplementation_t *>(driverarg);
  // A driver without per-instance state may leave `create` out; `*dbdata` is then left as the
  // caller set it.
  if (imp->methods.create == nullptr) return QEL_R_SUCCESS;
  return imp->methods.create(dlzname, argc, argv, imp->driverarg, dbdata);
}

void d_destroy(void *driverarg, void **dbdata) {
  auto *imp = static_cast<dns_sdlzimplementation_t *>(driverarg);
  // The driver gets the pointer by value and frees what it points to; the caller's copy is cleared
  // below whether or not there was a callback.
  if (imp->methods.destroy != nullptr) imp->methods.destroy(imp->driverarg, *dbdata);
  *dbdata = nullptr;
}

qel_result_t d_findzone(void *driverarg, void *dbdata, qel_mem_t *mctx, dns_rdataclass_t rdclass,
                        const dns_name_t *name, dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                        dns_dlzdb_t *dlzdb, dns_db_t **dbp) {
  auto *imp = static_cast<dns_sdlzimplementation_t *>(driverarg);
  if (imp->methods.findzone == nullptr) return QEL_R_NOTFOUND;
  char n[DNS_NAME_FORMATSIZE];  // asked for every suffix of every query name: no string
  dns_name_format(name, n, sizeof(n));
  // The driver only says whether it has a zone of exactly this name. The database is made after a
  // yes, and its contents are asked for later through the `be_` functions.
  qel_result_t r = plain(imp->methods.findzone(imp->driverarg, dbdata, n, methods, clientinfo));
  if (r != QEL_R_SUCCESS) return r;
  return makedb(imp, dlzdb, mctx, rdclass, name, dbp);
}

qel_result_t d_allowzonexfr(void *driverarg, void *dbdata, qel_mem_t *mctx, dns_rdataclass_t rdclass,
                            const dns_name_t *name, const qel_sockaddr_t *clientaddr, dns_dlzdb_t *dlzdb,
                            dns_db_t **dbp) {
  auto *imp = static_cast<dns_sdlzimplementation_t *>(driverarg);
  // Transfers are refused unless the driver has a callback that allows them.
  if (imp->methods.allowzonexfr == nullptr) return QEL_R_NOPERM;
  std::string n = text(name);
  // Stays an empty string when there is no client address, so the driver never sees a null
  // pointer.
  char client[QEL_SOCKADDR_FORMATSIZE] = "";
  if (clientaddr != nullptr) {
    qel_netaddr_t na;
    qel_netaddr_fromsockaddr(&na, clientaddr);
    qel_netaddr_format(&na, client, sizeof(client));
  }
  qel_result_t r = plain(imp->methods.allowzonexfr(imp->driverarg, dbdata, n.c_str(), client));
  if (r != QEL_R_SUCCESS) return r;
  // Permission and database come together: a yes also gives the caller the zone's database through
  // `dbp`, just as `d_findzone` does.
  return makedb(imp, dlzdb, mctx, rdclass, name, dbp);
}

qel_result_t d_configure(void *driverarg, void *dbdata, dns_view_t *view, dns_dlzdb_t *dlzdb) {
  auto *imp = static_cast<dns_sdlzimplementation_t *>(driverarg);
  // Configuring is optional, so its absence is a success. The driver receives `dlzdb` itself,
  // which is what it needs to call `dns_sdlz_setdb` for its zones.
  if (imp->methods.configure == nullptr) return QEL_R_SUCCESS;
  return imp->methods.configure(view, dlzdb, imp->driverarg, dbdata);
}

// The texts a driver's match gets: "" for no signer, no TCP address or no key;
// never the key's secret.
bool d_ssumatch(const dns_name_t *signer, const dns_name_t *name, const qel_netaddr_t *tcpaddr, dns_rdatatype_t type,
                const dst_key_t *key, void *driverarg, void *dbdata) {
  auto *imp = static_cast<dns_sdlzimplementation_t *>(driverarg);
  // Without a callback nothing matches, so updates are denied by default.
  if (imp->methods.ssumatch == nullptr) return false;
  // These strings and the buffers below last only until the call returns; a driver that wants to
  // keep one must copy it.
  std::string s = signer != nullptr ? text(signer) : "", n = text(name), k;
  if (key != nullptr) k = text(dst_key_name(key));
  char addr[QEL_NETADDR_FORMATSIZE] = "";
  if (tcpaddr != nullptr) qel_netaddr_format(tcpaddr, addr, sizeof(addr));
  char tbuf[64];
  dns_rdatatype_format(type, tbuf, sizeof(tbuf));
  return imp->methods.ssumatch(s.c_str(), n.c_str(), addr, tbuf, k.c_str(), 0, nullptr, imp->driverarg, dbdata);
}

// Filled by position, in the order of the DLZ method table. `d_findzone` doubles as the mark by
// which `dns_sdlz_setdb` recognises instances of simple drivers, so it must not be shared with
// another table.
const dns_dlzmethods_t sdlzmethods = {d_create, d_destroy, d_findzone, d_allowzonexfr, d_configure, d_ssumatch};

}  // namespace

qel_result_t dns_sdlzregister(const char *drivername, const dns_sdlzmethods_t *methods, void *driverarg,
                              unsigned int flags, qel_mem_t *mctx, dns_sdlzimplementation_t **sdlzimp) {
  REQUIRE(drivername != nullptr && methods != nullptr);
  REQUIRE(sdlzimp != nullptr && *sdlzimp == nullptr);
  // `drv_register` makes the implementation object, and the lambda registers it with the DLZ layer
  // under the driver's name, with `sdlzmethods` as methods and the object as `driverarg`. That is
  // what lets each `d_` function cast its `driverarg` back. The lambda captures by reference and
  // must not be kept beyond this call.
  return drv_register(methods, driverarg, flags, mctx, sdlzimp,
                      [&](void *imp, qel_mem_t *m, dns_dlzimplementation_t **h) {
                        return dns_dlzregister(drivername, &sdlzmethods, imp, m, h);
                      });
}

void dns_sdlzunregister(dns_sdlzimplementation_t **sdlzimp) {
  REQUIRE(sdlzimp != nullptr && *sdlzimp != nullptr);
  // Undoes the registration with the matching DLZ call, passed in because the shared helper does
  // not know which registry was used.
  drv_unregister(sdlzimp, dns_dlzunregister);
}

qel_result_t dns_sdlz_putrr(dns_sdlzlookup_t *lookup, const char *type, dns_ttl_t ttl, const char *data) {
  REQUIRE(lookup != nullptr);
  // The owner comes from the lookup, so a driver answering for one name cannot add records at
  // another.
  return drv_put(&lookup->l, lookup->l.owner, type, ttl, data);
}

// The driver chooses only the two names and the serial; the SOA's timers are not among its
// arguments.
qel_result_t dns_sdlz_putsoa(dns_sdlzlookup_t *lookup, const char *mname, const char *rname, std::uint32_t serial) {
  REQUIRE(lookup != nullptr);
  return drv_putsoa(&lookup->l, mname, rname, serial);
}

// An enumeration covers many owners, so each record must bring its own name, which is why `name`
// may not be null here.
qel_result_t dns_sdlz_puttarnsrvrr(dns_sdlzallnodes_t *allnodes, const char *name, const char *type, dns_ttl_t ttl,
                                   const char *data) {
  REQUIRE(allnodes != nullptr && name != nullptr);
  return drv_putnamed(&allnodes->l, name, type, ttl, data);
}

qel_result_t dns_sdlz_setdb(dns_dlzdb_t *dlzdatabase, dns_rdataclass_t rdclass, const dns_name_t *name,
                            dns_db_t **dbp) {
  REQUIRE(dlzdatabase != nullptr && name != nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  // Only an instance of a simple loadable driver has text lookups to serve.
  if (dns__dlz_methods(dlzdatabase)->findzone != d_findzone) return QEL_R_NOTIMPLEMENTED;
  // This cast is valid only after the check above: an instance of another kind of driver has a
  // `driverarg` of some other type.
  auto *imp = static_cast<dns_sdlzimplementation_t *>(dns__dlz_driverarg(dlzdatabase));
  // The caller passes no memory context, so the database is made in the instance's own.
  return makedb(imp, dlzdatabase, dlzdatabase->mctx, rdclass, name, dbp);
}
