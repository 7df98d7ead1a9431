// The DNS library's result texts, one table per class.
#include <dns/result.h>

#include <mutex>

namespace {

const char *const dns_texts[] = {
    "label too long",  // LABELTOOLONG
    "bad escape",  // BADESCAPE
    "bad label type",  // BADLABELTYPE
    "bad compression pointer",  // BADPOINTER
    "empty label",  // EMPTYLABEL
    "bad dotted quad",  // BADDOTTEDQUAD
    "invalid NS owner name (wildcard)",  // INVALIDNS
    "unknown class/type",  // UNKNOWN
    "too many hops",  // TOOMANYHOPS
    "disallowed (by application policy)",  // DISALLOWED
    "extra input text",  // EXTRATOKEN
    "extra input data",  // EXTRADATA
    "text too long",  // TEXTTOOLONG
    "not at top of zone",  // NOTZONETOP
    "syntax error",  // SYNTAX
    "bad checksum",  // BADCKSUM
    "bad IPv6 address",  // BADAAAA
    "no owner",  // NOOWNER
    "no ttl",  // NOTTL
    "bad class",  // BADCLASS
    "name too long",  // NAMETOOLONG
    "partial match",  // PARTIALMATCH
    "continue",  // CONTINUE
    "bad ttl",  // BADTTL
    "new origin",  // NEWORIGIN
    "unchanged",  // UNCHANGED
    "bad rdata",  // BADRDATA
    "CNAME and other data",  // CNAMEANDOTHER
    "multiple RRs of singleton type",  // SINGLETON
    "delegation",  // DELEGATION
    "glue",  // GLUE
    "dname",  // DNAME
    "cname",  // CNAME
    "bad database",  // BADDB
    "zonecut",  // ZONECUT
    "bad zone",  // BADZONE
    "more data",  // MOREDATA
    "up to date",  // UPTODATE
    "tsig verify failure",  // TSIGVERIFYFAILURE
    "tsig indicates error",  // TSIGERRORSET
    "RRSIG failed to verify",  // SIGINVALID
    "RRSIG has expired",  // SIGEXPIRED
    "RRSIG validity period has not begun",  // SIGFUTURE
    "key is unauthorized to sign data",  // KEYUNAUTHORIZED
    "invalid time",  // INVALIDTIME
    "expected a TSIG or SIG(0)",  // EXPECTEDTSIG
    "did not expect a TSIG or SIG(0)",  // UNEXPECTEDTSIG
    "TKEY is unacceptable",  // INVALIDTKEY
    "hint",  // HINT
    "drop",  // DROP
    "zone not loaded",  // NOTLOADED
    "ncache nxdomain",  // NCACHENXDOMAIN
    "ncache nxrrset",  // NCACHENXRRSET
    "wait",  // WAIT
    "not verified yet",  // NOTVERIFIEDYET
    "key is known but not authoritative",  // NOTAUTHORITATIVE
    "bad journal",  // BADJOURNAL
    "alias",  // ALIAS
    "use TCP",  // USETCP
    "no valid RRSIG",  // NOVALIDSIG
    "no valid NSEC",  // NOVALIDNSEC
    "insecurity proof failed",  // NOTINSECURE
    "unknown service",  // UNKNOWNSERVICE
    "recoverable error occurred",  // RECOVERABLE
    "unknown opt attribute record",  // UNKNOWNOPT
    "unexpected message id",  // UNEXPECTEDID
    "seen include file",  // SEENINCLUDE
    "not exact",  // NOTEXACT
    "address blackholed",  // BLACKHOLED
    "bad algorithm",  // BADALG
    "invalid use of a meta type",  // METATYPE
    "CNAME loop",  // CNAMELOOP
    "not master",  // NOTMASTER
    "not dynamic",  // NOTDYNAMIC
    "frozen",  // FROZEN
    "unknown command",  // UNKNOWNCOMMAND
    "clocks are unsynchronized",  // CLOCKSKEW
    "IXFR failed",  // BADIXFR
    "no valid KEY",  // NOVALIDKEY
    "obsolete",  // OBSOLETE
    "no valid DS",  // NOVALIDDS
    "NS is an address",  // NSISADDRESS
    "received FORMERR",  // REMOTEFORMERR
    "truncated TCP response",  // TRUNCATEDTCP
    "lame server detected",  // LAME
    "unexpected RCODE",  // UNEXPECTEDRCODE
    "unexpected OPCODE",  // UNEXPECTEDOPCODE
    "chase DS servers",  // CHASEDSSERVERS
    "bad TSIG record",  // BADTSIG
    "bad SIG(0) record",  // BADSIG0
    "too many records",  // TOOMANYRECORDS
    "bad owner name (check-names)",  // BADOWNERNAME
    "empty name",  // EMPTYNAME
    "empty wild",  // EMPTYWILD
    "bad name (check-names)",  // BADNAME
    "from wildcard",  // FROMWILDCARD
    "malformed raw file",  // BADRAW
    "bad type bitmap",  // BADBITMAP
    "unsupported raw file version",  // RAWVERSION
    "bad EUI address",  // BADEUI
    "unknown flag",  // UNKNOWNFLAG
    "expired",  // EXPIRED
    "MX is an address",  // MXISADDRESS
    "duplicate",  // DUPLICATE
    "bad NSEC3",  // BADNSEC3
    "NSEC3 iterations out of range",  // NSEC3ITERRANGE
    "broken trust chain",  // BROKENCHAIN
    "include nesting too deep",  // TOODEEP
    "bad $GENERATE",  // BADGENERATE
    "malformed OPT record",  // BADOPT
    "must-be-secure",  // MUSTBESECURE
};
static_assert(sizeof(dns_texts) / sizeof(dns_texts[0]) == DNS_R_NRESULTS);

const char *const rcode_texts[] = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", "YXDOMAIN", "YXRRSET",
    "NXRRSET", "NOTAUTH", "NOTZONE", "<rcode 11>", "<rcode 12>", "<rcode 13>", "<rcode 14>",
    "<rcode 15>", "BADVERS",
};
static_assert(sizeof(rcode_texts) / sizeof(rcode_texts[0]) == DNS_R_NRCODERESULTS);

std::once_flag once;

}  // namespace

void dns_result_register(void) {
  std::call_once(once, [] {
    (void)qel_result_register(QEL_RESULTCLASS_DNS, DNS_R_NRESULTS, dns_texts);
    (void)qel_result_register(QEL_RESULTCLASS_DNSRCODE, DNS_R_NRCODERESULTS, rcode_texts);
  });
}

const char *dns_result_totext(qel_result_t result) {
  dns_result_register();
  return qel_result_totext(result);
}

dns_rcode_t dns_result_torcode(qel_result_t result) {
  if (QEL_RESULT_CLASS(result) == QEL_RESULTCLASS_DNSRCODE) return (dns_rcode_t)(result & 0xfff);
  switch (result) {
    case QEL_R_SUCCESS:
      return 0;
    // Malformed input, from the wire or from text.
    case QEL_R_UNEXPECTEDEND:
    case QEL_R_BADBASE64:
    case QEL_R_BADHEX:
    case QEL_R_BADBASE32:
    case QEL_R_UNEXPECTEDTOKEN:
    case QEL_R_BADNUMBER:
    case QEL_R_RANGE:
    case QEL_R_UNBALANCED:
    case QEL_R_UNBALANCEDQUOTES:
    case DNS_R_LABELTOOLONG:
    case DNS_R_BADESCAPE:
    case DNS_R_BADLABELTYPE:
    case DNS_R_BADPOINTER:
    case DNS_R_EMPTYLABEL:
    case DNS_R_BADDOTTEDQUAD:
    case DNS_R_UNKNOWN:
    case DNS_R_EXTRATOKEN:
    case DNS_R_EXTRADATA:
    case DNS_R_TEXTTOOLONG:
    case DNS_R_SYNTAX:
    case DNS_R_BADCKSUM:
    case DNS_R_BADAAAA:
    case DNS_R_NOOWNER:
    case DNS_R_NOTTL:
    case DNS_R_BADCLASS:
    case DNS_R_NAMETOOLONG:
    case DNS_R_BADTTL:
    case DNS_R_BADRDATA:
    case DNS_R_BADTSIG:
    case DNS_R_BADSIG0:
    case DNS_R_BADBITMAP:
    case DNS_R_BADEUI:
    case DNS_R_BADALG:
    case DNS_R_METATYPE:
    case DNS_R_BADOPT:
    case DNS_R_RECOVERABLE:
      return 1;
    case DNS_R_TSIGVERIFYFAILURE:
    case DNS_R_CLOCKSKEW:
      return 9;
    default:
      return 2;
  }
}
