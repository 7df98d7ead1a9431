// Address-match lists and their environment.
#include <dns/acl.h>
#include <qel/assertions.h>

#include <sys/socket.h>

#include <cstring>
#include <vector>

qel_result_t dns__iptable_insert(dns_iptable_t *tab, const qel_netaddr_t *addr, unsigned int bitlen,
                                 uint32_t position, bool negative);

qel_result_t dns_acl_create(qel_mem_t *mctx, int n, dns_acl_t **target) {
  REQUIRE(mctx != nullptr);
  REQUIRE(target != nullptr && *target == nullptr);
  dns_acl_t *acl = qel_mem_new<dns_acl_t>(mctx);
  if (acl == nullptr) return QEL_R_NOMEMORY;
  acl->mctx = nullptr;
  qel_mem_attach(mctx, &acl->mctx);
  acl->references = 1;
  acl->iptable = nullptr;
  acl->elements = nullptr;
  acl->length = acl->allocated = 0;
  acl->others = nullptr;
  acl->nothers = 0;
  acl->magic = DNS_ACL_MAGIC;
  qel_result_t result = dns_iptable_create(mctx, &acl->iptable);
  if (result == QEL_R_SUCCESS) {
    acl->iptable->acl = acl;
    if (n > 0 && n < 65536) {
      acl->elements = static_cast<dns_aclelement_t *>(qel_mem_allocate(mctx, (size_t)n * sizeof(dns_aclelement_t)));
      acl->others = static_cast<unsigned int *>(qel_mem_allocate(mctx, (size_t)n * sizeof(unsigned int)));
      if (acl->elements == nullptr || acl->others == nullptr) result = QEL_R_NOMEMORY;
      acl->allocated = (unsigned int)n;
    }
  }
  if (result != QEL_R_SUCCESS) {
    dns_acl_detach(&acl);
    return result;
  }
  *target = acl;
  return QEL_R_SUCCESS;
}

void dns_acl_attach(dns_acl_t *source, dns_acl_t **target) {
  REQUIRE(QEL_MAGIC_VALID(source, DNS_ACL_MAGIC));
  REQUIRE(target != nullptr && *target == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_acl_detach(dns_acl_t **aclp) {
  REQUIRE(aclp != nullptr);
  dns_acl_t *acl = *aclp;
  *aclp = nullptr;
  REQUIRE(QEL_MAGIC_VALID(acl, DNS_ACL_MAGIC));
  if (acl->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  acl->magic = 0;
  for (unsigned int i = 0; i < acl->length; i++) {
    dns_aclelement_t *e = &acl->elements[i];
    if (e->type == dns_aclelementtype_keyname && (e->keyname.attributes & DNS_NAMEATTR_DYNAMIC) != 0)
      dns_name_free(&e->keyname, acl->mctx);
    if (e->nestedacl != nullptr) dns_acl_detach(&e->nestedacl);
  }
  if (acl->elements != nullptr) qel_mem_free(acl->mctx, acl->elements);
  if (acl->others != nullptr) qel_mem_free(acl->mctx, acl->others);
  if (acl->iptable != nullptr) {
    acl->iptable->acl = nullptr;
    dns_iptable_detach(&acl->iptable);
  }
  qel_mem_deleteanddetach(acl);
}

// A new element at the end; the caller fills in the type's data.
static qel_result_t newelement(dns_acl_t *acl, dns_aclelementtype_t type, bool negative, dns_aclelement_t **ep) {
  if (acl->length == acl->allocated) {
    unsigned int n = acl->allocated < 4 ? 8 : acl->allocated * 2;
    if (n > (1u << 24)) return QEL_R_NOSPACE;
    auto *elements = static_cast<dns_aclelement_t *>(qel_mem_allocate(acl->mctx, n * sizeof(dns_aclelement_t)));
    auto *others = static_cast<unsigned int *>(qel_mem_allocate(acl->mctx, n * sizeof(unsigned int)));
    if (elements == nullptr || others == nullptr) {
      if (elements != nullptr) qel_mem_free(acl->mctx, elements);
      if (others != nullptr) qel_mem_free(acl->mctx, others);
      return QEL_R_NOMEMORY;
    }
    if (acl->length > 0) memcpy(elements, acl->elements, acl->length * sizeof(dns_aclelement_t));
    if (acl->nothers > 0) memcpy(others, acl->others, acl->nothers * sizeof(unsigned int));
    if (acl->elements != nullptr) qel_mem_free(acl->mctx, acl->elements);
    if (acl->others != nullptr) qel_mem_free(acl->mctx, acl->others);
    acl->elements = elements;
    acl->others = others;
    acl->allocated = n;
  }
  dns_aclelement_t *e = &acl->elements[acl->length];
  memset(e, 0, sizeof(*e));
  e->type = type;
  e->negative = negative;
  e->position = acl->length + 1;
  *ep = e;
  return QEL_R_SUCCESS;
}

static void commit(dns_acl_t *acl, dns_aclelement_t *e) {
  if (e->type != dns_aclelementtype_ipprefix) acl->others[acl->nothers++] = acl->length;
  acl->length++;
}

qel_result_t dns__acl_addprefix(dns_acl_t *acl, const qel_netaddr_t *addr, unsigned int prefixlen, bool negative) {
  if (addr->family != AF_INET && addr->family != AF_INET6) return QEL_R_FAMILYNOSUPPORT;
  if (prefixlen > (addr->family == AF_INET ? 32u : 128u)) return QEL_R_RANGE;
  dns_aclelement_t *e = nullptr;
  qel_result_t result = newelement(acl, dns_aclelementtype_ipprefix, negative, &e);
  if (result != QEL_R_SUCCESS) return result;
  e->ipprefix.address = *addr;
  e->ipprefix.prefixlen = prefixlen;
  result = dns__iptable_insert(acl->iptable, addr, prefixlen, e->position, negative);
  if (result != QEL_R_SUCCESS) return result;
  commit(acl, e);
  return QEL_R_SUCCESS;
}

qel_result_t dns_acl_addprefix(dns_acl_t *acl, const qel_netaddr_t *addr, unsigned int prefixlen, bool negative) {
  REQUIRE(QEL_MAGIC_VALID(acl, DNS_ACL_MAGIC));
  REQUIRE(addr != nullptr);
  return dns__acl_addprefix(acl, addr, prefixlen, negative);
}

qel_result_t dns_acl_addkeyname(dns_acl_t *acl, const dns_name_t *keyname, bool negative) {
  REQUIRE(QEL_MAGIC_VALID(acl, DNS_ACL_MAGIC));
  REQUIRE(keyname != nullptr);
  dns_aclelement_t *e = nullptr;
  qel_result_t result = newelement(acl, dns_aclelementtype_keyname, negative, &e);
  if (result != QEL_R_SUCCESS) return result;
  dns_name_init(&e->keyname, nullptr);
  result = dns_name_dup(keyname, acl->mctx, &e->keyname);
  if (result != QEL_R_SUCCESS) return result;
  commit(acl, e);
  return QEL_R_SUCCESS;
}

// Does from reach target through nested lists? (Built lists have no cycles.)
static bool reaches(const dns_acl_t *from, const dns_acl_t *target, std::vector<const dns_acl_t *> &seen) {
  if (from == target) return true;
  for (const dns_acl_t *s : seen)
    if (s == from) return false;
  seen.push_back(from);
  for (unsigned int i = 0; i < from->length; i++)
    if (from->elements[i].nestedacl != nullptr && reaches(from->elements[i].nestedacl, target, seen)) return true;
  return false;
}

qel_result_t dns_acl_addnested(dns_acl_t *acl, dns_acl_t *nested, bool negative) {
  REQUIRE(QEL_MAGIC_VALID(acl, DNS_ACL_MAGIC));
  REQUIRE(QEL_MAGIC_VALID(nested, DNS_ACL_MAGIC));
  try {
    std::vector<const dns_acl_t *> seen;
    if (reaches(nested, acl, seen)) return QEL_R_FAILURE;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  dns_aclelement_t *e = nullptr;
  qel_result_t result = newelement(acl, dns_aclelementtype_nestedacl, negative, &e);
  if (result != QEL_R_SUCCESS) return result;
  dns_acl_attach(nested, &e->nestedacl);
  commit(acl, e);
  return QEL_R_SUCCESS;
}

static qel_result_t addsimple(dns_acl_t *acl, dns_aclelementtype_t type, bool negative) {
  REQUIRE(QEL_MAGIC_VALID(acl, DNS_ACL_MAGIC));
  dns_aclelement_t *e = nullptr;
  qel_result_t result = newelement(acl, type, negative, &e);
  if (result != QEL_R_SUCCESS) return result;
  commit(acl, e);
  return QEL_R_SUCCESS;
}
qel_result_t dns_acl_addlocalhost(dns_acl_t *acl, bool negative) {
  return addsimple(acl, dns_aclelementtype_localhost, negative);
}
qel_result_t dns_acl_addlocalnets(dns_acl_t *acl, bool negative) {
  return addsimple(acl, dns_aclelementtype_localnets, negative);
}
qel_result_t dns_acl_addany(dns_acl_t *acl, bool negative) { return addsimple(acl, dns_aclelementtype_any, negative); }

static qel_result_t anyornone(qel_mem_t *mctx, bool negative, dns_acl_t **target) {
  dns_acl_t *acl = nullptr;
  qel_result_t result = dns_acl_create(mctx, 1, &acl);
  if (result != QEL_R_SUCCESS) return result;
  result = dns_acl_addany(acl, negative);
  if (result != QEL_R_SUCCESS) {
    dns_acl_detach(&acl);
    return result;
  }
  *target = acl;
  return QEL_R_SUCCESS;
}
qel_result_t dns_acl_any(qel_mem_t *mctx, dns_acl_t **target) { return anyornone(mctx, false, target); }
qel_result_t dns_acl_none(qel_mem_t *mctx, dns_acl_t **target) { return anyornone(mctx, true, target); }

qel_result_t dns_acl_merge(dns_acl_t *dest, const dns_acl_t *source, bool pos) {
  REQUIRE(QEL_MAGIC_VALID(dest, DNS_ACL_MAGIC));
  REQUIRE(QEL_MAGIC_VALID(source, DNS_ACL_MAGIC));
  // Copy first: source may be dest.
  unsigned int n = source->length;
  for (unsigned int i = 0; i < n; i++) {
    const dns_aclelement_t e = source->elements[i];
    bool negative = e.negative || !pos;
    qel_result_t result;
    switch (e.type) {
    case dns_aclelementtype_ipprefix:
      result = dns__acl_addprefix(dest, &e.ipprefix.address, e.ipprefix.prefixlen, negative);
      break;
    case dns_aclelementtype_keyname:
      result = dns_acl_addkeyname(dest, &e.keyname, negative);
      break;
    case dns_aclelementtype_nestedacl:
      result = dns_acl_addnested(dest, e.nestedacl, negative);
      break;
    default:
      result = addsimple(dest, e.type, negative);
      break;
    }
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

bool dns_acl_isnone(const dns_acl_t *acl) {
  REQUIRE(QEL_MAGIC_VALID(acl, DNS_ACL_MAGIC));
  return acl->length == 0 ||
         (acl->length == 1 && acl->elements[0].type == dns_aclelementtype_any && acl->elements[0].negative);
}

bool dns_acl_isinsecure(const dns_acl_t *acl) {
  REQUIRE(QEL_MAGIC_VALID(acl, DNS_ACL_MAGIC));
  for (unsigned int i = 0; i < acl->length; i++) {
    const dns_aclelement_t *e = &acl->elements[i];
    if (e->negative) continue;
    switch (e->type) {
    case dns_aclelementtype_keyname:
      continue;
    case dns_aclelementtype_nestedacl:
      if (dns_acl_isinsecure(e->nestedacl)) return true;
      continue;
    default:
      return true;
    }
  }
  return false;
}

// Matching -------------------------------------------------------------------

static const qel_netaddr_t *unmap(const qel_netaddr_t *addr, const dns_aclenv_t *env, qel_netaddr_t *v4) {
  if (env != nullptr && env->match_mapped && addr->family == AF_INET6 &&
      IN6_IS_ADDR_V4MAPPED(&addr->type.in6)) {
    qel_netaddr_fromv4mapped(v4, addr);
    return v4;
  }
  return addr;
}

bool dns_aclelement_match(const qel_netaddr_t *reqaddr, const dns_name_t *reqsigner, const dns_aclelement_t *e,
                          const dns_aclenv_t *env, const dns_aclelement_t **matchelt) {
  REQUIRE(reqaddr != nullptr && e != nullptr);
  qel_netaddr_t v4;
  const qel_netaddr_t *addr = unmap(reqaddr, env, &v4);
  const dns_acl_t *inner = nullptr;
  switch (e->type) {
  case dns_aclelementtype_ipprefix: {
    if (addr->family != e->ipprefix.address.family) return false;
    const unsigned char *a, *p;
    if (addr->family == AF_INET) {
      a = reinterpret_cast<const unsigned char *>(&addr->type.in);
      p = reinterpret_cast<const unsigned char *>(&e->ipprefix.address.type.in);
    } else if (addr->family == AF_INET6) {
      a = reinterpret_cast<const unsigned char *>(&addr->type.in6);
      p = reinterpret_cast<const unsigned char *>(&e->ipprefix.address.type.in6);
    } else {
      return false;
    }
    unsigned int len = e->ipprefix.prefixlen, full = len / 8, rest = len % 8;
    if (memcmp(a, p, full) != 0) return false;
    if (rest != 0) {
      unsigned char mask = (unsigned char)(0xffu << (8 - rest));
      if ((a[full] & mask) != (p[full] & mask)) return false;
    }
    if (matchelt != nullptr) *matchelt = e;
    return true;
  }
  case dns_aclelementtype_keyname:
    if (reqsigner == nullptr || !dns_name_equal(reqsigner, &e->keyname)) return false;
    if (matchelt != nullptr) *matchelt = e;
    return true;
  case dns_aclelementtype_any:
    if (matchelt != nullptr) *matchelt = e;
    return true;
  case dns_aclelementtype_nestedacl:
    inner = e->nestedacl;
    break;
  case dns_aclelementtype_localhost:
    inner = env != nullptr ? env->localhost : nullptr;
    break;
  case dns_aclelementtype_localnets:
    inner = env != nullptr ? env->localnets : nullptr;
    break;
  }
  if (inner == nullptr) return false;
  int m = 0;
  const dns_aclelement_t *innerelt = nullptr;
  (void)dns_acl_match(addr, reqsigner, inner, env, &m, &innerelt);
  // A negative or no inner match is no match: a double negation never allows.
  if (m <= 0) return false;
  if (matchelt != nullptr) *matchelt = innerelt;
  return true;
}

qel_result_t dns_acl_match(const qel_netaddr_t *reqaddr, const dns_name_t *reqsigner, const dns_acl_t *acl,
                           const dns_aclenv_t *env, int *match, const dns_aclelement_t **matchelt) {
  REQUIRE(reqaddr != nullptr);
  REQUIRE(QEL_MAGIC_VALID(acl, DNS_ACL_MAGIC));
  REQUIRE(match != nullptr);
  REQUIRE(matchelt == nullptr || *matchelt == nullptr);
  if (dns_acl_isany(acl)) {  // the usual default, settled without a look-up
    *match = 1;
    if (matchelt != nullptr) *matchelt = &acl->elements[0];
    return QEL_R_SUCCESS;
  }
  qel_netaddr_t v4;
  const qel_netaddr_t *addr = unmap(reqaddr, env, &v4);
  bool negative = false;
  uint32_t best = dns_iptable_lookup(acl->iptable, addr, &negative);
  for (unsigned int i = 0; i < acl->nothers; i++) {
    const dns_aclelement_t *e = &acl->elements[acl->others[i]];
    if (best != 0 && e->position > best) break;
    const dns_aclelement_t *inner = nullptr;
    if (dns_aclelement_match(addr, reqsigner, e, env, &inner)) {
      *match = e->negative ? -(int)e->position : (int)e->position;
      if (matchelt != nullptr) *matchelt = inner;
      return QEL_R_SUCCESS;
    }
  }
  if (best != 0) {
    *match = negative ? -(int)best : (int)best;
    if (matchelt != nullptr) *matchelt = &acl->elements[best - 1];
  } else {
    *match = 0;
  }
  return QEL_R_SUCCESS;
}

// The environment ----------------------------------------------------------------

qel_result_t dns_aclenv_init(qel_mem_t *mctx, dns_aclenv_t *env) {
  REQUIRE(env != nullptr);
  env->localhost = env->localnets = nullptr;
  env->match_mapped = false;
  qel_result_t result = dns_acl_create(mctx, 0, &env->localhost);
  if (result == QEL_R_SUCCESS) result = dns_acl_create(mctx, 0, &env->localnets);
  if (result != QEL_R_SUCCESS) dns_aclenv_destroy(env);
  return result;
}

void dns_aclenv_copy(dns_aclenv_t *t, const dns_aclenv_t *s) {
  REQUIRE(t != nullptr && s != nullptr);
  if (t == s) return;
  dns_acl_t *lh = nullptr, *ln = nullptr;
  if (s->localhost != nullptr) dns_acl_attach(s->localhost, &lh);
  if (s->localnets != nullptr) dns_acl_attach(s->localnets, &ln);
  if (t->localhost != nullptr) dns_acl_detach(&t->localhost);
  if (t->localnets != nullptr) dns_acl_detach(&t->localnets);
  t->localhost = lh;
  t->localnets = ln;
  t->match_mapped = s->match_mapped;
}

void dns_aclenv_destroy(dns_aclenv_t *env) {
  REQUIRE(env != nullptr);
  if (env->localhost != nullptr) dns_acl_detach(&env->localhost);
  if (env->localnets != nullptr) dns_acl_detach(&env->localnets);
}
