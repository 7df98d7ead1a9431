// Response-rate limiting: accounts of credits per client network and
// response, in a hash table split into shards so that workers rarely meet
// on one lock. The answer path allocates nothing except when a shard grows.

#include <dns/rrl.h>

#include <dns/acl.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <qel/assertions.h>
#include <qel/hash.h>
#include <qel/list.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/os.h>
#include <qel/thread_annotations.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

const char msg_grown[] = "rate limit table increased from %u to %u entries";
const char msg_full[] = "rate limit table full; an entry last used %u seconds ago was reused";
const char msg_scaled[] = "%s scaled from %d to %d at %.1f qps";

enum rrl_kind : std::uint8_t { kind_response, kind_nodata, kind_referral, kind_nxdomain, kind_error, kind_all };
constexpr const char *kind_words[] = {"NOERROR", "NODATA", "referral", "NXDOMAIN", "error", "all"};

// Compared and hashed as bytes: every field is set, padding included.
struct rrl_key {
  std::uint32_t net[4];  // the masked network; IPv4 in net[0]
  std::uint64_t name;    // digest of the name counted, 0 for none
  std::uint16_t rdclass;
  std::uint16_t qtype;
  std::uint8_t kind;
  std::uint8_t ipv6;
  std::uint8_t pad[2];
};
static_assert(sizeof(rrl_key) == 32, "rrl_key has no hidden padding");

struct rrl_entry {
  rrl_key key;
  std::uint32_t hash;
  bool in_use;
  bool everlogged;
  int balance;
  qel_stdtime_t last;        // last response counted
  std::uint32_t nlimited;    // limited responses since the balance was last non-negative
  qel_stdtime_t logged;      // when a text was last written
  std::uint32_t notlogged;   // limited responses since then without a text
  rrl_entry *hnext;          // hash chain, or the free list
  QEL_LINK(rrl_entry) lru;   // least-recently-used list, most recent first
};

struct rrl_block {
  rrl_block *next;
  unsigned int n;
  rrl_entry *entries() { return reinterpret_cast<rrl_entry *>(this + 1); }
};
static_assert(sizeof(rrl_block) % alignof(rrl_entry) == 0, "entries follow the block header aligned");

// An entry belongs to one shard and is touched only under that shard's lock.
struct rrl_shard {
  qel::mutex lock;
  rrl_block *blocks QEL_GUARDED_BY(lock) = nullptr;
  unsigned int nentries QEL_GUARDED_BY(lock) = 0;
  rrl_entry **buckets QEL_GUARDED_BY(lock) QEL_PT_GUARDED_BY(lock) = nullptr;
  unsigned int nbuckets QEL_GUARDED_BY(lock) = 0;  // a power of two
  QEL_LIST(rrl_entry) lru QEL_GUARDED_BY(lock){};
  rrl_entry *free_list QEL_GUARDED_BY(lock) = nullptr;
};

}  // namespace

struct dns_rrl_table {
  qel_mem_t *mctx = nullptr;
  unsigned int nshards = 0;  // a power of two
  rrl_shard *shards = nullptr;
  std::atomic<int> total{0};
  std::atomic<qel_stdtime_t> full_logged{0};
  // The queries-per-second estimate, folded on the first call of each second.
  qel::mutex qps_lock;
  std::atomic<qel_stdtime_t> qps_second{0};
  std::atomic<std::uint64_t> qps_count{0};
};

namespace {

void rrl_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void rrl_log(int level, const char *fmt, ...) {
  if (dns_lctx == nullptr || !qel_log_wouldlog(dns_lctx, level)) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  qel_log_write(dns_lctx, DNS_LOGCATEGORY_RRL, DNS_LOGMODULE_RRL, level, "%s", text);
}

unsigned int pow2_at_least(unsigned int n) {
  unsigned int p = 1;
  while (p < n) p <<= 1;
  return p;
}

// The hash's low bits chose the shard; the bucket takes the high bits of a
// multiplicative mix, so a shard's entries spread over all its buckets.
unsigned int bucket_of(const rrl_shard *shard, std::uint32_t hash) QEL_REQUIRES(shard->lock) {
  unsigned int bits = (unsigned int)__builtin_ctz(shard->nbuckets);
  return bits == 0 ? 0 : (std::uint32_t)(hash * 0x9E3779B1u) >> (32 - bits);
}

// Adds n entries to the shard's free list, and grows its bucket array to
// twice the entries.
bool shard_grow(dns_rrl_table *table, rrl_shard *shard, unsigned int n) QEL_REQUIRES(shard->lock) {
  std::size_t size = sizeof(rrl_block) + sizeof(rrl_entry) * n;
  auto *block = static_cast<rrl_block *>(qel_mem_get(table->mctx, size));
  if (block == nullptr) return false;
  unsigned int nbuckets = pow2_at_least(2 * (shard->nentries + n));
  rrl_entry **buckets = nullptr;
  if (nbuckets != shard->nbuckets) {
    buckets = static_cast<rrl_entry **>(qel_mem_get(table->mctx, sizeof(rrl_entry *) * nbuckets));
    if (buckets == nullptr) {
      qel_mem_put(table->mctx, block, size);
      return false;
    }
  }
  block->next = shard->blocks;
  block->n = n;
  shard->blocks = block;
  rrl_entry *entries = block->entries();
  for (unsigned int i = 0; i < n; i++) {
    new (&entries[i]) rrl_entry{};
    entries[i].hnext = shard->free_list;
    shard->free_list = &entries[i];
  }
  shard->nentries += n;
  if (buckets != nullptr) {
    std::fill(buckets, buckets + nbuckets, nullptr);
    rrl_entry **old = shard->buckets;
    unsigned int oldn = shard->nbuckets;
    shard->buckets = buckets;
    shard->nbuckets = nbuckets;
    for (unsigned int b = 0; b < oldn; b++) {
      for (rrl_entry *e = old[b]; e != nullptr;) {
        rrl_entry *next = e->hnext;
        unsigned int i = bucket_of(shard, e->hash);
        e->hnext = shard->buckets[i];
        shard->buckets[i] = e;
        e = next;
      }
    }
    if (old != nullptr) qel_mem_put(table->mctx, old, sizeof(rrl_entry *) * oldn);
  }
  table->total += (int)n;
  return true;
}

void shard_free(dns_rrl_table *table, rrl_shard *shard) {
  qel::lock_guard guard(shard->lock);
  for (rrl_block *b = shard->blocks; b != nullptr;) {
    rrl_block *next = b->next;
    qel_mem_put(table->mctx, b, sizeof(rrl_block) + sizeof(rrl_entry) * b->n);
    b = next;
  }
  if (shard->buckets != nullptr) qel_mem_put(table->mctx, shard->buckets, sizeof(rrl_entry *) * shard->nbuckets);
}

void table_free(dns_rrl_table *table) {
  for (unsigned int i = 0; i < table->nshards; i++) {
    shard_free(table, &table->shards[i]);
    table->shards[i].~rrl_shard();
  }
  if (table->shards != nullptr) qel_mem_put(table->mctx, table->shards, sizeof(rrl_shard) * table->nshards);
  qel_mem_t *mctx = table->mctx;
  table->~dns_rrl_table();
  qel_mem_putanddetach(&mctx, table, sizeof(dns_rrl_table));
}

dns_rrl_table *table_create(qel_mem_t *mctx, unsigned int nshards, int min_entries) {
  void *mem = qel_mem_get(mctx, sizeof(dns_rrl_table));
  if (mem == nullptr) return nullptr;
  auto *table = new (mem) dns_rrl_table;
  qel_mem_attach(mctx, &table->mctx);
  table->shards = static_cast<rrl_shard *>(qel_mem_get(mctx, sizeof(rrl_shard) * nshards));
  if (table->shards == nullptr) {
    table_free(table);
    return nullptr;
  }
  for (unsigned int i = 0; i < nshards; i++) new (&table->shards[i]) rrl_shard;
  table->nshards = nshards;
  unsigned int each = std::max(1u, (unsigned int)min_entries / nshards);
  for (unsigned int i = 0; i < nshards; i++) {
    rrl_shard *shard = &table->shards[i];
    bool grown;
    {
      qel::lock_guard guard(shard->lock);  // not shared yet: taken for the analysis
      grown = shard_grow(table, shard, each);
    }
    if (!grown) {
      table_free(table);
      return nullptr;
    }
  }
  return table;
}

void lru_unlink(rrl_shard *shard, rrl_entry *e) QEL_REQUIRES(shard->lock) {
  qel_list_unlink(shard->lru, e, &rrl_entry::lru);
}

void lru_push(rrl_shard *shard, rrl_entry *e) QEL_REQUIRES(shard->lock) {
  qel_list_prepend(shard->lru, e, &rrl_entry::lru);
}

void hash_unlink(rrl_shard *shard, rrl_entry *e) QEL_REQUIRES(shard->lock) {
  for (rrl_entry **p = &shard->buckets[bucket_of(shard, e->hash)]; *p != nullptr; p = &(*p)->hnext) {
    if (*p == e) {
      *p = e->hnext;
      return;
    }
  }
}

int scaled_rate(const dns_rrl_rate_t *rate) { return __atomic_load_n(&rate->scaled, __ATOMIC_RELAXED); }

// What a limited response did to its account, for the caller's text.
struct charge_result {
  bool limited = false;
  std::uint32_t nlimited = 0;
  bool write_text = false;
  std::uint32_t notlogged = 0;
};

// Finds or makes the key's account and charges one response against `rate`.
// Messages about the table are logged after the shard's lock is released.
charge_result charge(dns_rrl_t *rrl, const rrl_key &key, int rate, qel_stdtime_t now, bool wouldlog) {
  dns_rrl_table *table = rrl->table;
  std::uint32_t hash = qel_hash_calc(reinterpret_cast<const unsigned char *>(&key), sizeof(key), true);
  rrl_shard *shard = &table->shards[hash & (table->nshards - 1)];
  charge_result out;
  unsigned int grown_from = 0, grown_to = 0;
  qel_stdtime_t reused_age = 0;
  bool reused_full = false;
  {
    qel::lock_guard guard(shard->lock);
    rrl_entry *e = shard->buckets[bucket_of(shard, hash)];
    while (e != nullptr && (e->hash != hash || std::memcmp(&e->key, &key, sizeof(key)) != 0)) e = e->hnext;
    if (e != nullptr) {
      lru_unlink(shard, e);
      if (now > e->last) {
        std::int64_t credit = (std::int64_t)(now - e->last) * rate + e->balance;
        e->balance = (int)std::min<std::int64_t>(rate, credit);
      }
    } else {
      rrl_entry *tail = shard->lru.tail;
      if (tail != nullptr && now > tail->last && now - tail->last > (qel_stdtime_t)rrl->window) {
        e = tail;  // idle longer than the window: its balance is full again
      } else if (shard->free_list == nullptr) {
        int room = rrl->max_entries - table->total.load();
        unsigned int more = std::min<unsigned int>(shard->nentries, room > 0 ? (unsigned int)room : 0u);
        if (more > 0) {
          grown_from = (unsigned int)table->total.load();
          if (shard_grow(table, shard, more)) grown_to = (unsigned int)table->total.load();
        }
        if (shard->free_list == nullptr && tail != nullptr) {
          e = tail;
          reused_full = true;
          reused_age = now > tail->last ? now - tail->last : 0;
        }
      }
      if (e == nullptr) {
        e = shard->free_list;
        shard->free_list = e->hnext;
      } else {
        lru_unlink(shard, e);
        hash_unlink(shard, e);
      }
      *e = rrl_entry{};
      e->key = key;
      e->hash = hash;
      e->in_use = true;
      e->balance = rate;
      unsigned int b = bucket_of(shard, hash);
      e->hnext = shard->buckets[b];
      shard->buckets[b] = e;
    }
    e->last = std::max(e->last, now);
    lru_push(shard, e);

    e->balance--;
    int lowest = -rrl->window * rate;
    if (e->balance < lowest) e->balance = lowest;
    if (e->balance >= 0) {
      e->nlimited = 0;
    } else {
      out.limited = true;
      out.nlimited = ++e->nlimited;
      if (wouldlog) {
        if (!e->everlogged || now >= e->logged + (qel_stdtime_t)rrl->window) {
          out.write_text = true;
          out.notlogged = e->notlogged;
          e->everlogged = true;
          e->logged = now;
          e->notlogged = 0;
        } else {
          e->notlogged++;
        }
      }
    }
  }
  if (grown_to != 0) rrl_log(QEL_LOG_INFO, msg_grown, grown_from, grown_to);
  if (reused_full) {
    qel_stdtime_t last = table->full_logged.load();
    if ((last == 0 || now >= last + 60) && table->full_logged.compare_exchange_strong(last, now))
      rrl_log(QEL_LOG_INFO, msg_full, (unsigned int)reused_age);
  }
  return out;
}

void rescale(dns_rrl_t *rrl, dns_rrl_rate_t *rate, double scale) {
  if (rate->rate == 0) return;
  int scaled = std::max(1, (int)(rate->rate * scale));
  int old = scaled_rate(rate);
  if (scaled == old) return;
  __atomic_store_n(&rate->scaled, scaled, __ATOMIC_RELAXED);
  rrl_log(QEL_LOG_INFO, msg_scaled, rate->str, old, scaled, rrl->qps);
}

// Folds the responses of the seconds gone by into the estimate, once per
// new second, and scales the rates by it when qps-scale is set.
void update_qps(dns_rrl_t *rrl, qel_stdtime_t now) {
  dns_rrl_table *table = rrl->table;
  qel_stdtime_t second = table->qps_second.load(std::memory_order_relaxed);
  if (second == now) return;
  if (!table->qps_lock.try_lock()) return;
  qel::lock_guard guard(table->qps_lock, std::adopt_lock);
  second = table->qps_second.load();
  if (second == now) return;
  table->qps_second.store(now);
  if (second == 0 || now < second) return;  // the first second, or a clock that went back
  std::uint64_t count = table->qps_count.exchange(0);
  rrl->qps = (rrl->qps + (double)count / (double)(now - second)) / 2;
  if (rrl->qps_scale <= 0) return;
  double scale = std::min(1.0, rrl->qps_scale / rrl->qps);
  for (dns_rrl_rate_t *rate : {&rrl->responses_per_second, &rrl->referrals_per_second, &rrl->nodata_per_second,
                               &rrl->nxdomains_per_second, &rrl->errors_per_second, &rrl->all_per_second,
                               &rrl->slip})
    rescale(rrl, rate, scale);
}

std::uint64_t name_digest(const dns_name_t *name) {
  if (name == nullptr) return 0;
  qel_region_t r;
  dns_name_toregion(name, &r);
  unsigned char buf[1 + 255];
  unsigned int len = std::min(r.length, 255u);
  std::memcpy(buf + 1, r.base, len);
  buf[0] = 'a';
  std::uint64_t high = qel_hash_calc(buf, len + 1, false);
  buf[0] = 'b';
  std::uint64_t low = qel_hash_calc(buf, len + 1, false);
  return (high << 32 | low) | 1;  // never 0, which means no name
}

// The client's network, masked; an IPv4-mapped IPv6 address counts as IPv4.
void client_network(const dns_rrl_t *rrl, const qel_sockaddr_t *addr, rrl_key *key) {
  if (qel_sockaddr_pf(addr) == PF_INET6) {
    const unsigned char *b = addr->type.sin6.sin6_addr.s6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&addr->type.sin6.sin6_addr)) {
      key->ipv6 = 1;
      for (int i = 0; i < 4; i++) {
        std::uint32_t w = (std::uint32_t)b[4 * i] << 24 | (std::uint32_t)b[4 * i + 1] << 16 |
                          (std::uint32_t)b[4 * i + 2] << 8 | b[4 * i + 3];
        key->net[i] = w & rrl->ipv6_mask[i];
      }
      return;
    }
    key->net[0] = ((std::uint32_t)b[12] << 24 | (std::uint32_t)b[13] << 16 | (std::uint32_t)b[14] << 8 | b[15]) &
                  rrl->ipv4_mask;
    return;
  }
  key->net[0] = ntohl(addr->type.sin.sin_addr.s_addr) & rrl->ipv4_mask;
}

void make_text(const dns_rrl_t *rrl, const rrl_key &key, rrl_kind kind, const dns_name_t *qname,
               dns_rdataclass_t rdclass, dns_rdatatype_t qtype, bool slip, std::uint32_t notlogged, char *buf,
               unsigned int len) {
  char net[INET6_ADDRSTRLEN];
  int prefix;
  if (key.ipv6 != 0) {
    unsigned char b[16];
    for (int i = 0; i < 4; i++) {
      b[4 * i] = (unsigned char)(key.net[i] >> 24);
      b[4 * i + 1] = (unsigned char)(key.net[i] >> 16);
      b[4 * i + 2] = (unsigned char)(key.net[i] >> 8);
      b[4 * i + 3] = (unsigned char)key.net[i];
    }
    inet_ntop(AF_INET6, b, net, sizeof(net));
    prefix = rrl->ipv6_prefixlen;
  } else {
    std::uint32_t a = htonl(key.net[0]);
    inet_ntop(AF_INET, &a, net, sizeof(net));
    prefix = rrl->ipv4_prefixlen;
  }
  char what[DNS_NAME_FORMATSIZE + 80] = "";
  if (kind != kind_error && kind != kind_all && qname != nullptr) {
    char name[DNS_NAME_FORMATSIZE], cls[32], type[32] = "";
    dns_name_format(qname, name, sizeof(name));
    dns_rdataclass_format(rdclass, cls, sizeof(cls));
    if (kind == kind_response || kind == kind_nodata) {
      type[0] = ' ';
      dns_rdatatype_format(qtype, type + 1, sizeof(type) - 1);
    }
    std::snprintf(what, sizeof(what), " for %s %s%s", name, cls, type);
  }
  char held[32] = "";
  if (notlogged > 0) std::snprintf(held, sizeof(held), " (%u not logged)", notlogged);
  std::snprintf(buf, len, "%slimit %s responses to %s/%d%s (%s)%s", rrl->log_only ? "would " : "", kind_words[kind],
                net, prefix, what, slip ? "slip" : "drop", held);
}

}  // namespace

qel_result_t dns_rrl_init(dns_rrl_t **rrlp, dns_view_t *view, int min_entries) {
  REQUIRE(rrlp != nullptr && *rrlp == nullptr);
  REQUIRE(DNS_VIEW_VALID(view));
  if (min_entries < 1) min_entries = 1;
  dns_rrl_t *rrl = qel_mem_new<dns_rrl_t>(view->mctx);
  if (rrl == nullptr) return QEL_R_NOMEMORY;
  *rrl = dns_rrl_t{};
  qel_mem_attach(view->mctx, &rrl->mctx);
  rrl->responses_per_second.str = "responses-per-second";
  rrl->referrals_per_second.str = "referrals-per-second";
  rrl->nodata_per_second.str = "nodata-per-second";
  rrl->nxdomains_per_second.str = "nxdomains-per-second";
  rrl->errors_per_second.str = "errors-per-second";
  rrl->all_per_second.str = "all-per-second";
  rrl->slip = {2, 2, "slip"};
  rrl->window = 15;
  rrl->qps = 1.0;
  rrl->ipv4_prefixlen = 24;
  rrl->ipv4_mask = 0xFFFFFF00u;
  rrl->ipv6_prefixlen = 56;
  rrl->ipv6_mask[0] = 0xFFFFFFFFu;
  rrl->ipv6_mask[1] = 0xFFFFFF00u;
  rrl->min_entries = min_entries;
  rrl->max_entries = std::max(20000, min_entries);

  unsigned int cpus = qel_os_ncpus();
  unsigned int nshards = pow2_at_least(4 * cpus);
  while (nshards > 1 && nshards > (unsigned int)min_entries) nshards >>= 1;
  rrl->table = table_create(rrl->mctx, nshards, min_entries);
  if (rrl->table == nullptr) {
    qel_mem_deleteanddetach(rrl);
    return QEL_R_NOMEMORY;
  }
  view->rrl = rrl;
  *rrlp = rrl;
  return QEL_R_SUCCESS;
}

void dns_rrl_setoneshard(dns_rrl_t *rrl) {
  dns_rrl_table *table = table_create(rrl->mctx, 1, rrl->min_entries);
  RUNTIME_CHECK(table != nullptr);
  table_free(rrl->table);
  rrl->table = table;
}

void dns_rrl_view_destroy(dns_view_t *view) {
  dns_rrl_t *rrl = view->rrl;
  if (rrl == nullptr) return;
  view->rrl = nullptr;
  if (rrl->exempt != nullptr) dns_acl_detach(&rrl->exempt);
  if (rrl->table != nullptr) table_free(rrl->table);
  qel_mem_deleteanddetach(rrl);
}

dns_rrl_result_t dns_rrl(dns_view_t *view, const qel_sockaddr_t *client_addr, bool is_tcp, dns_rdataclass_t rdclass,
                         dns_rdatatype_t qtype, const dns_name_t *qname, qel_result_t resp_result, qel_stdtime_t now,
                         bool wouldlog, char *log_buf, unsigned int log_buf_len) {
  dns_rrl_t *rrl = view->rrl;
  REQUIRE(rrl != nullptr);
  if (log_buf != nullptr && log_buf_len > 0) log_buf[0] = '\0';
  if (is_tcp) return DNS_RRL_RESULT_OK;
  if (rrl->exempt != nullptr) {
    qel_netaddr_t netaddr;
    qel_netaddr_fromsockaddr(&netaddr, client_addr);
    int match = 0;
    if (dns_acl_match(&netaddr, nullptr, rrl->exempt, &view->aclenv, &match, nullptr) == QEL_R_SUCCESS && match > 0)
      return DNS_RRL_RESULT_OK;
  }
  update_qps(rrl, now);
  rrl->table->qps_count.fetch_add(1, std::memory_order_relaxed);

  rrl_kind kind;
  const dns_rrl_rate_t *rate;
  switch (resp_result) {
    case QEL_R_SUCCESS: kind = kind_response; rate = &rrl->responses_per_second; break;
    case DNS_R_NXRRSET: kind = kind_nodata; rate = &rrl->nodata_per_second; break;
    case DNS_R_DELEGATION: kind = kind_referral; rate = &rrl->referrals_per_second; break;
    case DNS_R_NXDOMAIN: kind = kind_nxdomain; rate = &rrl->nxdomains_per_second; break;
    default: kind = kind_error; rate = &rrl->errors_per_second; break;
  }

  rrl_key key{};
  client_network(rrl, client_addr, &key);
  key.rdclass = rdclass;

  charge_result limited;
  rrl_key limited_key{};
  rrl_kind limited_kind = kind;
  int r = scaled_rate(rate);
  if (r > 0) {
    key.kind = kind;
    key.qtype = kind == kind_response || kind == kind_nodata ? qtype : 0;
    key.name = kind == kind_error ? 0 : name_digest(qname);
    limited = charge(rrl, key, r, now, wouldlog);
    limited_key = key;
  }
  int all = scaled_rate(&rrl->all_per_second);
  if (all > 0) {
    rrl_key allkey{};
    std::memcpy(allkey.net, key.net, sizeof(key.net));
    allkey.ipv6 = key.ipv6;
    allkey.rdclass = rdclass;
    allkey.kind = kind_all;
    charge_result byall = charge(rrl, allkey, all, now, wouldlog);
    if (byall.limited && !limited.limited) {
      limited = byall;
      limited_key = allkey;
      limited_kind = kind_all;
    }
  }
  if (!limited.limited) return DNS_RRL_RESULT_OK;

  int slip = scaled_rate(&rrl->slip);
  bool slipped = slip > 0 && limited.nlimited % (std::uint32_t)slip == 0;
  if (limited.write_text && log_buf != nullptr && log_buf_len > 0)
    make_text(rrl, limited_key, limited_kind, qname, rdclass, qtype, slipped, limited.notlogged, log_buf,
              log_buf_len);
  return slipped ? DNS_RRL_RESULT_SLIP : DNS_RRL_RESULT_DROP;
}
