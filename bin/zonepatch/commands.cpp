// zonepatch's command language: the line reader, the commands, the records
// they add to the update being built, and the message display.
#include <arpa/inet.h>
#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/app.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/lex.h>
#include <qel/net.h>
#include <qel/parseint.h>
#include <strings.h>
#include <tarn9/getaddresses.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zonepatch.h"

// Reads command lines and turns them into changes to shared program state or records in updatemsg,
// the update message being built. user_interaction loops over get_next_command, which hands one
// line to do_next_command; that splits off the keyword with nsu_strsep and passes the rest to the
// matching handler. The CMD_ code a handler returns travels back up and decides whether to read
// on, send or stop. Record handlers borrow a name and an rdata from updatemsg, and either
// add_record links them into a section or reject gives them back. mctx, updatemsg and input must
// be set before the loop starts.
#define MAXWIRE (64 * 1024)
// 2^31 - 1, the largest TTL the DNS allows; the default TTL and the TTL word of an addition are
// both held to it.
#define TTL_MAX 2147483647U
#define MAXCMD (1024 * 1024)  // longest command line

static const char *const help_text[][2] = {
    {"local address [port]", "(set local resolver)"},
    {"server address [port]", "(set master server for zone)"},
    {"send", "(send the update request)"},
    {"show", "(show the update request)"},
    {"answer", "(show the answer to the last request)"},
    {"quit", "(quit, any pending update is not sent"},
    {"help", "(display this message_"},
    {"key [hmac:]keyname secret", "(use TSIG to sign the request)"},
    {"gsstsig", "(use GSS_TSIG to sign the request)"},
    {"oldgsstsig", "(use Microsoft's GSS_TSIG to sign the request)"},
    {"zone name", "(set the zone to be updated)"},
    {"class CLASS", "(set the zone's DNS class, e.g. IN (default), CH)"},
    {"[prereq] nxdomain name", "(does this name not exist)"},
    {"[prereq] yxdomain name", "(does this name exist)"},
    {"[prereq] nxrrset ....", "(does this RRset not exist)"},
    {"[prereq] yxrrset ....", "(does this RRset exist)"},
    {"[update] add ....", "(add the given record to the zone)"},
    {"[update] del[ete] ....", "(remove the given record(s) from the zone)"},
};

// The program state.
qel_mem_t *mctx = nullptr;
dns_message_t *updatemsg = nullptr;
dns_message_t *answer = nullptr;
// NONE means that no class is settled yet. The first step that needs a class fixes it through
// getzoneclass or setzoneclass, and a different real class named later is refused.
dns_rdataclass_t zoneclass = dns_rdataclass_none;
dns_rdataclass_t defaultclass = dns_rdataclass_in;
// Either null or pointing at fuserzone, which holds the name's storage.
dns_name_t *userzone = nullptr;
static dns_fixedname_t fuserzone;
qel_sockaddr_t *userserver = nullptr;
qel_sockaddr_t *localaddr = nullptr;
in_port_t dnsport = 53;
std::uint32_t default_ttl = 0;
// Kept apart from the value because 0 is a valid TTL: "ttl 0" sets a default of 0, while "ttl
// none" removes the default.
bool default_ttl_set = false;
dns_tsigkey_t *tsigkey = nullptr;
dst_key_t *sig0key = nullptr;
bool usegsstsig = false;
bool local_only = false;
bool interactive = true;
std::FILE *input = nullptr;
bool debugging = false;
// The second debug level: one "debug" command turns on debugging, the next one turns on this.
bool ddebugging = false;
const dns_master_style_t *style = &dns_master_style_debug;
bool seenerror = false;
// evaluate_local accepts an address family only while its flag is true.
bool have_ipv4 = false;
bool have_ipv6 = false;

// Writes to stderr, which keeps messages out of the text that show and help put on stdout. The
// caller starts the va_list and must end it, since vfprintf leaves it used up.
static void vmessage(const char *format, va_list args) {
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
}

// Exits with status 1 and does not return, so code after a failed check never runs with a missing
// result. Borrowed message parts and allocated memory are not given back first.
void fatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
  std::exit(1);
}

void error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
}

void debug(const char *format, ...) {
  if (!debugging) return;
  va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
}

void ddebug(const char *format, ...) {
  if (!ddebugging) return;
  va_list args;
  va_start(args, format);
  vmessage(format, args);
  va_end(args);
}

void check_result(qel_result_t result, const char *msg) {
  if (result != QEL_R_SUCCESS) fatal("%s: %s", msg, qel_result_totext(result));
}

// Cuts the next word out of *stringp in place by writing a NUL over the delimiter behind it.
// Unlike strsep it skips leading delimiters, so runs of blanks give no empty words: from "  add
// www" it returns "add" and leaves " www". A string with nothing but delimiters gives an empty
// word.
char *nsu_strsep(char **stringp, const char *delim) {
  char *string = *stringp;
  if (string == nullptr) return nullptr;
  while (*string != '\0' && std::strchr(delim, *string) != nullptr) string++;
  char *s = string;
  for (; *s != '\0'; s++) {
    if (std::strchr(delim, *s) != nullptr) {
      *s++ = '\0';
      *stringp = s;
      return string;
    }
  }
  *stringp = nullptr;
  // The word ran to the end of the string, so the next call finds null and returns null. Callers
  // therefore test for both null and an empty word.
  return string;
}

// Has a side effect: the first call with no class settled fixes zoneclass to the default, and a
// later "class" command then no longer changes it.
dns_rdataclass_t getzoneclass() {
  if (zoneclass == dns_rdataclass_none) zoneclass = defaultclass;
  return zoneclass;
}

// Stores the class if none is settled, then tells whether the settled class is the one asked for.
// With zoneclass unset, IN is stored and gives true; CH after that leaves IN in place and gives
// false. Passing NONE clears the setting and gives true.
bool setzoneclass(dns_rdataclass_t rdclass) {
  if (zoneclass == dns_rdataclass_none || rdclass == dns_rdataclass_none) zoneclass = rdclass;
  return zoneclass == rdclass;
}

void get_address(const char *host, in_port_t port, qel_sockaddr_t *sockaddr) {
  int count = 0;
  qel_app_block();
  qel_result_t result = tarn9_getaddresses(host, port, sockaddr, 1, &count);
  // Unblocked before the result is examined, so the pair stays balanced even when fatal follows.
  qel_app_unblock();
  if (result != QEL_R_SUCCESS) fatal("couldn't get address for '%s': %s", host, qel_result_totext(result));
}

static bool text_class(const char *word, dns_rdataclass_t *rdclass) {
  qel_textregion_t region{const_cast<char *>(word), (unsigned int)std::strlen(word)};
  return dns_rdataclass_fromtext(rdclass, &region) == QEL_R_SUCCESS;
}

static qel_result_t text_type(const char *word, dns_rdatatype_t *rdtype) {
  qel_textregion_t region{const_cast<char *>(word), (unsigned int)std::strlen(word)};
  return dns_rdatatype_fromtext(rdtype, &region);
}

// A name relative to the root into name's own buffer.
static qel_result_t name_fromword(dns_name_t *name, char *word) {
  qel_buffer_t source;
  unsigned int len = (unsigned int)std::strlen(word);
  qel_buffer_init(&source, word, len);
  // Marks the whole word as filled. The initialised buffer has a size but no content yet, and the
  // parser reads only the filled part.
  qel_buffer_add(&source, len);
  return dns_name_fromtext(name, &source, dns_rootname, 0, nullptr);
}

// Sets *hmac to the algorithm's name and returns the digest length in bits, or 0 if no length was
// given. "hmac-sha256" gives 0 and "hmac-sha256-128" gives 128. hmacstr need not end at len, so
// the word is copied and terminated first; anything unknown or out of range exits through fatal.
std::uint16_t parse_hmac(const dns_name_t **hmac, const char *hmacstr, std::size_t len) {
  static const struct {
    const char *word;
    const dns_name_t *const *name;
    unsigned int longest;
  } table[] = {
      {"hmac-md5", &dns_tsig_hmacmd5_name, 128},       {"hmac-sha1", &dns_tsig_hmacsha1_name, 160},
      {"hmac-sha224", &dns_tsig_hmacsha224_name, 224}, {"hmac-sha256", &dns_tsig_hmacsha256_name, 256},
      {"hmac-sha384", &dns_tsig_hmacsha384_name, 384}, {"hmac-sha512", &dns_tsig_hmacsha512_name, 512},
  };
  // At most 19 characters pass, which leaves room for the NUL in the 20-byte buffer.
  if (len >= 20) fatal("unknown key type '%.*s'", (int)len, hmacstr);
  char buf[20];
  std::memcpy(buf, hmacstr, len);
  buf[len] = '\0';
  for (const auto &row : table) {
    std::size_t wl = std::strlen(row.word);
    if (strncasecmp(buf, row.word, wl) != 0) continue;
    // A matching prefix is not enough: the algorithm word must end here or be followed by "-" and
    // the bit count.
    if (buf[wl] != '\0' && buf[wl] != '-') continue;
    *hmac = *row.name;
    if (buf[wl] == '\0') return 0;
    std::uint16_t bits = 0;
    if (qel_parse_uint16(&bits, buf + wl + 1, 10) != QEL_R_SUCCESS || bits > row.longest)
      fatal("digest-bits out of range [0..%u]", row.longest);
    // Rounds up to whole bytes: 81 becomes 88 and 80 stays 80. The limits in the table are
    // multiples of 8, so rounding cannot pass them, as 157 for SHA1 becomes 160.
    return (std::uint16_t)((bits + 7) & ~7U);
  }
  fatal("unknown key type '%s'", buf);
}

// Decodes the base64 secret and builds a key from it. On success *keyp holds the new key; *decoded
// tells whether a failure came from the key creation rather than from the base64 text, so that the
// caller can pick the matching result-to-text function.
qel_result_t make_tsigkey(const dns_name_t *keyname, const dns_name_t *hmacname, const char *secretstr,
                          std::uint16_t digestbits, dns_tsigkey_t **keyp, bool *decoded) {
  // Four base64 characters carry three bytes, so "abcd" needs 3. Any other characters in the
  // string only make this estimate larger.
  unsigned int secretlen = (unsigned int)std::strlen(secretstr) * 3 / 4;
  // The extra byte keeps the request above zero for an empty secret; the buffer below is still
  // told only secretlen.
  auto *secret = static_cast<unsigned char *>(qel_mem_allocate(mctx, secretlen + 1));
  if (secret == nullptr) fatal("out of memory");
  qel_buffer_t secretbuf;
  qel_buffer_init(&secretbuf, secret, secretlen);
  qel_result_t result = qel_base64_decodestring(secretstr, &secretbuf);
  *decoded = result == QEL_R_SUCCESS;
  if (*decoded) {
    result = dns_tsigkey_create(keyname, hmacname, secret, (int)qel_buffer_usedlength(&secretbuf), false, nullptr, 0, 0,
                                mctx, nullptr, keyp);
    if (result == QEL_R_SUCCESS) dst_key_setbits((*keyp)->key, digestbits);
  }
  qel_mem_free(mctx, secret);
  return result;
}

// Replaces the zone section of updatemsg, or just empties it when zonename is null. The old entry
// is removed first, so repeated calls, as with several "show" commands, do not pile up zones.
void setzone(dns_name_t *zonename) {
  qel_result_t result = dns_message_firstname(updatemsg, DNS_SECTION_ZONE);
  if (result == QEL_R_SUCCESS) {
    dns_name_t *name = nullptr;
    dns_message_currentname(updatemsg, DNS_SECTION_ZONE, &name);
    dns_message_removename(updatemsg, name, DNS_SECTION_ZONE);
    while (name->list.head != nullptr) {
      dns_rdataset_t *rdataset = name->list.head;
      // The head moves on before the rdataset is handed back, because its link must not be read
      // after that.
      name->list.head = rdataset->link.next;
      if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
      dns_message_puttemprdataset(updatemsg, &rdataset);
    }
    // The loop advanced only the head; clearing the tail as well makes the list properly empty
    // before the name goes back for reuse.
    name->list.tail = nullptr;
    dns_message_puttempname(updatemsg, &name);
  }
  if (zonename == nullptr) return;
  dns_name_t *name = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  result = dns_message_gettempname(updatemsg, &name);
  check_result(result, "dns_message_gettempname");
  dns_name_init(name, nullptr);
  dns_name_clone(zonename, name);
  result = dns_message_gettemprdataset(updatemsg, &rdataset);
  check_result(result, "dns_message_gettemprdataset");
  dns_rdataset_init(rdataset);
  // The zone section of a DNS update has the form of a question for the zone's SOA. Asking for the
  // class here also settles it if no record has done so yet.
  dns_rdataset_makequestion(rdataset, getzoneclass(), dns_rdatatype_soa);
  dns_message_appendset(name, rdataset);
  dns_message_addname(updatemsg, name, DNS_SECTION_ZONE);
}

void show_message(std::FILE *stream, dns_message_t *msg, const char *description) {
  ddebug("show_message()");
  // The text size is not known beforehand, so the rendering is retried with a doubled buffer, from
  // 2048 up to 131072 bytes. Only a lack of space leads to another round; any other result, good
  // or bad, is reported and ends the function. Running out of sizes ends the program.
  for (unsigned int bufsz = 2048; bufsz <= 131072; bufsz *= 2) {
    qel_buffer_t *buf = nullptr;
    check_result(qel_buffer_allocate(mctx, &buf, bufsz), "qel_buffer_allocate");
    qel_result_t result = dns_message_totext(msg, style, 0, buf);
    if (result == QEL_R_NOSPACE) {
      qel_buffer_free(&buf);
      continue;
    }
    if (result == QEL_R_SUCCESS)
      std::fprintf(stream, "%s\n%.*s", description, (int)qel_buffer_usedlength(buf),
                   reinterpret_cast<char *>(qel_buffer_base(buf)));
    else
      std::fprintf(stderr, "could not convert message to text format.\n");
    qel_buffer_free(&buf);
    std::fflush(stream);
    return;
  }
  std::fprintf(stderr, "could not allocate large enough buffer to display message\n");
  std::exit(1);
}

// Lent message parts of one record line, given back when the line is rejected.
struct recordparts {
  // Both stay null until borrowed, which lets reject be called at any stage of parsing.
  dns_name_t *name = nullptr;
  dns_rdata_t *rdata = nullptr;
  // Gives back whatever has been borrowed so far and yields the code to return. It must not be
  // called after add_record, since the message then holds both parts. There is no destructor doing
  // this, so every early exit has to go through here.
  std::uint16_t reject() {
    if (rdata != nullptr) dns_message_puttemprdata(updatemsg, &rdata);
    if (name != nullptr) dns_message_puttempname(updatemsg, &name);
    return CMD_SYNTAX;
  }
};

// Reads the owner name into a name borrowed from msg. When the word is missing nothing is borrowed
// and *namep keeps its null. Once borrowed, *namep is the caller's to add to the message or give
// back.
static std::uint16_t parse_name(char **cmdlinep, dns_message_t *msg, dns_name_t **namep) {
  char *word = nsu_strsep(cmdlinep, " \t\r\n");
  if (word == nullptr || *word == '\0') {
    std::fprintf(stderr, "could not read owner name\n");
    return CMD_SYNTAX;
  }
  qel_result_t result = dns_message_gettempname(msg, namep);
  check_result(result, "dns_message_gettempname");
  qel_buffer_t *namebuf = nullptr;
  result = qel_buffer_allocate(mctx, &namebuf, DNS_NAME_MAXWIRE);
  check_result(result, "qel_buffer_allocate");
  dns_name_init(*namep, nullptr);
  dns_name_setbuffer(*namep, namebuf);
  // The message takes over the buffer, so the name's bytes last beyond this function without being
  // freed here.
  dns_message_takebuffer(msg, &namebuf);
  result = name_fromword(*namep, word);
  check_result(result, "dns_name_fromtext");
  return CMD_MORE;
}

// Parses the rest of the line as record data. With nothing left it still returns CMD_MORE but sets
// DNS_RDATA_UPDATE, meaning "no data"; whether that is acceptable is for the caller to decide. Bad
// data is reported as CMD_SYNTAX, and the caller then gives back the rdata.
static std::uint16_t parse_rdata(char **cmdlinep, dns_rdataclass_t rdataclass, dns_rdatatype_t rdatatype,
                                 dns_message_t *msg, dns_rdata_t *rdata) {
  char *cmdline = *cmdlinep;
  if (cmdline != nullptr)
    while (*cmdline != '\0' && std::strchr(" \t\r\n", *cmdline) != nullptr) cmdline++;
  if (cmdline == nullptr || *cmdline == '\0') {
    rdata->flags = DNS_RDATA_UPDATE;
    return CMD_MORE;
  }
  qel_lex_t *lex = nullptr;
  unsigned int len = (unsigned int)std::strlen(cmdline);
  qel_result_t result = qel_lex_create(mctx, len, &lex);
  check_result(result, "qel_lex_create");
  qel_buffer_t source;
  qel_buffer_init(&source, cmdline, len);
  qel_buffer_add(&source, len);
  result = qel_lex_openbuffer(lex, &source);
  check_result(result, "qel_lex_openbuffer");
  qel_buffer_t *buf = nullptr;
  result = qel_buffer_allocate(mctx, &buf, MAXWIRE);
  check_result(result, "qel_buffer_allocate");
  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  result = dns_rdata_fromtext(nullptr, rdataclass, rdatatype, lex, dns_rootname, 0, mctx, buf, &callbacks);
  // Destroyed before the result is tested, so the success and failure paths both release it.
  qel_lex_destroy(&lex);
  if (result != QEL_R_SUCCESS) {
    qel_buffer_free(&buf);
    std::fprintf(stderr, "invalid rdata format: %s\n", qel_result_totext(result));
    return CMD_SYNTAX;
  }
  // Keep only the bytes the datum needs.
  qel_buffer_t *newbuf = nullptr;
  qel_region_t r;
  qel_buffer_usedregion(buf, &r);
  result = qel_buffer_allocate(mctx, &newbuf, r.length);
  check_result(result, "qel_buffer_allocate");
  check_result(qel_buffer_copyregion(newbuf, &r), "qel_buffer_copyregion");
  // Points r at the new copy. The rdata made from r refers to these bytes, and the large buffer it
  // pointed to before is freed below.
  qel_buffer_usedregion(newbuf, &r);
  dns_rdata_fromregion(rdata, rdataclass, rdatatype, &r);
  dns_message_takebuffer(msg, &newbuf);
  qel_buffer_free(&buf);
  *cmdlinep = nullptr;
  return CMD_MORE;
}

// The record set of one datum, linked to name and appended to section.
static void add_record(dns_name_t *name, dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t rdtype,
                       dns_ttl_t ttl, dns_section_t section) {
  dns_rdatalist_t *rdatalist = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  qel_result_t result = dns_message_gettemprdatalist(updatemsg, &rdatalist);
  check_result(result, "dns_message_gettemprdatalist");
  result = dns_message_gettemprdataset(updatemsg, &rdataset);
  check_result(result, "dns_message_gettemprdataset");
  dns_rdatalist_init(rdatalist);
  rdatalist->type = rdtype;
  rdatalist->rdclass = rdclass;
  rdatalist->covers = 0;
  rdatalist->ttl = ttl;
  // The rdata may have been parsed under the zone's class, while the record on the wire can need
  // ANY or NONE, so class and type are set again to match the list.
  rdata->rdclass = rdclass;
  rdata->type = rdtype;
  dns_rdatalist_append(rdatalist, rdata);
  dns_rdataset_init(rdataset);
  check_result(dns_rdatalist_tordataset(rdatalist, rdataset), "dns_rdatalist_tordataset");
  // The set is attached to the name before the name joins the section. From then on the message
  // holds name, rdata, list and set, and the caller must not give any of them back.
  dns_message_appendset(name, rdataset);
  dns_message_addname(updatemsg, name, section);
}

// Class and type carry the meaning of a prerequisite, and the TTL is 0. "nxdomain www" becomes
// NONE/ANY, "yxdomain www" ANY/ANY, "nxrrset www A" NONE/A and "yxrrset www A" ANY/A. Only
// "yxrrset" with data keeps the zone's class, which asks for that very record.
static std::uint16_t make_prereq(char *cmdline, bool ispositive, bool isrrset) {
  ddebug("make_prereq()");
  recordparts parts;
  if (parse_name(&cmdline, updatemsg, &parts.name) != CMD_MORE) return parts.reject();
  dns_rdataclass_t rdclass = dns_rdataclass_none;
  dns_rdatatype_t rdtype = dns_rdatatype_any;
  if (isrrset) {
    char *word = nsu_strsep(&cmdline, " \t\r\n");
    if (word == nullptr || *word == '\0') {
      std::fprintf(stderr, "could not read class or type\n");
      return parts.reject();
    }
    // The class is optional. If the word is not one, the same word goes on to be read as the type,
    // so "nxrrset www A" and "nxrrset www IN A" are both accepted.
    if (text_class(word, &rdclass)) {
      if (!setzoneclass(rdclass)) {
        std::fprintf(stderr, "class mismatch: %s\n", word);
        return parts.reject();
      }
      word = nsu_strsep(&cmdline, " \t\r\n");
      if (word == nullptr || *word == '\0') {
        std::fprintf(stderr, "could not read type\n");
        return parts.reject();
      }
    } else {
      rdclass = getzoneclass();
    }
    if (text_type(word, &rdtype) != QEL_R_SUCCESS) {
      std::fprintf(stderr, "invalid type: %s\n", word);
      return parts.reject();
    }
  }
  qel_result_t result = dns_message_gettemprdata(updatemsg, &parts.rdata);
  check_result(result, "dns_message_gettemprdata");
  dns_rdata_init(parts.rdata);
  if (isrrset && ispositive) {
    if (parse_rdata(&cmdline, rdclass, rdtype, updatemsg, parts.rdata) != CMD_MORE) return parts.reject();
    // With data the record keeps its class, and NONE there would make it a deletion.
    if (parts.rdata->length != 0 && rdclass == dns_rdataclass_none) {
      std::fprintf(stderr, "class mismatch: %s\n", "NONE");
      return parts.reject();
    }
  } else {
    parts.rdata->flags = DNS_RDATA_UPDATE;
  }
  // Without data the class itself says "exists" (ANY) or "does not exist" (NONE), replacing the
  // class that was only needed for parsing.
  if (parts.rdata->length == 0) rdclass = ispositive ? dns_rdataclass_any : dns_rdataclass_none;
  add_record(parts.name, parts.rdata, rdclass, rdtype, 0, DNS_SECTION_PREREQUISITE);
  return CMD_MORE;
}

static std::uint16_t evaluate_prereq(char *cmdline) {
  ddebug("evaluate_prereq()");
  char *word = nsu_strsep(&cmdline, " \t\r\n");
  if (word == nullptr || *word == '\0') {
    std::fprintf(stderr, "could not read operation code\n");
    return CMD_SYNTAX;
  }
  // The first flag says whether the thing must exist, the second whether a type follows the name.
  // do_next_command calls make_prereq with the same flags when the word "prereq" is left out.
  if (strcasecmp(word, "nxdomain") == 0) return make_prereq(cmdline, false, false);
  if (strcasecmp(word, "yxdomain") == 0) return make_prereq(cmdline, true, false);
  if (strcasecmp(word, "nxrrset") == 0) return make_prereq(cmdline, false, true);
  if (strcasecmp(word, "yxrrset") == 0) return make_prereq(cmdline, true, true);
  std::fprintf(stderr, "incorrect operation code: %s\n", word);
  return CMD_SYNTAX;
}

// Builds one record for the update section; the amount given decides how much a deletion covers.
// "delete www" removes all sets at the name (ANY/ANY), "delete www A" the A set (ANY/A), and with
// data just that record (NONE/A). An addition such as "add www 300 IN A" followed by data keeps
// its TTL and class, and needs the data.
static std::uint16_t update_addordelete(char *cmdline, bool isdelete) {
  ddebug("update_addordelete()");
  recordparts parts;
  if (parse_name(&cmdline, updatemsg, &parts.name) != CMD_MORE) return parts.reject();
  qel_result_t result = dns_message_gettemprdata(updatemsg, &parts.rdata);
  check_result(result, "dns_message_gettemprdata");
  dns_rdata_init(parts.rdata);

  std::uint32_t ttl = 0;
  dns_rdataclass_t rdclass = dns_rdataclass_any;
  dns_rdatatype_t rdtype = dns_rdatatype_any;
  auto delete_all = [&]() {
    parts.rdata->flags = DNS_RDATA_UPDATE;
    add_record(parts.name, parts.rdata, dns_rdataclass_any, dns_rdatatype_any, 0, DNS_SECTION_UPDATE);
    return (std::uint16_t)CMD_MORE;
  };

  // The TTL word: consumed when it is a number, else read again as the class or type.
  char *word = nsu_strsep(&cmdline, " \t\r\n");
  // Undoes the last nsu_strsep: the NUL it wrote just before cmdline becomes a blank again and
  // cmdline returns to the start of the word. It works only directly after that call. If the word
  // was the last one, cmdline is null and no delimiter has to be restored.
  auto unread = [&]() {
    if (cmdline != nullptr) cmdline[-1] = ' ';
    cmdline = word;
  };
  if (word == nullptr || *word == '\0') {
    if (isdelete) return delete_all();
    std::fprintf(stderr, "could not read owner ttl\n");
    return parts.reject();
  }
  if (isdelete) {
    // A TTL on a deletion is accepted but has no effect; a deletion goes out with TTL 0.
    std::uint32_t ignored;
    if (qel_parse_uint32(&ignored, word, 10) != QEL_R_SUCCESS) unread();
  } else {
    result = qel_parse_uint32(&ttl, word, 10);
    if (result == QEL_R_SUCCESS) {
      if (ttl > TTL_MAX) {
        std::fprintf(stderr, "ttl '%s' is out of range (0 to %u)\n", word, TTL_MAX);
        return parts.reject();
      }
    } else if (default_ttl_set) {
      ttl = default_ttl;
      unread();
    } else {
      std::fprintf(stderr, "ttl '%s': %s\n", word, qel_result_totext(result));
      return parts.reject();
    }
  }

  word = nsu_strsep(&cmdline, " \t\r\n");
  if (word == nullptr || *word == '\0') {
    if (isdelete) return delete_all();
    std::fprintf(stderr, "could not read class or type\n");
    return parts.reject();
  }
  // A word that reads as class ANY is left to be taken as the type, so "delete www ANY" names the
  // type ANY under the zone's class.
  if (text_class(word, &rdclass) && rdclass != dns_rdataclass_any) {
    // A deletion's record class is ANY or NONE on the wire; the class
    // named for an addition must be a real one (NONE would delete).
    if (!setzoneclass(rdclass) || (!isdelete && rdclass == dns_rdataclass_none)) {
      std::fprintf(stderr, "class mismatch: %s\n", word);
      return parts.reject();
    }
    word = nsu_strsep(&cmdline, " \t\r\n");
    if (word == nullptr || *word == '\0') {
      if (isdelete) return delete_all();
      std::fprintf(stderr, "could not read type\n");
      return parts.reject();
    }
    result = text_type(word, &rdtype);
    if (result != QEL_R_SUCCESS) {
      std::fprintf(stderr, "'%s' is not a valid type: %s\n", word, qel_result_totext(result));
      return parts.reject();
    }
  } else {
    // Overwrites whatever text_class may have stored, so the data is parsed under the zone's
    // class.
    rdclass = getzoneclass();
    result = text_type(word, &rdtype);
    if (result != QEL_R_SUCCESS) {
      std::fprintf(stderr, "'%s' is not a valid class or type: %s\n", word, qel_result_totext(result));
      return parts.reject();
    }
  }

  if (parse_rdata(&cmdline, rdclass, rdtype, updatemsg, parts.rdata) != CMD_MORE) return parts.reject();
  // The flag set by parse_rdata tells whether data was given. Without data, class ANY deletes the
  // whole set; with data, class NONE deletes the one matching record.
  if (isdelete) {
    ttl = 0;
    rdclass = (parts.rdata->flags & DNS_RDATA_UPDATE) != 0 ? dns_rdataclass_any : dns_rdataclass_none;
  } else if ((parts.rdata->flags & DNS_RDATA_UPDATE) != 0) {
    std::fprintf(stderr, "could not read rdata\n");
    return parts.reject();
  }
  add_record(parts.name, parts.rdata, rdclass, rdtype, ttl, DNS_SECTION_UPDATE);
  return CMD_MORE;
}

static std::uint16_t evaluate_update(char *cmdline) {
  ddebug("evaluate_update()");
  char *word = nsu_strsep(&cmdline, " \t\r\n");
  if (word == nullptr || *word == '\0') {
    std::fprintf(stderr, "could not read operation code\n");
    return CMD_SYNTAX;
  }
  if (strcasecmp(word, "delete") == 0 || strcasecmp(word, "del") == 0) return update_addordelete(cmdline, true);
  if (strcasecmp(word, "add") == 0) return update_addordelete(cmdline, false);
  std::fprintf(stderr, "incorrect operation code: %s\n", word);
  return CMD_SYNTAX;
}

// The port word of "server" and "local": true with *port set, or false after the message.
static bool parse_port(const char *word, in_port_t *port) {
  char *end = nullptr;
  // strtol stops at the first character it cannot use, so "53x" is refused as not numeric. Values
  // too large for a long are clamped and then fail the range test, as does the 0 that an empty
  // word would give.
  long value = std::strtol(word, &end, 10);
  if (*end != '\0') {
    std::fprintf(stderr, "port '%s' is not numeric\n", word);
    return false;
  }
  if (value < 1 || value > 65535) {
    std::fprintf(stderr, "port '%s' is out of range (1 to 65535)\n", word);
    return false;
  }
  *port = (in_port_t)value;
  return true;
}

static std::uint16_t evaluate_server(char *cmdline) {
  // Checked before anything is parsed, so the line cannot change the server while local_only is
  // set.
  if (local_only) {
    std::fprintf(stderr, "cannot reset server in localhost-only mode\n");
    return CMD_SYNTAX;
  }
  char *server = nsu_strsep(&cmdline, " \t\r\n");
  if (server == nullptr || *server == '\0') {
    std::fprintf(stderr, "could not read server name\n");
    return CMD_SYNTAX;
  }
  in_port_t port = dnsport;
  char *word = nsu_strsep(&cmdline, " \t\r\n");
  if (word != nullptr && *word != '\0' && !parse_port(word, &port)) return CMD_SYNTAX;
  // Allocated on first use only; a later "server" command overwrites the same storage.
  if (userserver == nullptr) {
    userserver = static_cast<qel_sockaddr_t *>(qel_mem_get(mctx, sizeof(qel_sockaddr_t)));
    if (userserver == nullptr) fatal("out of memory");
  }
  get_address(server, port, userserver);
  return CMD_MORE;
}

static std::uint16_t evaluate_local(char *cmdline) {
  char *local = nsu_strsep(&cmdline, " \t\r\n");
  if (local == nullptr || *local == '\0') {
    std::fprintf(stderr, "could not read server name\n");
    return CMD_SYNTAX;
  }
  // Port 0 leaves the choice of the source port to the system unless the line names one.
  in_port_t port = 0;
  char *word = nsu_strsep(&cmdline, " \t\r\n");
  if (word != nullptr && *word != '\0' && !parse_port(word, &port)) return CMD_SYNTAX;
  // Made aside first: a refused address must not leave an unset source behind.
  qel_sockaddr_t addr;
  struct in_addr in4;
  struct in6_addr in6;
  // Only literal addresses are taken here, with no name lookup, and IPv6 is tried first. A family
  // whose flag is off is skipped even if the address is well formed.
  if (have_ipv6 && qel_net_pton(AF_INET6, local, &in6) == 1) {
    qel_sockaddr_fromin6(&addr, &in6, port);
  } else if (have_ipv4 && qel_net_pton(AF_INET, local, &in4) == 1) {
    qel_sockaddr_fromin(&addr, &in4, port);
  } else {
    std::fprintf(stderr, "invalid address %s", local);
    return CMD_SYNTAX;
  }
  if (localaddr == nullptr) {
    localaddr = static_cast<qel_sockaddr_t *>(qel_mem_get(mctx, sizeof(qel_sockaddr_t)));
    if (localaddr == nullptr) fatal("out of memory");
  }
  *localaddr = addr;
  hold_source(localaddr);
  return CMD_MORE;
}

static std::uint16_t evaluate_key(char *cmdline) {
  // Cleared before any parsing, so it stays off even if the rest of the line is rejected.
  usegsstsig = false;
  char *namestr = nsu_strsep(&cmdline, " \t\r\n");
  if (namestr == nullptr || *namestr == '\0') {
    std::fprintf(stderr, "could not read key name\n");
    return CMD_SYNTAX;
  }
  // The algorithm when the key name has no "hmac:" prefix.
  const dns_name_t *hmacname = dns_tsig_hmacmd5_name;
  std::uint16_t digestbits = 0;
  // Splits at the first colon: "hmac-sha256-128:mykey" selects SHA256 with 128 bits and the key
  // name "mykey".
  if (char *n = std::strchr(namestr, ':'); n != nullptr) {
    digestbits = parse_hmac(&hmacname, namestr, (std::size_t)(n - namestr));
    namestr = n + 1;
  }
  dns_fixedname_t fkeyname;
  dns_name_t *keyname = dns_fixedname_initname(&fkeyname);
  if (name_fromword(keyname, namestr) != QEL_R_SUCCESS) {
    std::fprintf(stderr, "could not parse key name\n");
    return CMD_SYNTAX;
  }
  // Only line ends count as delimiters here, so the secret is the whole rest of the line, blanks
  // included.
  char *secretstr = nsu_strsep(&cmdline, "\r\n");
  if (secretstr == nullptr || *secretstr == '\0') {
    std::fprintf(stderr, "could not read key secret\n");
    return CMD_SYNTAX;
  }
  // The old key goes only once the new one exists.
  dns_tsigkey_t *newkey = nullptr;
  bool decoded = false;
  qel_result_t result = make_tsigkey(keyname, hmacname, secretstr, digestbits, &newkey, &decoded);
  if (result != QEL_R_SUCCESS) {
    std::fprintf(stderr, "could not create key from %s: %s\n", namestr,
                 decoded ? dns_result_totext(result) : qel_result_totext(result));
    return CMD_SYNTAX;
  }
  if (tsigkey != nullptr) dns_tsigkey_detach(&tsigkey);
  tsigkey = newkey;
  return CMD_MORE;
}

static std::uint16_t evaluate_zone(char *cmdline) {
  char *word = nsu_strsep(&cmdline, " \t\r\n");
  if (word == nullptr || *word == '\0') {
    std::fprintf(stderr, "could not read zone name\n");
    return CMD_SYNTAX;
  }
  // Reuses the storage of the previous zone name, so the old name is gone even if the new one
  // fails to parse. That is why userzone is set to null on failure.
  dns_name_t *name = dns_fixedname_initname(&fuserzone);
  if (name_fromword(name, word) != QEL_R_SUCCESS) {
    userzone = nullptr;
    std::fprintf(stderr, "could not parse zone name\n");
    return CMD_SYNTAX;
  }
  userzone = name;
  return CMD_MORE;
}

static std::uint16_t evaluate_class(char *cmdline) {
  char *word = nsu_strsep(&cmdline, " \t\r\n");
  if (word == nullptr || *word == '\0') {
    std::fprintf(stderr, "could not read class name\n");
    return CMD_SYNTAX;
  }
  dns_rdataclass_t rdclass;
  if (!text_class(word, &rdclass)) {
    std::fprintf(stderr, "could not parse class name: %s\n", word);
    return CMD_SYNTAX;
  }
  // ANY and NONE have special meanings in update records, so they cannot serve as a zone's class.
  if (rdclass == 0 || rdclass == dns_rdataclass_none || rdclass == dns_rdataclass_any) {
    std::fprintf(stderr, "bad default class: %s\n", word);
    return CMD_SYNTAX;
  }
  // Changes only the default. A class already settled in zoneclass stays in force until that is
  // reset to NONE.
  defaultclass = rdclass;
  return CMD_MORE;
}

static std::uint16_t evaluate_ttl(char *cmdline) {
  char *word = nsu_strsep(&cmdline, " \t\r\n");
  if (word == nullptr || *word == '\0') {
    std::fprintf(stderr, "could not ttl\n");
    return CMD_SYNTAX;
  }
  if (strcasecmp(word, "none") == 0) {
    default_ttl = 0;
    default_ttl_set = false;
    return CMD_MORE;
  }
  std::uint32_t ttl;
  if (qel_parse_uint32(&ttl, word, 10) != QEL_R_SUCCESS) return CMD_SYNTAX;
  if (ttl > TTL_MAX) {
    std::fprintf(stderr, "ttl '%s' is out of range (0 to %u)\n", word, TTL_MAX);
    return CMD_SYNTAX;
  }
  default_ttl = ttl;
  default_ttl_set = true;
  return CMD_MORE;
}

// Runs one line and returns what the loop should do next: CMD_MORE to read on, CMD_SEND, CMD_QUIT
// or CMD_SYNTAX. Keywords are matched without regard to case. cmdline must be writable, since the
// words are cut out in place.
std::uint16_t do_next_command(char *cmdline) {
  ddebug("do_next_command()");
  char *word = nsu_strsep(&cmdline, " \t\r\n");
  // An empty or blank line means send, just like the "send" command.
  if (word == nullptr || *word == '\0') return CMD_SEND;
  // Only the first character of the first word is tested, so a semicolon marks a comment line but
  // has no effect here later in the line.
  if (word[0] == ';') return CMD_MORE;
  if (strcasecmp(word, "quit") == 0) return CMD_QUIT;
  if (strcasecmp(word, "prereq") == 0) return evaluate_prereq(cmdline);
  if (strcasecmp(word, "nxdomain") == 0) return make_prereq(cmdline, false, false);
  if (strcasecmp(word, "yxdomain") == 0) return make_prereq(cmdline, true, false);
  if (strcasecmp(word, "nxrrset") == 0) return make_prereq(cmdline, false, true);
  if (strcasecmp(word, "yxrrset") == 0) return make_prereq(cmdline, true, true);
  if (strcasecmp(word, "update") == 0) return evaluate_update(cmdline);
  if (strcasecmp(word, "delete") == 0 || strcasecmp(word, "del") == 0) return update_addordelete(cmdline, true);
  if (strcasecmp(word, "add") == 0) return update_addordelete(cmdline, false);
  if (strcasecmp(word, "server") == 0) return evaluate_server(cmdline);
  if (strcasecmp(word, "local") == 0) return evaluate_local(cmdline);
  if (strcasecmp(word, "zone") == 0) return evaluate_zone(cmdline);
  if (strcasecmp(word, "class") == 0) return evaluate_class(cmdline);
  if (strcasecmp(word, "send") == 0) return CMD_SEND;
  if (strcasecmp(word, "debug") == 0) {
    if (debugging)
      ddebugging = true;
    else
      debugging = true;
    return CMD_MORE;
  }
  if (strcasecmp(word, "ttl") == 0) return evaluate_ttl(cmdline);
  if (strcasecmp(word, "show") == 0) {
    // Only the update being built gets its zone section here; a sent one keeps its own.
    setzone(userzone);
    show_message(stdout, updatemsg, "Outgoing update query:");
    return CMD_MORE;
  }
  if (strcasecmp(word, "answer") == 0) {
    // Before there is an answer the command prints nothing and is not an error.
    if (answer != nullptr) show_message(stdout, answer, "Answer:");
    return CMD_MORE;
  }
  if (strcasecmp(word, "key") == 0) return evaluate_key(cmdline);
  if (strcasecmp(word, "realm") == 0) return CMD_SYNTAX;
  if (strcasecmp(word, "gsstsig") == 0 || strcasecmp(word, "oldgsstsig") == 0) {
    std::fprintf(stderr, "gsstsig not supported\n");
    return CMD_MORE;
  }
  if (strcasecmp(word, "help") == 0) {
    for (const auto &row : help_text) std::fprintf(stdout, "%-26s%s\n", row[0], row[1]);
    std::fflush(stdout);
    return CMD_MORE;
  }
  std::fprintf(stderr, "incorrect section name: %s\n", word);
  return CMD_SYNTAX;
}

static std::uint16_t get_next_command() {
  std::string line;
  bool eof = false;
  qel_app_block();
  if (interactive) {
    std::fputs("> ", stdout);
    std::fflush(stdout);
  }
  // Read the whole line, keeping at most MAXCMD characters of it.
  bool toolong = false;
  int readerror = 0;
  for (;;) {
    int c = std::getc(input);
    if (c == EOF) {
      if (std::ferror(input)) readerror = errno;
      // Running out of input counts as the end only if nothing was read for this line, so a last
      // line without its newline is still carried out.
      eof = line.empty() && !toolong;
      break;
    }
    if (c == '\n') break;
    if (line.size() < MAXCMD)
      line.push_back((char)c);
    else
      toolong = true;
  }
  // Unblocked before the command runs, because "server" enters its own blocked section in
  // get_address.
  qel_app_unblock();
  // A directory or an I/O error is not the end of the commands: quitting
  // would report success for updates never read.
  if (readerror != 0) fatal("error reading input: %s", qel_result_totext(qel_result_fromerrno(readerror)));
  if (eof) return CMD_QUIT;
  // The loop has already read up to the newline, so the next call starts on a fresh line and not
  // in the middle of this one.
  if (toolong) {
    std::fprintf(stderr, "line too long\n");
    return CMD_SYNTAX;
  }
  // The loop stopped at the newline, so what is left to find is a carriage return: a CR LF ending
  // loses its CR, and text after a CR within the line is dropped.
  if (std::size_t cut = line.find_first_of("\r\n"); cut != std::string::npos) line.resize(cut);
  // The handlers get pointers into this local string, which is gone on return, so they must copy
  // whatever they want to keep.
  return do_next_command(line.data());
}

// Returns true when the update is to be sent and false on quit or end of input. A syntax error
// ends the program when input is not interactive, so a script does not go on with part of its
// commands missing; at the prompt the loop simply reads the next line.
bool user_interaction() {
  ddebug("user_interaction()");
  std::uint16_t result;
  do {
    result = get_next_command();
    if (!interactive && result == CMD_SYNTAX) fatal("syntax error");
  } while (result != CMD_SEND && result != CMD_QUIT);
  return result == CMD_SEND;
}
