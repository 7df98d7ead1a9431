// Record order tables.

#include <dns/name.h>
#include <dns/order.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <atomic>
#include <vector>

// Keeps a reference-counted list of rules, each tying a name, type and class to an ordering mode,
// and looks up the mode for a given name. Rules are appended by dns_order_add and scanned from the
// front by dns_order_find, so the order of adding decides which one wins. Only the reference count
// is atomic: the vector has no lock, so adding must not run alongside a lookup.
#define DNS_ORDER_MAGIC QEL_MAGIC('O', 'r', 'd', 'r')
#define VALID_ORDER(o) QEL_MAGIC_VALID(o, DNS_ORDER_MAGIC)

namespace {
constexpr dns_rdatatype_t type_any = 255;
constexpr dns_rdataclass_t class_any = 255;

struct order_entry {
  dns_name_t name;
  dns_rdatatype_t rdtype;
  dns_rdataclass_t rdclass;
  unsigned int mode;
};
}  // namespace

struct dns_order {
  unsigned int magic = DNS_ORDER_MAGIC;
  std::atomic<unsigned int> references{1};
  qel_mem_t *mctx = nullptr;
  std::vector<order_entry> entries;

  // The names are freed through mctx, so the memory context must still be attached when this runs.
  ~dns_order() {
    for (auto &e : entries)
      dns_name_free(&e.name, mctx);
    magic = 0;
  }
};

qel_result_t dns_order_create(qel_mem_t *mctx, dns_order_t **orderp) {
  REQUIRE(orderp != nullptr && *orderp == nullptr);
  dns_order_t *order = qel_mem_new<dns_order>(mctx);
  if (order == nullptr)
    return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &order->mctx);
  *orderp = order;
  return QEL_R_SUCCESS;
}

qel_result_t dns_order_add(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                           dns_rdataclass_t rdclass, unsigned int mode) {
  REQUIRE(VALID_ORDER(order));
  REQUIRE(mode == DNS_ORDER_FIXED || mode == DNS_ORDER_RANDOM || mode == DNS_ORDER_CYCLIC);
  order_entry e;
  dns_name_init(&e.name, nullptr);
  qel_result_t result = dns_name_dup(name, order->mctx, &e.name);
  if (result != QEL_R_SUCCESS)
    return result;
  e.rdtype = rdtype;
  e.rdclass = rdclass;
  e.mode = mode;
  try {
    // On success the vector's entry owns the duplicated name and the destructor frees it; on
    // failure it is still ours to free.
    order->entries.push_back(e);
  } catch (const std::bad_alloc &) {
    dns_name_free(&e.name, order->mctx);
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

static bool name_matches(const dns_name_t *name, const order_entry &e) {
  if (dns_name_iswildcard(&e.name)) {
    // "*", the usual entry, stands for every name below the root.
    if (e.name.length == 3) return dns_name_isabsolute(name) && dns_name_countlabels(name) > 1;
    return dns_name_matcheswildcard(name, &e.name);
  }
  return dns_name_equal(name, &e.name);
}

// The first match wins, so a catch-all entry hides those added after it. The value 255 is a
// wildcard only in the entry: a lookup for type 255 matches only entries of type 255. Without a
// match the result is 0.
unsigned int dns_order_find(const dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                            dns_rdataclass_t rdclass) {
  REQUIRE(VALID_ORDER(order));
  for (const auto &e : order->entries) {
    if ((e.rdclass == rdclass || e.rdclass == class_any) && (e.rdtype == rdtype || e.rdtype == type_any) &&
        name_matches(name, e))
      return e.mode;
  }
  return 0;
}

void dns_order_attach(dns_order_t *source, dns_order_t **target) {
  REQUIRE(VALID_ORDER(source) && target != nullptr && *target == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_order_detach(dns_order_t **orderp) {
  REQUIRE(orderp != nullptr && VALID_ORDER(*orderp));
  dns_order_t *order = *orderp;
  *orderp = nullptr;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (order->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    qel_mem_deleteanddetach(order);
  }
}
