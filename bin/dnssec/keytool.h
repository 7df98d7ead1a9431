// Rules shared by the key tools (keysmith, keyclock, hsmkey): the date
// options and the other options of a new key, the flag rules of a new key
// and its timing metadata.
#pragma once

#include "dnssectool.h"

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

// The -a algorithm name of a new key: without -a the default (NSEC3RSASHA1
// with -3, else RSASHA1) is put in *algname (an allocation of its own). Plain
// RSA is refused with advice, and the program exits with status 1.
void keytool_algname(char **algname, bool use_nsec3);
// The DNSSEC algorithm of that name; an unknown name is fatal.
unsigned int keytool_secalg(char *algname);
// `name` becomes the owner of a new key given as `operand`; fatal when it is
// no name.
void keytool_keyname(const char *operand, dns_name_t *name);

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

// What the options that keysmith and hsmkey share set for a new key.
struct keytool_newkey_t {
  const char *nametype = nullptr;
  const char *type = nullptr;
  const char *classname = nullptr;
  const char *directory = nullptr;
  const char *engine = nullptr;
  std::uint32_t kskflag = 0;
  std::uint32_t revflag = 0;
  bool use_nsec3 = false;
  bool setttl = false;
  dns_ttl_t ttl = 0;
  keytool_times_t times;
};

// Adds their rows to a tool's table: -3, -C, -c, -E, -f, -G, -K, -L, -n,
// -t, -v, -h, the refused -F and the dates -P, -A, -R, -I, -D (relative to
// k->times.now).
void keytool_newkey_options(keytool_newkey_t *k, tool_options *table);

// Writes the new key's files into directory and prints its base file name
// (K<name>+<alg>+<id>) on standard output; every failure is fatal.
void keytool_writekey(dst_key_t *key, unsigned int options, const char *directory);

// The new-key timing rules (or the old-style rules with -C).
void keytool_settimes(dst_key_t *key, const keytool_times_t *t);
