// Forwarding tables, read from many tasks under a shared lock.

#include <dns/fwd.h>
#include <dns/name.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/thread_annotations.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>

// Maps domain names to forwarder lists and finds the closest enclosing entry for a name.
// dns_fwdtable_add stores each list under the lower-cased wire form of its name, and
// dns_fwdtable_find2 looks up the name and then its parents in the same form. Adding takes the
// lock exclusively, while lookups share it. The magic number lets each entry point check the table
// it is handed.
#define DNS_FWDTABLE_MAGIC QEL_MAGIC('F', 'w', 'd', 'T')
#define VALID_FWDTABLE(t) QEL_MAGIC_VALID(t, DNS_FWDTABLE_MAGIC)

namespace {
// Lower-cased wire form: equal for names that are equal in DNS terms.
std::string key_of(const dns_name_t *name) {
  // Lower-casing the whole wire form leaves the length octets alone, because a label has at most
  // 63 octets and 'A' is 65.
  qel_region_t r;
  dns_name_toregion(name, &r);
  std::string key((const char *)r.base, r.length);
  for (char &c : key)
    c = (char)std::tolower((unsigned char)c);
  return key;
}
}  // namespace

struct dns_fwdtable {
  unsigned int magic = DNS_FWDTABLE_MAGIC;
  qel_mem_t *mctx = nullptr;
  qel::shared_mutex lock;
  // The map owns the lists; lookups hand out plain pointers to them.
  std::map<std::string, std::unique_ptr<dns_forwarders_t>> entries QEL_GUARDED_BY(lock);
  ~dns_fwdtable() { magic = 0; }
};

qel_result_t dns_fwdtable_create(qel_mem_t *mctx, dns_fwdtable_t **fwdtablep) {
  REQUIRE(fwdtablep != nullptr && *fwdtablep == nullptr);
  dns_fwdtable_t *t = qel_mem_new<dns_fwdtable>(mctx);
  if (t == nullptr)
    return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &t->mctx);
  *fwdtablep = t;
  return QEL_R_SUCCESS;
}

// Takes no lock, so no other task may still be using the table or a list found in it.
void dns_fwdtable_destroy(dns_fwdtable_t **fwdtablep) {
  REQUIRE(fwdtablep != nullptr && VALID_FWDTABLE(*fwdtablep));
  dns_fwdtable_t *t = *fwdtablep;
  *fwdtablep = nullptr;
  qel_mem_deleteanddetach(t);
}

// Zero addresses are allowed, and then addrs may be null. The list is built before the lock is
// taken, which keeps readers waiting for less time.
qel_result_t dns_fwdtable_add(dns_fwdtable_t *fwdtable, const dns_name_t *name, const qel_sockaddr_t *addrs,
                              unsigned int naddrs, dns_fwdpolicy_t policy) {
  REQUIRE(VALID_FWDTABLE(fwdtable) && dns_name_isabsolute(name));
  REQUIRE(naddrs == 0 || addrs != nullptr);
  try {
    auto fwd = std::make_unique<dns_forwarders_t>();
    fwd->addrs.assign(addrs, addrs + naddrs);
    fwd->fwdpolicy = policy;
    qel::unique_lock guard(fwdtable->lock);
    // emplace never replaces: for a name already present the old list stays, the new one is freed
    // and the caller gets QEL_R_EXISTS.
    if (!fwdtable->entries.emplace(key_of(name), std::move(fwd)).second)
      return QEL_R_EXISTS;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_fwdtable_find2(dns_fwdtable_t *fwdtable, const dns_name_t *name, dns_name_t *foundname,
                                dns_forwarders_t **forwardersp) {
  REQUIRE(VALID_FWDTABLE(fwdtable) && dns_name_isabsolute(name));
  REQUIRE(forwardersp != nullptr);
  unsigned int labels = dns_name_countlabels(name);
  qel::shared_lock guard(fwdtable->lock);
  for (unsigned int skip = 0; skip < labels; skip++) {
    dns_name_t suffix;
    dns_name_init(&suffix, nullptr);
    dns_name_getlabelsequence(name, skip, labels - skip, &suffix);
    auto it = fwdtable->entries.find(key_of(&suffix));
    if (it == fwdtable->entries.end())
      continue;
    if (foundname != nullptr) {
      // Copied before *forwardersp is set, so a failed copy leaves the caller's pointer untouched.
      qel_result_t result = dns_name_copy(&suffix, foundname, nullptr);
      if (result != QEL_R_SUCCESS)
        return result;
    }
    *forwardersp = it->second.get();
    return skip == 0 ? QEL_R_SUCCESS : DNS_R_PARTIALMATCH;
  }
  return QEL_R_NOTFOUND;
}

qel_result_t dns_fwdtable_find(dns_fwdtable_t *fwdtable, const dns_name_t *name, dns_forwarders_t **forwardersp) {
  return dns_fwdtable_find2(fwdtable, name, nullptr, forwardersp);
}
