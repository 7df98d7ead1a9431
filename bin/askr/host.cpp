// host: look up one name or address with single-letter options. A plain
// name is asked for its addresses and then, from the reply, for the AAAA and
// MX records of the name its CNAME chain ends at; replies are printed as one
// sentence per record, or with -v as the whole message.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <qel/app.h>
#include <qel/commandline.h>
#include <qel/net.h>

#include "askrhost.h"

// Turns the command line into one lookup, queues it and lets the engine drive the rest through the
// hooks defined here. parse_args settles the lookup and the static flags before the application
// loop starts, and the hooks read those flags to choose between sentences and full messages. In
// default mode a successful type A reply makes printmessage queue two more lookups on lookup_list.
// printmessage also maintains seen_error, which main turns into the exit status once the loop has
// ended.
static bool short_form = true, listed_server = false, printed_server = false;
// default_lookups allows the AAAA and MX follow-ups; -t, -c, -a, -C and an address argument clear
// it. list_addresses selects the fixed set of types shown by a zone listing, and -t or -a replaces
// it with list_type.
static bool default_lookups = true, list_addresses = true;
// -1 until a reply reaches printmessage, 1 once one has failed, 0 while all so far were printed
// successfully. Only 0 gives exit status 0, so a run without any reply ends with 1.
static int seen_error = -1;
static dns_rdatatype_t list_type = dns_rdatatype_a;
// Used by both passes over the arguments, so that they agree on which options take a value (a
// colon follows the letter).
static const char optstring[] = "46ac:dilnm:rst:vwCDN:R:TW:";

// One sentence fragment per record type, printed between the owner name and the record data in
// short form.
struct rtype_phrase {
  unsigned int type;
  const char *text;
};
// The scan in printsection stops at the null text, so that entry must stay last. Types not listed
// get a phrase built from their mnemonic.
static const rtype_phrase rtypes[] = {
    {1, "has address"},
    {2, "name server"},
    {5, "is an alias for"},
    {11, "has well known services"},
    {12, "domain name pointer"},
    {13, "host information"},
    {15, "mail is handled by"},
    {16, "descriptive text"},
    {19, "x25 address"},
    {20, "ISDN address"},
    {24, "has signature"},
    {25, "has key"},
    {28, "has IPv6 address"},
    {29, "location"},
    {0, nullptr},
};

[[noreturn]] static void show_usage(void) {
  std::fputs("Usage: host [-aCdlriTwv] [-c class] [-N ndots] [-t type] [-W time]\n"
             "            [-R number] [-m flag] hostname [server]\n"
             "       -a is equivalent to -v -t ANY\n"
             "       -c specifies query class for non-IN data\n"
             "       -C compares SOA records on authoritative nameservers\n"
             "       -d is equivalent to -v\n"
             "       -l lists all hosts in a domain, using AXFR\n"
             "       -i IP6.INT reverse lookups\n"
             "       -N changes the number of dots allowed before root lookup is done\n"
             "       -r disables recursive processing\n"
             "       -R specifies number of retries for UDP packets\n"
             "       -s a SERVFAIL response should stop query\n"
             "       -t specifies the query type\n"
             "       -T enables TCP/IP mode\n"
             "       -v enables verbose output\n"
             "       -w specifies to wait forever for a reply\n"
             "       -W specifies how long to wait for a reply\n"
             "       -4 use IPv4 query transport only\n"
             "       -6 use IPv6 query transport only\n"
             "       -m set memory debugging flag (trace|record|usage)\n",
             stderr);
  std::exit(1);
}

void askrhost_shutdown(void) { (void)qel_app_shutdown(); }

// Timing line of the long form. The difference is in microseconds and the division truncates, so
// 12345 prints as 12 ms.
void received(unsigned int bytes, qel_sockaddr_t *from, askr_query_t *query) {
  qel_time_t now;
  char fromtext[QEL_SOCKADDR_FORMATSIZE];
  if (short_form) return;
  qel_sockaddr_format(from, fromtext, sizeof(fromtext));
  RUNTIME_CHECK(qel_time_now(&now) == QEL_R_SUCCESS);
  std::uint64_t diff = qel_time_microdiff(&now, &query->time_sent);
  std::printf("Received %u bytes from %s in %d ms\n", bytes, fromtext, static_cast<int>(diff / 1000));
}

void trying(char *frm, askr_lookup_t *lookup) {
  (void)lookup;
  if (!short_form) std::printf("Trying \"%s\"\n", frm);
}

static void say_message(dns_name_t *name, const char *msg, dns_rdata_t *rdata, askr_query_t *query) {
  char namestr[MXNAME];
  dns_name_format(name, namestr, sizeof(namestr));
  qel_buffer_t *b = rdata_text(rdata);
  if (query->lookup->identify_previous_line) std::printf("Nameserver %s:\n\t", query->servname);
  // The buffer's used length bounds the print, so the text needs no terminating zero.
  std::printf("%s %s %.*s", namestr, msg, static_cast<int>(qel_buffer_usedlength(b)),
              static_cast<char *>(b->base));
  if (query->lookup->identify) std::printf(" on server %s", query->servname);
  std::printf("\n");
  qel_buffer_free(&b);
}

// The rendered text of a set in a buffer that grows while it does not fit.
static qel_result_t render_rdataset(dns_rdataset_t *rdataset, dns_name_t *owner, bool question,
                                    qel_buffer_t **bp) {
  // The size doubles from 4096 while the text does not fit, and the last attempt is made at
  // 0x1000000 bytes (16 MiB). On success the caller owns *bp and must free it; on failure it has
  // already been freed here.
  unsigned int size = 4096;
  qel_result_t result;
  for (;;) {
    result = qel_buffer_allocate(mctx, bp, size);
    check_result(result, "qel_buffer_allocate");
    result = dns_rdataset_totext(rdataset, owner, false, question, *bp);
    if (result != QEL_R_NOSPACE || size >= 0x1000000) break;
    // Each retry starts with a new buffer, which also drops the partial text of the failed
    // attempt.
    qel_buffer_free(bp);
    size *= 2;
  }
  if (result != QEL_R_SUCCESS) qel_buffer_free(bp);
  return result;
}

// Prints the sets of one section: whole rendered sets in long form, one sentence per record in
// short form. A rendering failure stops the walk over the names and becomes the result.
static qel_result_t printsection(dns_message_t *msg, dns_section_t sectionid, const char *section_name,
                                 bool headers, askr_query_t *query) {
  bool no_rdata = sectionid == DNS_SECTION_QUESTION;

  if (headers) std::printf(";; %s SECTION:\n", section_name);
  return for_each_name(msg, sectionid, [&](dns_name_t *name) {
    for (dns_rdataset_t *rdataset = name->list.head; rdataset != nullptr; rdataset = rdataset->link.next) {
      // Filters zone transfers only. A plain -l shows A, AAAA, NS and PTR sets; -l with -t mx
      // shows just MX sets; a list_type of ANY lets everything through.
      if (query->lookup->rdtype == dns_rdatatype_axfr &&
          !((!list_addresses && (list_type == dns_rdatatype_any || rdataset->type == list_type)) ||
            (list_addresses && (rdataset->type == dns_rdatatype_a || rdataset->type == dns_rdatatype_aaaa ||
                                rdataset->type == dns_rdatatype_ns || rdataset->type == dns_rdatatype_ptr))))
        continue;
      if (!short_form) {
        qel_buffer_t *b = nullptr;
        qel_result_t result = render_rdataset(rdataset, name, no_rdata, &b);
        if (result != QEL_R_SUCCESS) return result;
        // The question form of the set carries its own ";" marker.
        std::printf("%.*s", static_cast<int>(qel_buffer_usedlength(b)), static_cast<char *>(b->base));
        qel_buffer_free(&b);
        continue;
      }
      char typebuf[MXRD];
      const char *rtt = nullptr;
      for (const rtype_phrase *t = rtypes; t->text != nullptr; t++) {
        if (t->type == rdataset->type) {
          rtt = t->text;
          break;
        }
      }
      if (rtt == nullptr) {
        char mnemonic[11];
        dns_rdatatype_format(rdataset->type, mnemonic, sizeof(mnemonic));
        // The mnemonic holds at most 10 characters, so the phrase needs at most 21 and fits in
        // typebuf. Type 99, for example, has no entry in rtypes and takes this path.
        std::snprintf(typebuf, sizeof(typebuf) - 1, "has %s record", mnemonic);
        rtt = typebuf;
      }
      (void)for_each_rdata(rdataset, [&](dns_rdata_t *rdata) {
        say_message(name, rtt, rdata, query);
        return QEL_R_SUCCESS;
      });
    }
    return QEL_R_SUCCESS;
  });
}

// Prints a single set that is not reached by walking a section; printmessage uses it for the TSIG
// record.
static qel_result_t printrdata(dns_message_t *msg, dns_rdataset_t *rdataset, const dns_name_t *owner,
                               const char *set_name, bool headers) {
  (void)msg;
  qel_buffer_t *b = nullptr;
  if (headers) std::printf(";; %s SECTION:\n", set_name);
  qel_result_t result = render_rdataset(rdataset, const_cast<dns_name_t *>(owner), false, &b);
  if (result != QEL_R_SUCCESS) return result;
  std::printf("%.*s", static_cast<int>(qel_buffer_usedlength(b)), static_cast<char *>(b->base));
  qel_buffer_free(&b);
  return QEL_R_SUCCESS;
}

// Follows name's CNAME chain through the answer section.
static void chase_cnamechain(dns_message_t *msg, dns_name_t *qname) {
  qel_result_t result;
  dns_rdataset_t *rdataset;
  dns_rdata_cname_t cname;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  // A chain cannot use more links than there are answer records, so this count ends the walk on a
  // loop: with a to b and b to a it stops after two steps.
  unsigned int i = msg->counts[DNS_SECTION_ANSWER];

  while (i-- > 0) {
    rdataset = nullptr;
    result = dns_message_findname(msg, DNS_SECTION_ANSWER, qname, dns_rdatatype_cname, 0, nullptr, &rdataset);
    // No CNAME at the current name means the chain has ended, and qname already holds that last
    // name.
    if (result != QEL_R_SUCCESS) return;
    result = dns_rdataset_first(rdataset);
    check_result(result, "dns_rdataset_first");
    // The same rdata is filled again on each step, so it has to be reset first.
    dns_rdata_reset(&rdata);
    dns_rdataset_current(rdataset, &rdata);
    result = dns_rdata_tostruct(&rdata, &cname, nullptr);
    check_result(result, "dns_rdata_tostruct");
    // The target becomes the next name to look up. It is copied before the structure that holds it
    // is freed.
    check_result(dns_name_copy(&cname.cname, qname, nullptr), "dns_name_copy");
    dns_rdata_freestruct(&cname);
  }
}

qel_result_t printmessage(askr_query_t *query, dns_message_t *msg, bool headers) {
  (void)headers;
  bool did_flag = false;
  dns_rdataset_t *opt, *tsig = nullptr;
  const dns_name_t *tsigname = nullptr;
  qel_result_t result = QEL_R_SUCCESS;
  // Remembers an earlier failure, because seen_error is about to be overwritten and a later good
  // reply must not hide it.
  bool force_error = seen_error == 1;
  askr_lookup_t *l = query->lookup;

  // Assumes failure until the end, so the early returns below, for an error code or a failed
  // section, leave the error recorded.
  seen_error = 1;
  // The banner is printed once, with the first reply, and only if a server was named on the
  // command line.
  if (listed_server && !printed_server) {
    char sockstr[QEL_SOCKADDR_FORMATSIZE];
    std::printf("Using domain server:\n");
    std::printf("Name: %s\n", query->userarg);
    qel_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
    std::printf("Address: %s\n", sockstr);
    std::printf("Aliases: \n\n");
    printed_server = true;
  }

  if (msg->rcode != 0) {
    char namestr[MXNAME];
    // For NXDOMAIN the name shown is the lookup's textname; for other codes it is the name the
    // lookup holds in DNS form.
    if (msg->rcode == dns_rcode_nxdomain)
      std::snprintf(namestr, sizeof(namestr), "%s", l->textname);
    else
      dns_name_format(l->name, namestr, sizeof(namestr));
    if (l->identify_previous_line)
      std::printf("Nameserver %s:\n\t%s not found: %d(%s)\n", query->servname, namestr, msg->rcode,
                  rcode_totext(msg->rcode));
    else
      std::printf("Host %s not found: %d(%s)\n", namestr, msg->rcode, rcode_totext(msg->rcode));
    // The reply was handled, so the engine gets success, while seen_error stays 1 for the exit
    // status.
    return QEL_R_SUCCESS;
  }

  // The follow-ups have types AAAA and MX, so their own replies fail this test and queue nothing
  // further.
  if (default_lookups && l->rdtype == dns_rdatatype_a) {
    char namestr[MXNAME];
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    // Works on a copy, since chase_cnamechain overwrites the name it is given and l->name is still
    // printed later.
    check_result(dns_name_copy(l->name, name, nullptr), "dns_name_copy");
    chase_cnamechain(msg, name);
    dns_name_format(name, namestr, sizeof(namestr));
    const dns_rdatatype_t follow[] = {dns_rdatatype_aaaa, dns_rdatatype_mx};
    for (dns_rdatatype_t t : follow) {
      askr_lookup_t *lookup = clone_lookup(l, false);
      if (lookup == nullptr) continue;
      // The clone is redirected to the end of the chain: if www is an alias for web, AAAA and MX
      // are asked for web. The origin is cleared because this name comes from the reply, not from
      // the search list.
      std::snprintf(lookup->textname, sizeof(lookup->textname), "%s", namestr);
      lookup->rdtype = t;
      lookup->rdtypeset = true;
      lookup->origin = nullptr;
      lookup->retries = static_cast<std::uint32_t>(tries);
      qel_list_append(lookup_list, lookup, &askr_lookup_t::link);
    }
  }

  if (!short_form) {
    // The mask keeps the index within the 16 entries of opcodetext.
    std::printf(";; ->>HEADER<<- opcode: %s, status: %s, id: %u\n", opcodetext[msg->opcode & 0xf],
                rcode_totext(msg->rcode), msg->id);
    std::printf(";; flags: ");
    if ((msg->flags & DNS_MESSAGEFLAG_QR) != 0) {
      std::printf("qr");
      did_flag = true;
    }
    const struct {
      unsigned int bit;
      const char *text;
    } flagtexts[] = {{DNS_MESSAGEFLAG_AA, "aa"}, {DNS_MESSAGEFLAG_TC, "tc"}, {DNS_MESSAGEFLAG_RD, "rd"},
                     {DNS_MESSAGEFLAG_RA, "ra"}, {DNS_MESSAGEFLAG_AD, "ad"}, {DNS_MESSAGEFLAG_CD, "cd"}};
    for (const auto &f : flagtexts) {
      if ((msg->flags & f.bit) != 0) {
        // did_flag puts a space before each flag except the first printed, giving for example "qr
        // rd ra".
        std::printf("%s%s", did_flag ? " " : "", f.text);
        did_flag = true;
      }
    }
    std::printf("; QUERY: %u, ANSWER: %u, AUTHORITY: %u, ADDITIONAL: %u\n", msg->counts[DNS_SECTION_QUESTION],
                msg->counts[DNS_SECTION_ANSWER], msg->counts[DNS_SECTION_AUTHORITY],
                msg->counts[DNS_SECTION_ADDITIONAL]);
    opt = dns_message_getopt(msg);
    if (opt != nullptr)
      std::printf(";; EDNS: version: %u, udp=%u\n", static_cast<unsigned int>((opt->ttl & 0x00ff0000) >> 16),
                  static_cast<unsigned int>(opt->rdclass));
    tsig = dns_message_gettsig(msg, &tsigname);
    if (tsig != nullptr) std::printf(";; PSEUDOSECTIONS: TSIG\n");
  }
  if (msg->counts[DNS_SECTION_QUESTION] != 0 && !short_form) {
    std::printf("\n");
    result = printsection(msg, DNS_SECTION_QUESTION, "QUESTION", true, query);
    if (result != QEL_R_SUCCESS) return result;
  }
  if (msg->counts[DNS_SECTION_ANSWER] != 0) {
    if (!short_form) std::printf("\n");
    // The only section that short form prints, and there without a heading.
    result = printsection(msg, DNS_SECTION_ANSWER, "ANSWER", !short_form, query);
    if (result != QEL_R_SUCCESS) return result;
  }
  if (msg->counts[DNS_SECTION_AUTHORITY] != 0 && !short_form) {
    std::printf("\n");
    result = printsection(msg, DNS_SECTION_AUTHORITY, "AUTHORITY", true, query);
    if (result != QEL_R_SUCCESS) return result;
  }
  if (msg->counts[DNS_SECTION_ADDITIONAL] != 0 && !short_form) {
    std::printf("\n");
    result = printsection(msg, DNS_SECTION_ADDITIONAL, "ADDITIONAL", true, query);
    if (result != QEL_R_SUCCESS) return result;
  }
  if (tsig != nullptr && !short_form) {
    std::printf("\n");
    result = printrdata(msg, tsig, tsigname, "PSEUDOSECTION TSIG", true);
    if (result != QEL_R_SUCCESS) return result;
  }
  if (!short_form) std::printf("\n");

  // Limited to lookups whose type or class was chosen, so the AAAA and MX follow-ups of a plain
  // name stay silent when they find nothing.
  if (short_form && !default_lookups && msg->counts[DNS_SECTION_ANSWER] == 0) {
    char namestr[MXNAME];
    char typestr[MXRD];
    dns_name_format(l->name, namestr, sizeof(namestr));
    dns_rdatatype_format(l->rdtype, typestr, sizeof(typestr));
    std::printf("%s has no %s record\n", namestr, typestr);
  }
  // Clears the failure assumed at the top unless an earlier reply had already failed.
  seen_error = force_error ? 1 : 0;
  return result;
}

// First pass over the arguments. It takes just the debugging options, which have to be in force
// before setup_libs runs; parse_args handles the rest.
static void pre_parse_args(int argc, char **argv) {
  int c;
  while ((c = qel_commandline_parse(argc, argv, optstring)) != -1) {
    switch (c) {
      case 'm':
        memdebugging = true;
        if (strcasecmp("trace", qel_commandline_argument) == 0)
          qel_mem_debugging |= QEL_MEM_DEBUGTRACE;
        else if (strcasecmp("record", qel_commandline_argument) == 0)
          qel_mem_debugging |= QEL_MEM_DEBUGRECORD;
        else if (strcasecmp("usage", qel_commandline_argument) == 0)
          qel_mem_debugging |= QEL_MEM_DEBUGUSAGE;
        break;
      case 'D':
        // The first -D turns on debugging and a second one adds timing.
        if (debugging) debugtiming = true;
        debugging = true;
        break;
      case '?':
        show_usage();
      default:
        break;
    }
  }
  // Rewinds the option parser; without this parse_args would start where this pass stopped and see
  // no options.
  qel_commandline_reset = true;
  qel_commandline_index = 1;
}

// The decimal prefix of text, as atoi reads it (no check).
static int number(const char *text) { return std::atoi(text); }

static void parse_args(int argc, char **argv) {
  char hostname[MXNAME];
  askr_lookup_t *lookup;
  int c;
  char store[MXNAME];
  qel_result_t result = QEL_R_SUCCESS;
  dns_rdatatype_t rdtype;
  dns_rdataclass_t rdclass;
  std::uint32_t serial = 0;

  // Options change this lookup in place, and it joins lookup_list only at the end, when it is
  // complete.
  lookup = make_empty_lookup();
  lookup->servfail_stops = false;
  lookup->comments = false;

  while ((c = qel_commandline_parse(argc, argv, optstring)) != -1) {
    switch (c) {
      case 'l':
        lookup->tcp_mode = true;
        lookup->rdtype = dns_rdatatype_axfr;
        lookup->rdtypeset = true;
        fatalexit = 3;
        break;
      case 'v':
      case 'd':
        short_form = false;
        break;
      case 'r':
        lookup->recurse = false;
        break;
      case 't':
        // "ixfr=" is five characters long, and the digits after it are the serial: -t ixfr=2024
        // asks for the changes since 2024. Text without digits gives 0.
        if (strncasecmp(qel_commandline_argument, "ixfr=", 5) == 0) {
          rdtype = dns_rdatatype_ixfr;
          serial = static_cast<std::uint32_t>(std::strtoul(qel_commandline_argument + 5, nullptr, 10));
          result = QEL_R_SUCCESS;
        } else {
          result = type_fromtext(qel_commandline_argument, &rdtype);
        }
        if (result != QEL_R_SUCCESS) {
          fatalexit = 2;
          fatal("invalid type: %s\n", qel_commandline_argument);
        }
        // A transfer requested by -l or -t axfr stays a transfer, and the type given here then
        // only filters the listing. So -l -t mx and -t mx -l behave alike.
        if (!lookup->rdtypeset || lookup->rdtype != dns_rdatatype_axfr) lookup->rdtype = rdtype;
        lookup->rdtypeset = true;
        // Cleared for each -t and set back, for A, AAAA and MX, to the value main starts with.
        idnoptions = 0;
        if (rdtype == dns_rdatatype_axfr) {
          // A transfer asked for by type prints the full zone in long form, unlike -l, which keeps
          // the short sentences and the address filter.
          list_type = dns_rdatatype_any;
          short_form = false;
          lookup->tcp_mode = true;
        } else if (rdtype == dns_rdatatype_ixfr) {
          lookup->ixfr_serial = serial;
          lookup->tcp_mode = true;
          list_type = rdtype;
        } else if (rdtype == dns_rdatatype_a || rdtype == dns_rdatatype_aaaa || rdtype == dns_rdatatype_mx) {
          idnoptions = 0x100;
          list_type = rdtype;
        } else {
          list_type = rdtype;
        }
        list_addresses = false;
        default_lookups = false;
        break;
      case 'c':
        result = class_fromtext(qel_commandline_argument, &rdclass);
        if (result != QEL_R_SUCCESS) {
          fatalexit = 2;
          fatal("invalid class: %s\n", qel_commandline_argument);
        }
        lookup->rdclass = rdclass;
        lookup->rdclassset = true;
        default_lookups = false;
        break;
      case 'a':
        // As with -t, an AXFR already chosen is kept, and -a then widens the listing to all types.
        if (!lookup->rdtypeset || lookup->rdtype != dns_rdatatype_axfr) lookup->rdtype = dns_rdatatype_any;
        list_type = dns_rdatatype_any;
        list_addresses = false;
        lookup->rdtypeset = true;
        short_form = false;
        default_lookups = false;
        break;
      case 'i':
        lookup->ip6_int = true;
        break;
      case 'n':
        break;
      case 'w':
        timeout = 2147483647U;
        break;
      case 'W':
        timeout = static_cast<unsigned int>(number(qel_commandline_argument));
        // Zero, which is also what text without a number yields, becomes one second.
        if (timeout < 1) timeout = 1;
        break;
      case 'R':
        // The option counts retries and tries includes the first attempt: -R 3 gives 4. The floor
        // of 2 makes -R 0 the same as the default set in main.
        tries = number(qel_commandline_argument) + 1;
        if (tries < 2) tries = 2;
        break;
      case 'T':
        lookup->tcp_mode = true;
        break;
      case 'C':
        debug("showing all SOAs");
        survey_servers(lookup);
        lookup->rdclass = dns_rdataclass_in;
        lookup->rdclassset = true;
        // The survey gets answers from several servers, so each result is preceded by the server
        // it came from.
        lookup->identify_previous_line = true;
        default_lookups = false;
        break;
      case 'N':
        debug("setting NDOTS to %s", qel_commandline_argument);
        ndots = number(qel_commandline_argument);
        break;
      case 'D':
      case 'm':
        break;  // read by pre_parse_args
      case 's':
        lookup->servfail_stops = true;
        break;
      case '4':
      case '6':
        use_only_family(static_cast<char>(c));
        break;
      default:
        show_usage();
    }
  }

  // Copied after the loop so that -R takes effect wherever it stands among the options.
  lookup->retries = static_cast<std::uint32_t>(tries);
  if (qel_commandline_index >= argc) show_usage();
  std::snprintf(hostname, sizeof(hostname), "%s", argv[qel_commandline_index]);
  if (argc > qel_commandline_index + 1) {
    // A second argument names the server to ask; further arguments are ignored.
    set_nameserver(argv[qel_commandline_index + 1]);
    debug("server is %s", argv[qel_commandline_index + 1]);
    listed_server = true;
  } else {
    check_ra = true;
  }

  lookup->pending = false;
  // An address argument becomes its reverse name and is asked for PTR, even if -t named another
  // type. Anything that does not parse as an address is taken as a name and may use the search
  // list.
  if (get_reverse(store, sizeof(store), hostname, lookup->ip6_int, true) == QEL_R_SUCCESS) {
    std::snprintf(lookup->textname, sizeof(lookup->textname), "%s", store);
    lookup->rdtype = dns_rdatatype_ptr;
    lookup->rdtypeset = true;
    default_lookups = false;
  } else {
    std::snprintf(lookup->textname, sizeof(lookup->textname), "%s", hostname);
    usesearch = true;
  }
  lookup->new_search = true;
  qel_list_append(lookup_list, lookup, &askr_lookup_t::link);
}

int main(int argc, char **argv) {
  qel_result_t result;

  tries = 2;
  lookup_list = {};
  server_list = {};
  search_list = {};
  // Defaults that options may override, so they are set before either pass over the arguments.
  fatalexit = 1;
  idnoptions = 0x100;
  debug("main()");
  progname = argv[0];
  pre_parse_args(argc, argv);
  result = qel_app_start();
  check_result(result, "qel_app_start");
  setup_libs();
  parse_args(argc, argv);
  // Comes after parse_args because the options set engine globals, such as the server, ndots,
  // tries and timeout.
  setup_system();
  result = qel_app_onrun(mctx, global_task, onrun_callback, nullptr);
  check_result(result, "qel_app_onrun");
  (void)qel_app_run();
  // The loop has ended, so whatever is still outstanding is cancelled before the libraries it uses
  // are destroyed.
  cancel_all();
  destroy_libs();
  qel_app_finish();
  return seen_error == 0 ? 0 : 1;
}
