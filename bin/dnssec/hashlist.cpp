// The signer's owner-hash list.

#include "hashlist.h"

#include "dnssectool.h"

#include <qel/assertions.h>
#include <qel/iterated_hash.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace {
// Entry length of the list being sorted or searched (qsort/bsearch take no context).
thread_local std::size_t compare_length;
}  // namespace

// Here `length` is the hash alone; the stored entry length is one more, for the flag byte, so
// 20-byte hashes give 21-byte entries. With zero `nodes`, or when malloc fails, the list is simply
// left without storage. Neither is an error, because hashlist_add grows from null: realloc of a
// null pointer acts as malloc.
void hashlist_init(hashlist_t *l, unsigned int nodes, unsigned int length) {
  l->entries = 0;
  l->length = length + 1;
  l->hashbuf = nullptr;
  l->size = 0;
  if (nodes != 0) {
    l->hashbuf = static_cast<unsigned char *>(malloc((std::size_t)nodes * l->length));
    if (l->hashbuf != nullptr)
      l->size = nodes;
  }
}

void hashlist_free(hashlist_t *l) {
  free(l->hashbuf);
  l->hashbuf = nullptr;
  l->entries = l->size = 0;
}

// Takes a whole entry, flag byte included. A shorter one is padded with zeros, so a missing flag
// reads as a real owner. Appending ignores the order, so sort again before any lookup.
void hashlist_add(hashlist_t *l, const unsigned char *hash, std::size_t len) {
  REQUIRE(len <= l->length);
  if (l->entries == l->size) {
    // The added 100 lets growth start from size 0: 0, 100, 300, 700. realloc may move the buffer,
    // so an entry pointer got from hashlist_findnext must not be kept across an add.
    std::size_t size = l->size * 2 + 100;
    auto *p = static_cast<unsigned char *>(realloc(l->hashbuf, size * l->length));
    if (p == nullptr)
      fatal("unable to grow hashlist: out of memory");
    l->hashbuf = p;
    l->size = size;
  }
  unsigned char *entry = l->hashbuf + l->entries * l->length;
  memset(entry, 0, l->length);
  memcpy(entry, hash, len);
  l->entries++;
}

void hashlist_add_dns_name(hashlist_t *l, const dns_name_t *name, unsigned int hashalg, unsigned int iterations,
                           const unsigned char *salt, std::size_t salt_len, bool speculative) {
  unsigned char hash[QEL_ITERATEDHASH_MAXLENGTH + 1];
  qel_region_t r;
  dns_name_toregion(name, &r);
  int len = qel_iterated_hash(hash, hashalg, (int)iterations, salt, (int)salt_len, r.base, (int)r.length);
  // A digest of another length would put the flag byte where the searches don't look for it.
  INSIST(len > 0 && (std::size_t)len == l->length - 1);
  if (verbose > 0) {
    char nametext[DNS_NAME_FORMATSIZE];
    dns_name_format(name, nametext, sizeof(nametext));
    for (int i = 0; i < len; i++)
      fprintf(stderr, "%02x", hash[i]);
    fprintf(stderr, " %s\n", nametext);
  }
  // The array has one byte beyond the longest hash for this flag, and `len` grows to cover it.
  hash[len++] = speculative ? 1 : 0;
  hashlist_add(l, hash, (std::size_t)len);
}

// The flag byte takes part in the comparison, so under one hash the real entries (0) sort before
// the speculative ones (1). The caller's thread must have set compare_length first.
int hashlist_comp(const void *a, const void *b) { return memcmp(a, b, compare_length); }

void hashlist_sort(hashlist_t *l, unsigned int nworkers) {
  compare_length = l->length;
  // Hashes spread evenly over their first byte: the list is dealt out by it
  // into 256 runs, which are sorted each on its own, on several threads.
  constexpr std::size_t buckets = 256;
  // Stays null for a single worker, for fewer than 4096 entries (16 * 256) or when malloc fails;
  // all three end in the plain qsort of the whole list.
  unsigned char *dealt = nullptr;
  if (nworkers > 1 && l->entries >= 16 * buckets)
    dealt = static_cast<unsigned char *>(malloc(l->size * l->length));
  if (dealt == nullptr) {
    if (l->entries > 1)
      qsort(l->hashbuf, l->entries, l->length, hashlist_comp);
    return;
  }
  // Counts go in one slot late, so the running sum turns start[b] into the first index of run b
  // and start[256] into the entry count. Three entries under byte 0 and two under byte 1 give 0,
  // 3, 5.
  std::size_t start[buckets + 1] = {};
  for (std::size_t i = 0; i < l->entries; i++)
    start[l->hashbuf[i * l->length] + 1]++;
  for (std::size_t b = 0; b < buckets; b++)
    start[b + 1] += start[b];
  std::size_t fill[buckets];
  // A second copy advances while dealing; `start` must stay intact as the bounds of the runs.
  std::copy(start, start + buckets, fill);
  for (std::size_t i = 0; i < l->entries; i++) {
    const unsigned char *entry = l->hashbuf + i * l->length;
    memcpy(dealt + fill[entry[0]]++ * l->length, entry, l->length);
  }
  // The new buffer was allocated for `size` entries, not just those in use, so `size` stays true
  // after the swap.
  free(l->hashbuf);
  l->hashbuf = dealt;

  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // compare_length is thread-local, so each worker has to set its own copy.
    compare_length = l->length;
    // The atomic increment gives each run to one thread, and runs don't overlap, so sorting needs
    // no lock.
    for (std::size_t b = next++; b < buckets; b = next++)
      qsort(l->hashbuf + start[b] * l->length, start[b + 1] - start[b], l->length, hashlist_comp);
  };
  std::vector<std::thread> threads;
  try {
    for (unsigned int w = 1; w < nworkers; w++)
      threads.emplace_back(work);
  } catch (const std::exception &) {
    // No thread (or no room for one): the threads there are, and this one, sort the rest.
  }
  work();
  // The workers refer to this function's locals, so they must end before it returns.
  for (auto &t : threads)
    t.join();
}

// Skips to the first real entry, then compares each later real one with the real one before it.
// Sorting has put equal hashes side by side; speculative entries never count as duplicates.
bool hashlist_hasdup(hashlist_t *l) {
  std::size_t entries = l->entries;
  std::size_t hashlen = l->length - 1;
  const unsigned char *current = l->hashbuf;
  while (entries > 0 && current[hashlen] != 0) {
    current += l->length;
    entries--;
  }
  if (entries < 2)
    return false;
  const unsigned char *next = current + l->length;
  for (entries--; entries > 0; entries--, next += l->length) {
    if (next[hashlen] != 0)
      continue;
    if (memcmp(current, next, hashlen) == 0)
      return true;
    current = next;
  }
  return false;
}

// With real A, speculative B and real C, the entry after A is C and the one after C is A again.
// The entry found has a zero flag itself, so the walk ends even when it's the only real one.
const unsigned char *hashlist_findnext(const hashlist_t *l, const unsigned char *hash) {
  compare_length = l->length;
  const unsigned char *next = static_cast<const unsigned char *>(
      bsearch(hash, l->hashbuf, l->entries, l->length, hashlist_comp));
  INSIST(next != nullptr);
  const unsigned char *last = l->hashbuf + (l->entries - 1) * l->length;
  std::size_t hashlen = l->length - 1;
  do {
    if (next < last)
      next += l->length;
    else
      next = l->hashbuf;
  } while (next[hashlen] != 0);
  return next;
}

// The flag byte must match too: a hash stored only as speculative isn't found when asked for with
// a zero flag.
bool hashlist_exists(const hashlist_t *l, const unsigned char *hash) {
  compare_length = l->length;
  return bsearch(hash, l->hashbuf, l->entries, l->length, hashlist_comp) != nullptr;
}
