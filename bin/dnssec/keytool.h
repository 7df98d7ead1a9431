// Rules shared by the key tools (keysmith, keyclock, hsmkey): the date
// options, the flag rules of a new key and its timing metadata.
#pragma once

#include <dns/types.h>
#include <dst/dst.h>

#include <cstdint>

// One of -P, -A, -R, -I, -D: a date, or "none", given at most once.
struct keytool_date_t {
  std::uint32_t value = 0;
  bool given = false;
  bool none = false;
};

// Reads the argument of the date option `letter`.
void keytool_date(keytool_date_t *d, char letter, const char *text, std::uint32_t now);

// The -t key type of a KEY-record key: flag bits, and an unset size made 0
// for a key without authentication and confidentiality.
void keytool_keytype(const char *type, unsigned int filetype, std::uint32_t *flags, int *size);

struct keytool_flags_t {
  const char *nametype = nullptr;
  unsigned int filetype = 0;
  int signatory = 0;
  std::uint32_t kskflag = 0;
  std::uint32_t revflag = 0;
  int protocol = -1;
  int size = -1;
  unsigned int alg = 0;
  const char *algtext = nullptr;
  bool dh_only_zone = false;  // the zone-key rule refuses DH alone (hsmkey)
};

// Flag rules 1 and 3 to 6: name type, strength or KSK/REVOKE, protocol,
// null key, zone key. Adds to *flags and fixes an unset protocol.
void keytool_flagrules(keytool_flags_t *f, std::uint32_t *flags);

bool keytool_ishmac(unsigned int alg);

struct keytool_times_t {
  std::uint32_t now = 0;
  keytool_date_t publish, activate, revoke, inactive, remove;
  bool genonly = false;
  bool oldstyle = false;
  bool ksk = false;              // -f KSK was given
  bool warn_delete = true;       // warn of deletion before inactivation
};

// The date options of a new key: true when `letter` is one of -P, -A, -R,
// -I, -D (and its argument was read into t).
bool keytool_dateoption(keytool_times_t *t, int letter, const char *text, std::uint32_t now);

// Writes the new key's files into directory and prints its base file name
// (K<name>+<alg>+<id>) on standard output; every failure is fatal.
void keytool_writekey(dst_key_t *key, unsigned int options, const char *directory);

// The new-key timing rules (or the old-style rules with -C).
void keytool_settimes(dst_key_t *key, const keytool_times_t *t);
