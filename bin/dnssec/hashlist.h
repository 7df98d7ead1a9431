// The signer's owner-hash list: the raw NSEC3 hashes of every name a chain
// covers, each followed by a flag byte (0 a real owner, 1 the speculative
// hash of a wildcard that does not exist), sorted for binary search.
#pragma once

#include <dns/name.h>

#include <cstddef>

struct hashlist_t {
  unsigned char *hashbuf;
  std::size_t entries;
  std::size_t size;
  std::size_t length;  // bytes per entry: hash length + 1
};

void hashlist_init(hashlist_t *l, unsigned int nodes, unsigned int length);
// Frees the storage.
void hashlist_free(hashlist_t *l);
void hashlist_add(hashlist_t *l, const unsigned char *hash, std::size_t len);
void hashlist_add_dns_name(hashlist_t *l, const dns_name_t *name, unsigned int hashalg, unsigned int iterations,
                           const unsigned char *salt, std::size_t salt_len, bool speculative);
int hashlist_comp(const void *a, const void *b);
// On `nworkers` threads, this one among them, where the list is long.
void hashlist_sort(hashlist_t *l, unsigned int nworkers = 1);
// After sorting: two real entries with one hash.
bool hashlist_hasdup(hashlist_t *l);
// The real entry after `hash` (hash + a zero flag byte, which must be in the
// list), circularly.
const unsigned char *hashlist_findnext(const hashlist_t *l, const unsigned char *hash);
bool hashlist_exists(const hashlist_t *l, const unsigned char *hash);
