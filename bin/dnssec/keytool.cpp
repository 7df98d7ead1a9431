// Rules shared by the key tools: date options, flag rules, new-key times.

#include "keytool.h"

#include "dnssectool.h"

#include <dns/name.h>
#include <dns/secalg.h>
#include <qel/buffer.h>
#include <qel/result.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Holds the steps by which a new key's options become settings, flags and times, with bad input
// ending the program through fatal. keytool_newkey_options adds handlers that fill a
// keytool_newkey_t during parsing, with dates going through the function below. The name,
// algorithm and type helpers then interpret the text, and keytool_flagrules combines the results
// into the key's flag bits. Once a key exists, keytool_settimes stores its dates and
// keytool_writekey saves it. A date is tracked as given, none or unset, and the unset state is
// what lets defaults apply later.
void keytool_date(keytool_date_t *d, char letter, const char *text, std::uint32_t now) {
  if (d->given || d->none)
    fatal("-%c specified more than once", letter);
  if (strcasecmp(text, "none") == 0) {
    d->none = true;
  } else {
    d->value = strtotime(text, now, now);
    d->given = true;
  }
}

void keytool_algname(char **algname, bool use_nsec3) {
  if (*algname == nullptr) {
    *algname = strdup(use_nsec3 ? "NSEC3RSASHA1" : "RSASHA1");
    if (*algname == nullptr)
      fatal("strdup failed");
    if (verbose > 0)
      fprintf(stderr, "no algorithm specified; defaulting to %s\n", *algname);
  }
  // The whole name is compared, ignoring case, so "rsa" stops here while "RSAMD5" goes through.
  if (strcasecmp(*algname, "RSA") == 0) {
    fprintf(stderr, "The use of RSA (RSAMD5) is not recommended.\n"
                    "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n");
    exit(1);
  }
}

void keytool_keyname(const char *operand, dns_name_t *name) {
  qel_buffer_t buf;
  qel_buffer_init(&buf, const_cast<char *>(operand), (unsigned int)strlen(operand));
  // The buffer lies directly over the operand, without a copy. A new buffer counts as empty, so
  // the text must be marked as filled before the parser can read it.
  qel_buffer_add(&buf, (unsigned int)strlen(operand));
  // The root name serves as origin, so a name typed without a final dot is still absolute:
  // "example.com" becomes "example.com.".
  qel_result_t result = dns_name_fromtext(name, &buf, dns_rootname, 0, nullptr);
  if (result != QEL_R_SUCCESS)
    fatal("invalid key name %s: %s", operand, qel_result_totext(result));
}

unsigned int keytool_secalg(char *algname) {
  dns_secalg_t alg;
  qel_textregion_t r = {algname, (unsigned int)strlen(algname)};
  if (dns_secalg_fromtext(&alg, &r) != QEL_R_SUCCESS)
    fatal("unknown algorithm %s", algname);
  return alg;
}

// Appends rows whose handlers write through k, so k must outlive the table's use. The date
// handlers look up t->now when they run, not when the table is built, which lets the caller set
// the time after this call but before parsing.
void keytool_newkey_options(keytool_newkey_t *k, tool_options *table) {
  keytool_times_t *t = &k->times;
  auto date = [t](char letter, keytool_date_t *d) {
    return tool_option{letter, true, [t, letter, d](const char *arg) { keytool_date(d, letter, arg, t->now); }};
  };
  const tool_options rows = {
      {'3', false, [k](const char *) { k->use_nsec3 = true; }},
      {'C', false, [t](const char *) { t->oldstyle = true; }},
      {'c', true, [k](const char *arg) { k->classname = arg; }},
      {'E', true, [k](const char *arg) { k->engine = arg; }},
      {'f', true,
       [k](const char *arg) {
         // The first letter alone decides, in either case: "KSK" and "k" mean the same. Empty text
         // yields a NUL and is refused as unknown.
         int c = toupper((unsigned char)arg[0]);
         if (c == 'K')
           k->kskflag = DNS_KEYFLAG_KSK;
         else if (c == 'R')
           k->revflag = DNS_KEYFLAG_REVOKE;
         else
           fatal("unknown flag '%s'", arg);
       }},
      {'G', false, [t](const char *) { t->genonly = true; }},
      {'K', true,
       [k](const char *arg) {
         k->directory = arg;
         qel_result_t r = try_dir(arg);
         if (r != QEL_R_SUCCESS)
           fatal("cannot open directory %s: %s", arg, qel_result_totext(r));
       }},
      ttl_option(&k->ttl, &k->setttl),
      {'n', true, [k](const char *arg) { k->nametype = arg; }},
      {'t', true, [k](const char *arg) { k->type = arg; }},
      verbose_option(),
      date('P', &t->publish),
      date('A', &t->activate),
      date('R', &t->revoke),
      date('I', &t->inactive),
      date('D', &t->remove),
      {'F', false, nullptr},
      {'h', false, nullptr},
  };
  table->insert(table->end(), rows.begin(), rows.end());
}

// The files are written before the name is printed, so a script that reads standard output gets a
// name only after the write has succeeded.
void keytool_writekey(dst_key_t *key, unsigned int options, const char *directory) {
  qel_result_t ret = dst_key_tofile(key, (int)options, directory);
  if (ret != QEL_R_SUCCESS) {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    fatal("failed to write key %s: %s\n", keystr, qel_result_totext(ret));
  }
  // The name is printed as text: the buffer leaves room for its NUL.
  char filename[255];
  qel_buffer_t buf;
  qel_buffer_init(&buf, filename, sizeof(filename) - 1);
  // No directory is passed here, unlike in the write above, so the printed name is the bare base
  // name.
  ret = dst_key_buildfilename(key, 0, nullptr, &buf);
  if (ret != QEL_R_SUCCESS)
    fatal("dst_key_buildfilename returned: %s\n", qel_result_totext(ret));
  printf("%s\n", filename);
}

void keytool_keytype(const char *type, unsigned int filetype, std::uint32_t *flags, int *size) {
  if (type == nullptr || (filetype & DST_TYPE_KEY) == 0)
    return;
  if (strcasecmp(type, "NOAUTH") == 0) {
    *flags |= DNS_KEYFLAG_NOAUTH;
  } else if (strcasecmp(type, "NOCONF") == 0) {
    *flags |= DNS_KEYFLAG_NOCONF;
  } else if (strcasecmp(type, "NOAUTHCONF") == 0) {
    *flags |= DNS_KEYFLAG_NOAUTH | DNS_KEYFLAG_NOCONF;
    // An explicit -b is kept, so that keytool_flagrules can refuse a null key with a positive size
    // instead of losing the contradiction.
    if (*size < 0)
      *size = 0;
  } else if (strcasecmp(type, "AUTHCONF") == 0) {
    // nothing to add
  } else {
    fatal("invalid type %s", type);
  }
}

// HMAC-MD5 is tested apart from the SHA group, which is taken as a range of algorithm numbers from
// HMAC-SHA1 to HMAC-SHA512.
bool keytool_ishmac(unsigned int alg) {
  return alg == DST_ALG_HMACMD5 || (alg >= DST_ALG_HMACSHA1 && alg <= DST_ALG_HMACSHA512);
}

// The order counts: the name type sets the owner bits, which the KSK/REVOKE step and the final
// zone-key test read back from *flags. Bits are only added, so flags passed in, such as those of a
// predecessor, stay set.
void keytool_flagrules(keytool_flags_t *f, std::uint32_t *flags) {
  bool keyrecord = (f->filetype & DST_TYPE_KEY) != 0;
  if (f->nametype == nullptr) {
    if (keyrecord)
      fatal("no nametype specified");
    *flags |= DNS_KEYOWNER_ZONE;
  } else if (strcasecmp(f->nametype, "zone") == 0) {
    *flags |= DNS_KEYOWNER_ZONE;
  } else if (keyrecord) {
    // Host and entity share one owner value. User is accepted too but adds no bits.
    if (strcasecmp(f->nametype, "host") == 0 || strcasecmp(f->nametype, "entity") == 0)
      *flags |= DNS_KEYOWNER_ENTITY;
    else if (strcasecmp(f->nametype, "user") != 0)
      fatal("invalid KEY nametype %s", f->nametype);
  } else if (strcasecmp(f->nametype, "other") != 0) {
    fatal("invalid DNSKEY nametype %s", f->nametype);
  }

  if (keyrecord)
    *flags |= (std::uint32_t)f->signatory;
  else if ((*flags & DNS_KEYOWNER_ZONE) != 0)
    *flags |= f->kskflag | f->revflag;

  // A KEY record may carry another protocol number, while a DNSKEY must use the DNSSEC one.
  if (f->protocol == -1)
    f->protocol = DNS_KEYPROTO_DNSSEC;
  else if (!keyrecord && f->protocol != DNS_KEYPROTO_DNSSEC)
    fatal("invalid DNSKEY protocol: %d", f->protocol);

  // The type bits may come from -t NOAUTHCONF or from the flags passed in. Sizes 0 and -1 both
  // pass as "no size".
  if ((*flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY) {
    if (f->size > 0)
      fatal("specified null key with non-zero size");
    if ((*flags & DNS_KEYFLAG_SIGNATORYMASK) != 0)
      fatal("specified null key with signing authority");
  }

  if ((*flags & DNS_KEYFLAG_OWNERMASK) == DNS_KEYOWNER_ZONE && (f->alg == DST_ALG_DH || (!f->dh_only_zone && keytool_ishmac(f->alg))))
    fatal("a key with algorithm '%s' cannot be a zone key", f->algtext != nullptr ? f->algtext : "");
}

void keytool_settimes(dst_key_t *key, const keytool_times_t *t) {
  // Old-style keys carry no dates, so any date option, even "none", contradicts -C. The early
  // return skips the settime calls below, including the creation time.
  if (t->oldstyle) {
    if (t->publish.given || t->publish.none || t->activate.given || t->activate.none || t->revoke.given ||
        t->revoke.none || t->inactive.given || t->inactive.none || t->remove.given || t->remove.none ||
        t->genonly)
      fatal("cannot use -C together with -P, -A, -R, -I, -D, or -G options");
    dst_key_setprivateformat(key, 1, 2);
    return;
  }
  dst_key_settime(key, DST_TIME_CREATED, t->now);
  if (t->genonly && (t->publish.given || t->activate.given))
    fatal("cannot use -G together with -P or -A options");
  // With -A alone, publication follows the activation date: now = 1000 and activation 2000 give
  // 2000 for both. With neither option both dates become 1000, and with -G both are left out.
  if (t->publish.given)
    dst_key_settime(key, DST_TIME_PUBLISH, t->publish.value);
  else if (t->activate.given)
    dst_key_settime(key, DST_TIME_PUBLISH, t->activate.value);
  else if (!t->genonly && !t->publish.none)
    dst_key_settime(key, DST_TIME_PUBLISH, t->now);
  if (t->activate.given)
    dst_key_settime(key, DST_TIME_ACTIVATE, t->activate.value);
  else if (!t->genonly && !t->activate.none)
    dst_key_settime(key, DST_TIME_ACTIVATE, t->now);
  if (t->revoke.given) {
    // This is a warning only; the revocation date is stored either way.
    if (!t->ksk)
      fprintf(stderr,
              "%s: warning: Key is not flagged as a KSK, but -R was used. Revoking a ZSK is legal, but "
              "undefined.\n",
              program);
    dst_key_settime(key, DST_TIME_REVOKE, t->revoke.value);
  }
  if (t->inactive.given)
    dst_key_settime(key, DST_TIME_INACTIVE, t->inactive.value);
  if (t->remove.given) {
    // Inactivation at 2000 with deletion at 1500 triggers the warning, yet the deletion date is
    // still stored. Callers can turn the warning off with warn_delete.
    if (t->warn_delete && t->inactive.given && t->remove.value < t->inactive.value)
      fprintf(stderr,
              "%s: warning: Key is scheduled to be deleted before it is scheduled to be made inactive.\n",
              program);
    dst_key_settime(key, DST_TIME_DELETE, t->remove.value);
  }
}
