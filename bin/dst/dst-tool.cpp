// dst-tool: a test-only driver of the key library and the DNSSEC operations,
// so that the system tests can check them against dnspython.
//
//   dst-tool keygen DIR NAME ALG BITS FLAGS [key]  -> base file name (K...); "key" writes a KEY record
//   dst-tool keyinfo FILE                          -> "tag alg flags bits private|public"
//   dst-tool fromlabel DIR NAME ALG FLAGS LABEL    -> base file name
//   dst-tool sign FILE OWNER TTL TYPE INCEPTION EXPIRE RDATA...   -> RRSIG text
//   dst-tool verify KEYNAME DNSKEY OWNER TTL TYPE RRSIG RDATA...  -> result text (status 0 on success)
//   dst-tool ds OWNER DNSKEY DIGESTTYPE            -> DS text
//   dst-tool nsec3hash NAME ORIGIN SALTHEX ITERATIONS -> hashed owner name
//   dst-tool tsigsign KEYNAME ALG SECRET BITS TIME HEXMSG [HEXREQUESTMAC] -> signed message (hex)
//   dst-tool tsig-query|tsig-serve|tsig-check|sig0-query|sig0-verify ...  whole messages (msgtool.cpp)
//   dst-tool update-sign|delete-chains ...  signed zones after an update (zonetool.cpp)
//
// Times are seconds since the epoch; DNSKEY and RRSIG are record data text.
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/hex.h>
#include <qel/mem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

// Each subcommand turns text arguments into library objects, runs its operation and prints the
// outcome. main sets up the shared memory context and the key library, then picks a handler by
// name and passes it the arguments after the command. Names it does not match are offered to the
// two functions declared here, which return a negative status for a command that is not theirs.
// Exit status is 0 for success, 1 for failure and 2 for wrong usage. Parsed record data stays in
// file-scope lists until the handler has returned, because record sets hold pointers into them.
int dst_tool_message(const std::string &cmd, int argc, char **argv, qel_mem_t *mctx);
int dst_tool_zone(const std::string &cmd, int argc, char **argv, qel_mem_t *mctx);

namespace {

qel_mem_t *mctx = nullptr;

// Returns the exit status 2, so a handler can end with "return usage()".
int usage() {
  std::fprintf(stderr, "usage: dst-tool keygen|keyinfo|fromlabel|sign|verify|ds|nsec3hash|tsigsign|tsig-query|tsig-serve|tsig-check|sig0-query|sig0-verify|update-sign|delete-chains ...\n");
  return 2;
}

// Returns the exit status 1, so a failing step can report and leave in one statement.
int fail(const char *what, qel_result_t r) {
  std::fprintf(stderr, "dst-tool: %s: %s\n", what, qel_result_totext(r));
  return 1;
}

// The name set in *out lives inside fn, so the caller must keep fn in scope for as long as it uses
// the name.
bool getname(const char *text, dns_fixedname_t *fn, dns_name_t **out) {
  *out = dns_fixedname_initname(fn);
  return dns_name_fromstring(*out, text, 0, nullptr) == QEL_R_SUCCESS;
}

// The region carries an explicit length and borrows the argument's characters without copying
// them.
bool gettype(const char *text, dns_rdatatype_t *type) {
  qel_textregion_t tr = {(char *)text, (unsigned int)std::strlen(text)};
  return dns_rdatatype_fromtext(type, &tr) == QEL_R_SUCCESS;
}

// Record data parsed from text, kept alive for the run.
std::list<std::vector<unsigned char>> storage;
// A std::list keeps its elements in place as it grows. getrdata hands out their addresses, which a
// growing vector would invalidate.
std::list<dns_rdata_t> rdatas;

// Each call gets its own 65536-byte buffer, enough for any record data, whose length field is 16
// bits. Names in the text are completed with the root, so "example.com" and "example.com." mean
// the same. A null return has already been reported on stderr, so callers just return 1. The
// pointer belongs to the lists and must not be freed.
dns_rdata_t *getrdata(dns_rdatatype_t type, const char *text) {
  storage.emplace_back(65536);
  qel_buffer_t b;
  qel_buffer_init(&b, storage.back().data(), 65536);
  rdatas.emplace_back();
  dns_rdata_t *rd = &rdatas.back();
  dns_rdata_init(rd);
  qel_result_t r = dns_rdata_fromstring(rd, dns_rdataclass_in, type, text, dns_rootname, 0, mctx, &b);
  if (r != QEL_R_SUCCESS) {
    std::fprintf(stderr, "dst-tool: bad record data '%s': %s\n", text, dns_result_totext(r));
    return nullptr;
  }
  return rd;
}

// Builds a record set from argc texts, one record each. The set refers to list, and list to the
// stored records, so list must outlive the set; after success the caller disassociates the set.
// The handlers pass argc - 6 after requiring at least 7 arguments, so at least one record is
// present.
bool makeset(dns_rdatatype_t type, dns_ttl_t ttl, int argc, char **argv, dns_rdatalist_t *list, dns_rdataset_t *set) {
  dns_rdatalist_init(list);
  list->rdclass = dns_rdataclass_in;
  list->type = type;
  list->ttl = ttl;
  for (int i = 0; i < argc; i++) {
    dns_rdata_t *rd = getrdata(type, argv[i]);
    if (rd == nullptr) return false;
    dns_rdatalist_append(list, rd);
  }
  dns_rdataset_init(set);
  return dns_rdatalist_tordataset(list, set) == QEL_R_SUCCESS;
}

// The text is not taken as null-terminated; its length comes from the used part of the buffer. A
// record that cannot be written as text gives "?".
std::string rdatatext(const dns_rdata_t *rd) {
  std::vector<char> buf(65536);
  qel_buffer_t b;
  qel_buffer_init(&b, buf.data(), (unsigned int)buf.size());
  if (dns_rdata_totext(rd, nullptr, &b) != QEL_R_SUCCESS) return "?";
  return std::string(buf.data(), qel_buffer_usedlength(&b));
}

// Returns an exit status rather than a result code: 0 means *key is set and the caller must free
// it, while 1 means the error has been printed.
int loadkey(const char *file, int type, dst_key_t **key) {
  qel_result_t r = dst_key_fromtarnsrvfile(file, nullptr, type, mctx, key);
  if (r != QEL_R_SUCCESS) return fail(file, r);
  return 0;
}

int cmd_keygen(int argc, char **argv) {
  if (argc < 5) return usage();
  dns_fixedname_t fn;
  dns_name_t *name;
  if (!getname(argv[1], &fn, &name)) return fail("name", DNS_R_BADNAME);
  unsigned int alg = (unsigned int)std::strtoul(argv[2], nullptr, 10);
  unsigned int bits = (unsigned int)std::strtoul(argv[3], nullptr, 10);
  // Base 0 accepts decimal and hexadecimal, so 257 and 0x101 give the same flags. A leading zero
  // means octal: 0257 would be 175.
  unsigned int flags = (unsigned int)std::strtoul(argv[4], nullptr, 0);
  int type = DST_TYPE_PUBLIC | DST_TYPE_PRIVATE;
  if (argc > 5 && std::strcmp(argv[5], "key") == 0) type |= DST_TYPE_KEY;
  dst_key_t *key = nullptr;
  // The 3 is the protocol field, the value DNSKEY records must carry.
  qel_result_t r = dst_key_generate(name, alg, bits, 0, flags, 3, dns_rdataclass_in, mctx, &key);
  if (r != QEL_R_SUCCESS) return fail("generate", r);
  r = dst_key_tofile(key, type, argv[0]);
  if (r != QEL_R_SUCCESS) {
    dst_key_free(&key);
    return fail("write", r);
  }
  char buf[1024];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf));
  // The name is built from the key, so the key can be freed only after this call. Type 0 asks for
  // the base name shared by the key's files.
  r = dst_key_buildfilename(key, 0, argv[0], &b);
  dst_key_free(&key);
  if (r != QEL_R_SUCCESS) return fail("file name", r);
  std::printf("%s\n", buf);
  return 0;
}

// Works like cmd_keygen, but obtains the key from LABEL instead of generating it, and takes no
// size argument.
int cmd_fromlabel(int argc, char **argv) {
  if (argc < 5) return usage();
  dns_fixedname_t fn;
  dns_name_t *name;
  if (!getname(argv[1], &fn, &name)) return fail("name", DNS_R_BADNAME);
  int alg = (int)std::strtol(argv[2], nullptr, 10);
  unsigned int flags = (unsigned int)std::strtoul(argv[3], nullptr, 0);
  dst_key_t *key = nullptr;
  qel_result_t r = dst_key_fromlabel(name, alg, flags, 3, dns_rdataclass_in, nullptr, argv[4], nullptr, mctx, &key);
  if (r != QEL_R_SUCCESS) return fail("fromlabel", r);
  r = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, argv[0]);
  char buf[1024];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf));
  // One result covers both writing the files and building the name, so the key is freed at a
  // single place whichever step fails; either failure is reported as "write".
  if (r == QEL_R_SUCCESS) r = dst_key_buildfilename(key, 0, argv[0], &b);
  dst_key_free(&key);
  if (r != QEL_R_SUCCESS) return fail("write", r);
  std::printf("%s\n", buf);
  return 0;
}

int cmd_keyinfo(int argc, char **argv) {
  if (argc < 1) return usage();
  dst_key_t *key = nullptr;
  // The private part is requested by default. A second argument "public" limits loading to the
  // public part, so a key without a private file can be inspected.
  int type = DST_TYPE_PUBLIC | (argc > 1 && std::strcmp(argv[1], "public") == 0 ? 0 : DST_TYPE_PRIVATE);
  if (loadkey(argv[0], type, &key) != 0) return 1;
  std::printf("%u %u %u %u %s\n", dst_key_id(key), dst_key_alg(key), dst_key_flags(key), dst_key_size(key),
              dst_key_isprivate(key) ? "private" : "public");
  dst_key_free(&key);
  return 0;
}

int cmd_sign(int argc, char **argv) {
  if (argc < 7) return usage();
  dst_key_t *key = nullptr;
  if (loadkey(argv[0], DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, &key) != 0) return 1;
  dns_fixedname_t fn;
  dns_name_t *owner;
  dns_rdatatype_t type;
  if (!getname(argv[1], &fn, &owner) || !gettype(argv[3], &type)) return usage();
  dns_rdatalist_t list;
  dns_rdataset_t set;
  // Record data starts at argv[6], after file, owner, TTL, type and the two times. Each remaining
  // argument is one record of the set.
  if (!makeset(type, (dns_ttl_t)std::strtoul(argv[2], nullptr, 10), argc - 6, argv + 6, &list, &set)) return 1;
  qel_stdtime_t from = (qel_stdtime_t)std::strtoul(argv[4], nullptr, 10);
  qel_stdtime_t to = (qel_stdtime_t)std::strtoul(argv[5], nullptr, 10);
  unsigned char buf[DNS_DNSSEC_SIGBUFFERSIZE];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf));
  dns_rdata_t sig = DNS_RDATA_INIT;
  // The signature record is built in buf through b, so it remains usable after the set and the key
  // are released, but only while buf is in scope.
  qel_result_t r = dns_dnssec_sign(owner, &set, key, &from, &to, mctx, &b, &sig);
  dns_rdataset_disassociate(&set);
  dst_key_free(&key);
  if (r != QEL_R_SUCCESS) return fail("sign", r);
  std::printf("%s\n", rdatatext(&sig).c_str());
  return 0;
}

int cmd_verify(int argc, char **argv) {
  if (argc < 7) return usage();
  dns_fixedname_t kfn, ofn;
  dns_name_t *keyname, *owner;
  dns_rdatatype_t type;
  if (!getname(argv[0], &kfn, &keyname) || !getname(argv[2], &ofn, &owner) || !gettype(argv[4], &type))
    return usage();
  dns_rdata_t *keyrd = getrdata(dns_rdatatype_dnskey, argv[1]);
  dns_rdata_t *sig = getrdata(dns_rdatatype_rrsig, argv[5]);
  // Both records are parsed before this check, so a run with two bad texts reports both.
  if (keyrd == nullptr || sig == nullptr) return 1;
  dst_key_t *key = nullptr;
  qel_result_t r = dns_dnssec_keyfromrdata(keyname, keyrd, mctx, &key);
  if (r != QEL_R_SUCCESS) return fail("key", r);
  dns_rdatalist_t list;
  dns_rdataset_t set;
  if (!makeset(type, (dns_ttl_t)std::strtoul(argv[3], nullptr, 10), argc - 6, argv + 6, &list, &set)) return 1;
  // The true argument tells the library to ignore the validity times, so an expired signature can
  // still verify.
  r = dns_dnssec_verify3(owner, &set, key, true, 0, mctx, sig, nullptr);
  dns_rdataset_disassociate(&set);
  dst_key_free(&key);
  std::printf("%s\n", dns_result_totext(r));
  // A signature that matches through a wildcard also counts as success. The printed result text
  // still tells the two cases apart.
  return r == QEL_R_SUCCESS || r == DNS_R_FROMWILDCARD ? 0 : 1;
}

int cmd_ds(int argc, char **argv) {
  if (argc < 3) return usage();
  dns_fixedname_t fn;
  dns_name_t *owner;
  if (!getname(argv[0], &fn, &owner)) return usage();
  dns_rdata_t *keyrd = getrdata(dns_rdatatype_dnskey, argv[1]);
  if (keyrd == nullptr) return 1;
  unsigned char buf[DNS_DS_BUFFERSIZE];
  dns_rdata_t ds = DNS_RDATA_INIT;
  // The DS record data is written into buf, and ds refers to it, so it has to be printed before
  // this function returns.
  qel_result_t r = dns_ds_buildrdata(owner, keyrd, (unsigned int)std::strtoul(argv[2], nullptr, 10), buf, &ds);
  if (r != QEL_R_SUCCESS) return fail("ds", r);
  std::printf("%s\n", rdatatext(&ds).c_str());
  return 0;
}

int cmd_nsec3hash(int argc, char **argv) {
  if (argc < 4) return usage();
  dns_fixedname_t nfn, ofn, hfn;
  dns_name_t *name, *origin;
  if (!getname(argv[0], &nfn, &name) || !getname(argv[1], &ofn, &origin)) return usage();
  // An NSEC3 salt has a one-byte length, hence the limit of 255 bytes.
  unsigned char salt[255];
  qel_buffer_t sb;
  qel_buffer_init(&sb, salt, sizeof(salt));
  // "-" stands for no salt, as in NSEC3 record text: the buffer stays empty and the length passed
  // on is 0. "aabbccdd" gives 4 bytes.
  if (std::strcmp(argv[2], "-") != 0 && qel_hex_decodestring(argv[2], &sb) != QEL_R_SUCCESS)
    return fail("salt", QEL_R_BADHEX);
  // The 1 is the NSEC3 hash algorithm number for SHA-1.
  qel_result_t r = dns_nsec3_hashname(&hfn, nullptr, nullptr, name, origin, 1,
                                      (unsigned int)std::strtoul(argv[3], nullptr, 10), salt,
                                      qel_buffer_usedlength(&sb));
  if (r != QEL_R_SUCCESS) return fail("hash", r);
  char text[DNS_NAME_FORMATSIZE];
  qel_buffer_t tb;
  // One byte is held back for the terminator, which is added by hand below because printf needs
  // it.
  qel_buffer_init(&tb, text, sizeof(text) - 1);
  if (dns_name_totext(dns_fixedname_name(&hfn), false, &tb) != QEL_R_SUCCESS) return 1;
  text[qel_buffer_usedlength(&tb)] = '\0';
  std::printf("%s\n", text);
  return 0;
}

// A TSIG record appended to a raw message, ARCOUNT raised.
int cmd_tsigsign(int argc, char **argv) {
  if (argc < 6) return usage();
  dns_fixedname_t kfn, afn;
  dns_name_t *keyname, *alg;
  if (!getname(argv[0], &kfn, &keyname) || !getname(argv[1], &afn, &alg)) return usage();
  unsigned char secret[512];
  qel_buffer_t sb;
  qel_buffer_init(&sb, secret, sizeof(secret));
  if (qel_base64_decodestring(argv[2], &sb) != QEL_R_SUCCESS) return fail("secret", QEL_R_BADBASE64);
  dns_tsigkey_t *key = nullptr;
  qel_result_t r = dns_tsigkey_create(keyname, alg, secret, (int)qel_buffer_usedlength(&sb), false, nullptr, 0, 0,
                                      mctx, nullptr, &key);
  if (r != QEL_R_SUCCESS) return fail("key", r);
  // The MAC length in bits is a property of the key, so it must be set before dns_tsig_signwire
  // uses the key.
  dst_key_setbits(key->key, (std::uint16_t)std::strtoul(argv[3], nullptr, 10));
  qel_stdtime_t when = (qel_stdtime_t)std::strtoul(argv[4], nullptr, 10);
  std::vector<unsigned char> msg(65535), qmac(512);
  qel_buffer_t mb, qb;
  qel_buffer_init(&mb, msg.data(), (unsigned int)msg.size());
  qel_buffer_init(&qb, qmac.data(), (unsigned int)qmac.size());
  // 12 bytes is the size of a DNS header. Anything shorter has no ARCOUNT, which is read and
  // rewritten at offsets 10 and 11 below.
  if (qel_hex_decodestring(argv[5], &mb) != QEL_R_SUCCESS || qel_buffer_usedlength(&mb) < 12)
    return fail("message", QEL_R_BADHEX);
  // Without a request MAC, qb stays empty and the region q has length 0.
  if (argc > 6 && qel_hex_decodestring(argv[6], &qb) != QEL_R_SUCCESS) return fail("request MAC", QEL_R_BADHEX);
  qel_region_t m{msg.data(), qel_buffer_usedlength(&mb)};
  qel_region_t q{qmac.data(), qel_buffer_usedlength(&qb)};
  dns_tsig_record rec;
  // The message is signed with its ARCOUNT as given. The count is raised only in the output copy,
  // since a TSIG MAC covers the message as it was before the TSIG record was added.
  r = dns_tsig_signwire(key, &m, &q, false, 0, when, &rec);
  if (r != QEL_R_SUCCESS) return fail("sign", r);
  // The record: owner, TSIG, ANY, TTL 0, then the fields.
  std::vector<unsigned char> out(msg.data(), msg.data() + m.length);
  qel_region_t kn, an;
  dns_name_toregion(keyname, &kn);
  dns_name_toregion(key->algorithm, &an);
  // Appends a 16-bit value in network byte order: 0x1234 becomes 12 34.
  auto p16 = [&](unsigned int v) {
    out.push_back((unsigned char)(v >> 8));
    out.push_back((unsigned char)v);
  };
  out.insert(out.end(), kn.base, kn.base + kn.length);
  p16(dns_rdatatype_tsig);
  p16(dns_rdataclass_any);
  // Two 16-bit zeros form the 32-bit TTL.
  p16(0);
  p16(0);
  // The 10 covers the time (6), fudge (2) and MAC size (2); the 6 covers original ID, error and
  // other length. With hmac-sha256 (13 bytes as a wire name), a 32-byte MAC and no other data,
  // this is 13 + 10 + 32 + 6 = 61. It must match the bytes appended below, or readers will
  // misplace the end of the record.
  unsigned int rdlen = an.length + 10 + rec.siglen + 6 + rec.otherlen;
  p16(rdlen);
  out.insert(out.end(), an.base, an.base + an.length);
  // The signing time is a 48-bit field, written high byte first: 1700000000 becomes 00 00 65 53 f1
  // 00.
  for (int i = 5; i >= 0; i--) out.push_back((unsigned char)(rec.timesigned >> (8 * i)));
  p16(rec.fudge);
  p16(rec.siglen);
  out.insert(out.end(), rec.signature, rec.signature + rec.siglen);
  p16(rec.originalid);
  p16(rec.error);
  p16(rec.otherlen);
  out.insert(out.end(), rec.other, rec.other + rec.otherlen);
  // The count is joined from two bytes so that a carry works: 00 ff becomes 01 00.
  unsigned int ar = (unsigned int)(out[10] << 8 | out[11]) + 1;
  out[10] = (unsigned char)(ar >> 8);
  out[11] = (unsigned char)ar;
  for (unsigned char c : out) std::printf("%02x", c);
  std::printf("\n");
  // The key is released only now, because the region an points into its algorithm name while the
  // record is assembled.
  dns_tsigkey_detach(&key);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  // Handlers use this context through the file-scope pointer, so it must exist before any of them
  // runs.
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 1;
  dns_result_register();
  qel_result_t r = dst_lib_init(mctx, nullptr, 0);
  if (r != QEL_R_SUCCESS) return fail("dst_lib_init", r);
  std::string cmd = argv[1];
  int status;
  // Handlers see their first own argument as argv[0], since the program and command names are
  // skipped. Status 2 from the two outside functions is turned into the usage message here, while
  // the handlers in this file print it themselves.
  if (cmd == "keygen") status = cmd_keygen(argc - 2, argv + 2);
  else if (cmd == "keyinfo") status = cmd_keyinfo(argc - 2, argv + 2);
  else if (cmd == "fromlabel") status = cmd_fromlabel(argc - 2, argv + 2);
  else if (cmd == "sign") status = cmd_sign(argc - 2, argv + 2);
  else if (cmd == "verify") status = cmd_verify(argc - 2, argv + 2);
  else if (cmd == "ds") status = cmd_ds(argc - 2, argv + 2);
  else if (cmd == "nsec3hash") status = cmd_nsec3hash(argc - 2, argv + 2);
  else if (cmd == "tsigsign") status = cmd_tsigsign(argc - 2, argv + 2);
  else if ((status = dst_tool_message(cmd, argc - 2, argv + 2, mctx)) >= 0) status = status == 2 ? usage() : status;
  else if ((status = dst_tool_zone(cmd, argc - 2, argv + 2, mctx)) >= 0) status = status == 2 ? usage() : status;
  else status = usage();
  // The records point into storage, so they are dropped first. The key library was initialised
  // with mctx and is shut down before that context is destroyed.
  rdatas.clear();
  storage.clear();
  dst_lib_destroy();
  qel_mem_destroy(&mctx);
  return status;
}
