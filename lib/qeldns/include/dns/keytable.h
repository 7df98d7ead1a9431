// Trust-anchor key tables: DNSSEC keys by owner name, each marked managed or
// trusted. Thread-safe (reader-writer lock); the validator asks them on many
// tasks at once.
//
//   dns_keytable_add(table, false, &key);            // the table takes the key
//   if (dns_keytable_issecuredomain(table, name, &secure) == QEL_R_SUCCESS && secure) ...
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <qel/mem.h>

#include <cstdint>
#include <cstdio>

struct dns_keytable;
using dns_keytable_t = struct dns_keytable;

[[nodiscard]] qel_result_t dns_keytable_create(qel_mem_t *mctx, dns_keytable_t **keytablep);
void dns_keytable_attach(dns_keytable_t *source, dns_keytable_t **targetp);
void dns_keytable_detach(dns_keytable_t **keytablep);

// Takes the key (*keyp becomes null); a key equal to one already held under
// that name is dropped, so duplicates are kept once.
[[nodiscard]] qel_result_t dns_keytable_add(dns_keytable_t *keytable, bool managed, dst_key_t **keyp);
// The key of that name, algorithm and tag, attached (free with dst_key_free);
// QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_keytable_find(dns_keytable_t *keytable, const dns_name_t *keyname,
                                             dns_secalg_t algorithm, std::uint16_t tag, dst_key_t **keyp);
// Calls visit(key, arg) for every key held under exactly that name, under
// the table's read lock (visit must not change the table), until it returns
// true; QEL_R_NOTFOUND when the name holds no keys. Tags collide, so a
// validator compares every key rather than the first of a tag.
using dns_keytable_visit_t = bool (*)(dst_key_t *key, void *arg);
[[nodiscard]] qel_result_t dns_keytable_forkeys(dns_keytable_t *keytable, const dns_name_t *keyname,
                                                dns_keytable_visit_t visit, void *arg);
// The deepest name at or above name that holds keys, into foundname;
// QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_keytable_finddeepestmatch(dns_keytable_t *keytable, const dns_name_t *name,
                                                         dns_name_t *foundname);
// secure: some name at or above name holds a trust anchor.
[[nodiscard]] qel_result_t dns_keytable_issecuredomain(dns_keytable_t *keytable, const dns_name_t *name,
                                                       bool *wantdnssec);
// QEL_R_NOTFOUND when the name holds no keys.
[[nodiscard]] qel_result_t dns_keytable_deletekeynode(dns_keytable_t *keytable, const dns_name_t *keyname);
// The managed keys of keyname become keys[0..nkeys) (taken, each set to
// null); its trusted keys stay. With no keys the name stays as a managed
// trust point without a usable key: names at and below it can no longer
// validate (their answers are bogus, never insecure).
[[nodiscard]] qel_result_t dns_keytable_replacemanaged(dns_keytable_t *keytable, const dns_name_t *keyname,
                                                       dst_key_t **keys, unsigned int nkeys);
// Whether keyname holds managed keys or is a managed trust point without keys.
bool dns_keytable_ismanaged(dns_keytable_t *keytable, const dns_name_t *keyname);
// Calls visit(name, keys, nkeys, arg) with the managed keys of every managed
// trust point (none for one without a usable key), in name order, until it
// returns true (under the read lock: visit must not change the table).
using dns_keytable_namevisit_t = bool (*)(const dns_name_t *name, dst_key_t *const *keys, unsigned int nkeys,
                                          void *arg);
void dns_keytable_formanaged(dns_keytable_t *keytable, dns_keytable_namevisit_t visit, void *arg);
unsigned int dns_keytable_count(dns_keytable_t *keytable);
// One line per key, in name order: "<name>/<algorithm>/<tag> ; managed" or
// "; trusted"; a managed trust point without keys "<name> ; managed, no valid key".
[[nodiscard]] qel_result_t dns_keytable_dump(dns_keytable_t *keytable, std::FILE *fp);
