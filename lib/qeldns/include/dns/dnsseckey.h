// Key lists of the signing tools: one entry per key of a zone, with the
// hints that its timing metadata gives (publish, sign, remove).
//
//   dns_dnsseckeylist_t keys; dns_dnsseckeylist_init(&keys);
//   r = dns_dnssec_findmatchingkeys(origin, "keys", mctx, &keys);
//   for (dns_dnsseckey_t *k = keys.head; k != nullptr; k = k->link.next) use(k->key);
//   dns_dnsseckeylist_clear(&keys, mctx);
#pragma once

#include <dns/types.h>
#include <dst/dst.h>
#include <qel/stdtime.h>
#include <qel/types.h>

// Where an entry's key came from.
enum dns_keysource_t { dns_keysource_unknown, dns_keysource_repository, dns_keysource_zoneapex, dns_keysource_user };

struct dns_dnsseckey_t {
  dst_key_t *key;
  bool hint_publish;
  bool force_publish;
  bool hint_sign;
  bool force_sign;
  bool hint_remove;
  int index;
  bool ksk;
  bool legacy;  // no timing metadata: published and signing
  dns_keysource_t source;
  struct {
    dns_dnsseckey_t *prev;
    dns_dnsseckey_t *next;
  } link;
};

struct dns_dnsseckeylist_t {
  dns_dnsseckey_t *head;
  dns_dnsseckey_t *tail;
};

void dns_dnsseckeylist_init(dns_dnsseckeylist_t *list);
void dns_dnsseckeylist_append(dns_dnsseckeylist_t *list, dns_dnsseckey_t *entry);
void dns_dnsseckeylist_unlink(dns_dnsseckeylist_t *list, dns_dnsseckey_t *entry);
// Unlinks and destroys every entry.
void dns_dnsseckeylist_clear(dns_dnsseckeylist_t *list, qel_mem_t *mctx);

// A new entry taking over *dstkey (nulled); hints from the key's times now.
[[nodiscard]] qel_result_t dns_dnsseckey_create(qel_mem_t *mctx, dst_key_t **dstkey, dns_dnsseckey_t **dkp);
// Frees the entry and its key; *dkp is nulled. The entry must be unlinked.
void dns_dnsseckey_destroy(qel_mem_t *mctx, dns_dnsseckey_t **dkp);

// Appends to `list` every key of `origin` whose .key and .private files in
// `directory` (null: the working directory) load. QEL_R_NOTFOUND when none
// does; a directory that cannot be read gives its open result.
[[nodiscard]] qel_result_t dns_dnssec_findmatchingkeys(const dns_name_t *origin, const char *directory,
                                                       qel_mem_t *mctx, dns_dnsseckeylist_t *list);
