// Key lists of the signing tools: the keys of a zone found in a key
// directory, each with the hints of its timing metadata.

#include <dns/dnsseckey.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/dir.h>
#include <qel/list.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Finds the private key files in a directory that belong to one zone and turns each into a list
// entry carrying publish, sign and remove hints. dns_dnssec_findmatchingkeys reads the directory;
// a file name that parse_keyfilename accepts for the origin leads to loading the key, and
// dns_dnsseckey_create wraps it, taking the hints from its times against the clock at that moment.
// Ownership moves along: the key passes into the entry, the entry into the caller's list, and
// dns_dnsseckeylist_clear releases both.
bool timeset(const dst_key_t *key, int type, qel_stdtime_t *when) {
  return dst_key_gettime(key, type, when) == QEL_R_SUCCESS;
}

// Hints from the key's times: publish when Publish or Activate has come and
// Delete has not; sign while active; remove once Delete has come. A key
// without timing metadata (as of format 1.2) is published and signs.
void set_hints(dns_dnsseckey_t *dk, qel_stdtime_t now) {
  qel_stdtime_t publish = 0, active = 0, inactive = 0, remove = 0, revoke = 0;
  bool pubset = timeset(dk->key, DST_TIME_PUBLISH, &publish);
  bool actset = timeset(dk->key, DST_TIME_ACTIVATE, &active);
  bool revset = timeset(dk->key, DST_TIME_REVOKE, &revoke);
  bool inactset = timeset(dk->key, DST_TIME_INACTIVE, &inactive);
  bool delset = timeset(dk->key, DST_TIME_DELETE, &remove);
  dk->legacy = !pubset && !actset && !revset && !inactset && !delset;
  if (dk->legacy) {
    dk->hint_publish = dk->hint_sign = true;
    dk->hint_remove = false;
    return;
  }
  // Removal is settled first because it vetoes the other two. With publish 100, activate 200,
  // inactive 300 and delete 400, the key is only published at 150, publishes and signs at 250, is
  // only published again at 350, and at 400 is marked for removal alone; a time equal to now has
  // come.
  dk->hint_remove = delset && remove <= now;
  dk->hint_publish = !dk->hint_remove && ((pubset && publish <= now) || (actset && active <= now));
  dk->hint_sign = !dk->hint_remove && actset && active <= now && !(inactset && inactive <= now);
}

bool all_digits(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!isdigit((unsigned char)p[i]))
      return false;
  return true;
}

// "K<name>+<alg>+<id>.private": the owner name text, algorithm and tag.
bool parse_keyfilename(const char *file, size_t length, dns_name_t *name, unsigned int *alg, dns_keytag_t *id) {
  static const char suffix[] = ".private";
  const size_t slen = sizeof(suffix) - 1;
  // K, at least one character of name, "+ddd+ddddd", suffix.
  if (length < 1 + 1 + 10 + slen || file[0] != 'K' || memcmp(file + length - slen, suffix, slen) != 0)
    return false;
  // In Kexample.com.+008+12345.private the tail is "+008+12345": the plus signs sit at 0 and 4,
  // the algorithm at 1 to 3 and the tag at 5 to 9, giving 8 and 12345.
  const char *tail = file + length - slen - 10;
  if (tail[0] != '+' || tail[4] != '+' || !all_digits(tail + 1, 3) || !all_digits(tail + 5, 5))
    return false;
  unsigned int a = (unsigned)(tail[1] - '0') * 100 + (unsigned)(tail[2] - '0') * 10 + (unsigned)(tail[3] - '0');
  unsigned long t = strtoul(std::string(tail + 5, 5).c_str(), nullptr, 10);
  // Three digits reach 999 and five reach 99999, so the digit tests alone do not keep the values
  // within an octet and 16 bits.
  if (a > 255 || t > 65535)
    return false;
  qel_buffer_t source;
  qel_buffer_init(&source, const_cast<char *>(file + 1), (unsigned int)(tail - file - 1));
  qel_buffer_add(&source, (unsigned int)(tail - file - 1));
  if (dns_name_fromtext(name, &source, dns_rootname, 0, nullptr) != QEL_R_SUCCESS)
    return false;
  *alg = a;
  *id = (dns_keytag_t)t;
  return true;
}

}  // namespace

void dns_dnsseckeylist_init(dns_dnsseckeylist_t *list) {
  REQUIRE(list != nullptr);
  list->head = list->tail = nullptr;
}

void dns_dnsseckeylist_append(dns_dnsseckeylist_t *list, dns_dnsseckey_t *entry) {
  REQUIRE(list != nullptr && entry != nullptr);
  qel_list_append(*list, entry, &dns_dnsseckey_t::link);
}

void dns_dnsseckeylist_unlink(dns_dnsseckeylist_t *list, dns_dnsseckey_t *entry) {
  REQUIRE(list != nullptr && entry != nullptr);
  qel_list_unlink(*list, entry, &dns_dnsseckey_t::link);
}

// Each entry is unlinked before it is destroyed, since the link fields live inside the memory
// being given back.
void dns_dnsseckeylist_clear(dns_dnsseckeylist_t *list, qel_mem_t *mctx) {
  REQUIRE(list != nullptr);
  while (list->head != nullptr) {
    dns_dnsseckey_t *dk = list->head;
    dns_dnsseckeylist_unlink(list, dk);
    dns_dnsseckey_destroy(mctx, &dk);
  }
}

// On success the key belongs to the new entry and *dstkey is null. When memory runs out *dstkey is
// left as it was, so the caller still has to free it, as dns_dnssec_findmatchingkeys does.
qel_result_t dns_dnsseckey_create(qel_mem_t *mctx, dst_key_t **dstkey, dns_dnsseckey_t **dkp) {
  REQUIRE(dstkey != nullptr && *dstkey != nullptr);
  REQUIRE(dkp != nullptr && *dkp == nullptr);
  auto *dk = static_cast<dns_dnsseckey_t *>(qel_mem_get(mctx, sizeof(dns_dnsseckey_t)));
  if (dk == nullptr)
    return QEL_R_NOMEMORY;
  memset(dk, 0, sizeof(*dk));
  dk->key = *dstkey;
  *dstkey = nullptr;
  dk->index = -1;
  dk->source = dns_keysource_unknown;
  dk->ksk = (dst_key_flags(dk->key) & DNS_KEYFLAG_KSK) != 0;
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  set_hints(dk, now);
  *dkp = dk;
  return QEL_R_SUCCESS;
}

void dns_dnsseckey_destroy(qel_mem_t *mctx, dns_dnsseckey_t **dkp) {
  REQUIRE(dkp != nullptr && *dkp != nullptr);
  dns_dnsseckey_t *dk = *dkp;
  *dkp = nullptr;
  if (dk->key != nullptr)
    dst_key_free(&dk->key);
  qel_mem_put(mctx, dk, sizeof(*dk));
}

// Adds to whatever the list already holds. A null directory is searched as the current one, and no
// match gives QEL_R_NOTFOUND.
qel_result_t dns_dnssec_findmatchingkeys(const dns_name_t *origin, const char *directory, qel_mem_t *mctx,
                                         dns_dnsseckeylist_t *list) {
  REQUIRE(origin != nullptr && list != nullptr);
  qel_dir_t dir;
  qel_dir_init(&dir);
  qel_result_t result = qel_dir_open(&dir, directory != nullptr ? directory : ".");
  if (result != QEL_R_SUCCESS)
    return result;
  bool found = false;
  result = QEL_R_SUCCESS;
  while (qel_dir_read(&dir) == QEL_R_SUCCESS) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    unsigned int alg;
    dns_keytag_t id;
    if (!parse_keyfilename(dir.entry.name, dir.entry.length, name, &alg, &id) || !dns_name_equal(name, origin))
      continue;
    dst_key_t *key = nullptr;
    // A pair that does not load (broken, or another key's tag) is not one of ours.
    // By the entry's own name: the owner's case in it may differ from origin's.
    if (dst_key_fromtarnsrvfile(dir.entry.name, directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &key) !=
        QEL_R_SUCCESS)
      continue;
    // The loaded key must agree with its file name in tag, algorithm and owner, so that a renamed
    // file is not taken for another key.
    if (dst_key_id(key) != id || dst_key_alg(key) != alg || !dns_name_equal(dst_key_name(key), origin)) {
      dst_key_free(&key);
      continue;
    }
    dns_dnsseckey_t *dk = nullptr;
    result = dns_dnsseckey_create(mctx, &key, &dk);
    if (result != QEL_R_SUCCESS) {
      dst_key_free(&key);
      break;
    }
    dk->source = dns_keysource_repository;
    dns_dnsseckeylist_append(list, dk);
    found = true;
  }
  qel_dir_close(&dir);
  if (result != QEL_R_SUCCESS)
    return result;
  return found ? QEL_R_SUCCESS : QEL_R_NOTFOUND;
}
