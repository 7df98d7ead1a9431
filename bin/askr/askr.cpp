// askr: query name servers from the command line. The words of the command
// line (and of batch-file lines) become lookups for the askrhost engine; this
// file reads them and prints what the engine hands back.
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rcode.h>
#include <dns/rdatatype.h>
#include <dns/tsig.h>
#include <qel/app.h>
#include <qel/net.h>
#include <qel/netaddr.h>

#include "askrhost.h"

// A macro rather than a variable, because version() and printgreeting join it to neighbouring
// string literals at compile time.
#define ASKR_VERSION "1.0"

// ---- user-visible texts ----
static const char usage_text[] =
    "Usage:  askr [@global-server] [domain] [q-type] [q-class] {q-opt}\n"
    "            {global-d-opt} host [@local-server] {local-d-opt}\n"
    "            [ host [@local-server] {local-d-opt} [...]]\n";

struct help_line {
  const char *opt;
  const char *desc;
};
// Display text for help(); the letters themselves are parsed by dash_option. The rows for -h and
// -v are printed separately at the end of help().
static const help_line dash_help[] = {
    {"-x dot-notation", "(shortcut for reverse lookups)"},
    {"-i", "(use IP6.INT for IPv6 reverse lookups)"},
    {"-f filename", "(batch mode)"},
    {"-b address[#port]", "(bind to source address/port)"},
    {"-p port", "(specify port number)"},
    {"-q name", "(specify query name)"},
    {"-t type", "(specify query type)"},
    {"-c class", "(specify query class)"},
    {"-k keyfile", "(specify tsig key file)"},
    {"-y [hmac:]name:key", "(specify named base64 tsig key)"},
    {"-4", "(use IPv4 query transport only)"},
    {"-6", "(use IPv6 query transport only)"},
    {"-m", "(enable memory usage debugging)"},
};
// Display text for help(); parsing goes by plus_table, so a new keyword needs a row in both.
// Keywords may be shown here in a shorter form than the table has: "+time=###" works because
// "time" is an accepted prefix of the "timeout" row.
static const help_line plus_help[] = {
    {"+[no]vc", "(TCP mode)"},
    {"+[no]tcp", "(TCP mode, alternate syntax)"},
    {"+time=###", "(Set query timeout) [5]"},
    {"+tries=###", "(Set number of UDP attempts) [3]"},
    {"+retry=###", "(Set number of UDP retries) [2]"},
    {"+domain=###", "(Set default domainname)"},
    {"+bufsize=###", "(Set EDNS0 Max UDP packet size)"},
    {"+ndots=###", "(Set NDOTS value)"},
    {"+[no]edns[=###]", "(Set EDNS version) [0]"},
    {"+[no]search", "(Set whether to use searchlist)"},
    {"+[no]showsearch", "(Search with intermediate results)"},
    {"+[no]defname", "(Ditto)"},
    {"+[no]recurse", "(Recursive mode)"},
    {"+[no]ignore", "(Don't revert to TCP for TC responses.)"},
    {"+[no]fail", "(Don't try next server on SERVFAIL)"},
    {"+[no]besteffort", "(Try to parse even illegal messages)"},
    {"+[no]aaonly", "(Set AA flag in query (+[no]aaflag))"},
    {"+[no]adflag", "(Set AD flag in query)"},
    {"+[no]cdflag", "(Set CD flag in query)"},
    {"+[no]cl", "(Control display of class in records)"},
    {"+[no]cmd", "(Control display of command line)"},
    {"+[no]comments", "(Control display of comment lines)"},
    {"+[no]rrcomments", "(Control display of per-record comments)"},
    {"+[no]question", "(Control display of question)"},
    {"+[no]answer", "(Control display of answer)"},
    {"+[no]authority", "(Control display of authority)"},
    {"+[no]additional", "(Control display of additional)"},
    {"+[no]stats", "(Control display of statistics)"},
    {"+[no]short", "(Disable everything except short"},
    {"+[no]ttlid", "(Control display of ttls in records)"},
    {"+[no]all", "(Set or clear all display flags)"},
    {"+[no]qr", "(Print question before sending)"},
    {"+[no]nssearch", "(Search all authoritative nameservers)"},
    {"+[no]identify", "(ID responders in short answers)"},
    {"+[no]trace", "(Trace delegation down from root [+dnssec])"},
    {"+[no]dnssec", "(Request DNSSEC records)"},
    {"+[no]nsid", "(Request Name Server ID)"},
    {"+[no]split=##", "(Split hex/base64 fields into chunks)"},
    {"+[no]multiline", "(Print records in an expanded format)"},
    {"+[no]onesoa", "(AXFR prints only one soa record)"},
    {"+[no]keepopen", "(Keep the TCP socket open between queries)"},
};

// ---- front-end settings ----
static askr_lookup_t *default_lookup = nullptr;
// Non-null means a batch is in progress; askrhost_shutdown tests it to choose between reading
// another line and stopping.
static char *batchname = nullptr;
// The stream that read_batch_line reads. read_startup_file also points it at the start-up file for
// a while and puts it back to null before the command line's -f is acted on.
static FILE *batchfp = nullptr;
// The program name, which split_line puts in slot 0 of each batch or start-up line, because
// parse_args starts at argv[1].
static char *argv0 = nullptr;
static bool ip6_int = false;
// Filled by +domain; main acts on it once, after the first parse and setup_system.
static char domainopt[1023] = "";
// Result of the latest getaddresses call in parse_args, kept for the "servers found" line of the
// first greeting.
static int addresscount = 0;
// These hold for the whole run, unlike the flags inside a lookup, so setting one after a host name
// still affects the other lookups. pluscomm and plusquest remember an explicit +comments or
// +question on the default lookup; type_word copies them into zone-transfer lookups.
static bool short_form = false, printcmd = true, rrcomments = false, noclass = false, nottl = false,
            multiline = false, onesoa = false, pluscomm = false, plusquest = false;
static std::uint32_t splitwidth = 0xffffffffU;
static bool first_greeting = true;
static bool keys_read = false;  // set once setup_system has made the key

// Letters that take no value and may be bundled in front of another, as in "-4p53". dash_option,
// preparse_args and shown_word all skip by this list; if shown_word skipped other letters than
// dash_option, it would miss a bundled -y and echo its secret.
static const char flag_letters[] = "46dhimnv";
// Used to tell a bundled -d from the word -debug: in "-d4" the 4 is in this list, so -d is one
// flag of a bundle, while the "e" of "-debug" is not.
static const char option_letters[] = "46bcdfhikmnptvyx";

// ---- usage, help, version ----

static void print_usage(FILE *fp) { std::fputs(usage_text, fp); }

// Does not return, which callers rely on: dash_option goes on to use the pieces of a -y value
// right after the null checks that end here.
[[noreturn]] static void usage(void) {
  print_usage(stderr);
  std::fputs("\nUse \"askr -h\" (or \"askr -h | more\") for complete list of options\n", stderr);
  std::exit(1);
}

static void version(void) { std::fputs("AskR " ASKR_VERSION "\n", stderr); }

// Goes to stdout so that it can be piped to a pager, while usage() writes to stderr. It returns;
// dash_option does the exit.
static void help(void) {
  print_usage(stdout);
  std::fputs("Where:  domain\t  is in the Domain Name System\n"
             "        q-class  is one of (in,hs,ch,...) [default: in]\n"
             "        q-type   is one of (a,any,mx,ns,soa,hinfo,axfr,txt,...) [default:a]\n"
             "                 (Use ixfr=version for type ixfr)\n"
             "        q-opt    is one of:\n",
             stdout);
  for (const auto &h : dash_help) std::printf("%17s%-20s%s\n", "", h.opt, h.desc);
  std::fputs("        d-opt    is of the form +keyword[=value], where keyword is:\n", stdout);
  for (const auto &h : plus_help) {
    std::printf("%17s%-20s%s\n", "", h.opt, h.desc);
    // The description of +short spans two lines, and this prints the second. Column 38 is 17 + 20
    // + 1, which lines the text up just inside the opening parenthesis of the line above.
    if (std::strcmp(h.opt, "+[no]short") == 0) std::printf("%38s%s\n", "", "form of answer)");
  }
  std::fputs("        global d-opts and servers (before host name) affect all queries.\n"
             "        local d-opts and servers (after host name) affect only that lookup.\n",
             stdout);
  std::printf("%8s%-29s%s\n", "", "-h", "(print help and exit)");
  std::printf("%8s%-29s%s\n", "", "-v", "(print version and exit)");
}

// ---- output ----

void trying(char *frm, askr_lookup_t *lookup) {
  (void)frm;
  (void)lookup;
}

// Prints the footer for a reply: the full statistics block when the lookup has stats on, otherwise
// a single line when it has identify on. Short form suppresses both. +trace and +nssearch turn
// stats off and identify on, so in long form +trace gets the single line.
void received(unsigned int bytes, qel_sockaddr_t *from, askr_query_t *query) {
  std::uint64_t diff;
  qel_time_t now;
  char fromtext[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(from, fromtext, sizeof(fromtext));
  RUNTIME_CHECK(qel_time_now(&now) == QEL_R_SUCCESS);
  if (query->lookup->stats && !short_form) {
    // The difference is in microseconds; dividing by 1000 truncates, so 23456 prints as 23 msec.
    diff = qel_time_microdiff(&now, &query->time_sent);
    std::printf(";; Query time: %ld msec\n", static_cast<long>(diff / 1000));
    std::printf(";; SERVER: %s(%s)\n", fromtext, query->servname);
    std::time_t tnow = std::time(nullptr);
    char time_str[100];
    struct tm tmnow;
    // When strftime returns 0 the contents of time_str are undefined, so the line is left out
    // instead of printed.
    if (localtime_r(&tnow, &tmnow) != nullptr &&
        std::strftime(time_str, sizeof(time_str), "%a %b %d %H:%M:%S %Z %Y", &tmnow) > 0U)
      std::printf(";; WHEN: %s\n", time_str);
    // A transfer can span many messages, so the running totals of the query are shown in place of
    // the size of the latest message.
    if (query->lookup->doing_xfr)
      std::printf(";; XFR size: %u records (messages %u, bytes %llu)\n", query->rr_count, query->msg_count,
                  static_cast<unsigned long long>(query->byte_count));
    else
      std::printf(";; MSG SIZE  rcvd: %u\n", bytes);
    if (key != nullptr) {
      if (!validated) std::puts(";; WARNING -- Some TSIG could not be validated");
    }
    // A secret was given but no key came of it, so the query went out unsigned and the user is
    // told.
    if (key == nullptr && keysecret[0] != 0) std::puts(";; WARNING -- TSIG key was not used.");
    std::puts("");
  } else if (query->lookup->identify && !short_form) {
    diff = qel_time_microdiff(&now, &query->time_sent);
    std::printf(";; Received %llu bytes from %s(%s) in %d ms\n\n",
                query->lookup->doing_xfr ? static_cast<unsigned long long>(query->byte_count)
                                         : static_cast<unsigned long long>(bytes),
                fromtext, query->userarg, static_cast<int>(diff / 1000));
  }
}

// Writes one record as one line of short output into buf. QEL_R_NOSPACE can come back with the
// line half written; that is harmless because printmessage throws the buffer away and renders
// everything again in a larger one.
static qel_result_t say_message(dns_rdata_t *rdata, askr_query_t *query, qel_buffer_t *buf) {
  qel_result_t result;
  std::uint64_t diff;
  qel_time_t now;
  // Room for 20 characters and the terminator. The longest text put here is " in " (4), an int of
  // up to 11 characters and " ms." (4), 19 in all.
  char store[sizeof("12345678901234567890")];
  unsigned int styleflags = 0;
  (void)styleflags;

  // These modes show records of different types together, so each line starts with its type name.
  if (query->lookup->trace || query->lookup->ns_search_only) {
    result = dns_rdatatype_totext(rdata->type, buf);
    // Lack of room has to be taken out before check_result sees the code, since it is a request
    // for a larger buffer and not an error.
    if (result == QEL_R_NOSPACE) return result;
    check_result(result, "dns_rdatatype_totext");
    if (qel_buffer_availablelength(buf) < 1) return QEL_R_NOSPACE;
    qel_buffer_putstr(buf, " ");
  }
  result = dns_rdata_totext(rdata, nullptr, buf);
  if (result == QEL_R_NOSPACE) return result;
  check_result(result, "dns_rdata_totext");
  if (query->lookup->identify) {
    RUNTIME_CHECK(qel_time_now(&now) == QEL_R_SUCCESS);
    diff = qel_time_microdiff(&now, &query->time_sent);
    const char *from = " from server ";
    // The room for both strings is checked at once, before either is put, so a shortage turns into
    // QEL_R_NOSPACE rather than an overrun.
    if (qel_buffer_availablelength(buf) < std::strlen(from) + std::strlen(query->servname)) return QEL_R_NOSPACE;
    qel_buffer_putstr(buf, from);
    qel_buffer_putstr(buf, query->servname);
    std::snprintf(store, sizeof(store), " in %d ms.", static_cast<int>(diff / 1000));
    if (qel_buffer_availablelength(buf) < std::strlen(store)) return QEL_R_NOSPACE;
    qel_buffer_putstr(buf, store);
  }
  if (qel_buffer_availablelength(buf) < 1) return QEL_R_NOSPACE;
  qel_buffer_putstr(buf, "\n");
  return QEL_R_SUCCESS;
}

static qel_result_t short_answer(dns_message_t *msg, dns_messagetextflag_t flags, qel_buffer_t *buf,
                                 askr_query_t *query) {
  (void)flags;
  // Walks names, then the record sets of each name, then the records of each set. A result other
  // than success is handed up through both walks, so QEL_R_NOSPACE reaches render_sections and
  // ends in a retry.
  return for_each_name(msg, DNS_SECTION_ANSWER, [&](dns_name_t *name) {
    for (dns_rdataset_t *rdataset = name->list.head; rdataset != nullptr; rdataset = rdataset->link.next) {
      qel_result_t result = for_each_rdata(rdataset, [&](dns_rdata_t *rdata) {
        qel_result_t said = say_message(rdata, query, buf);
        if (said == QEL_R_NOSPACE) return said;
        check_result(said, "say_message");
        return QEL_R_SUCCESS;
      });
      if (result != QEL_R_SUCCESS) return result;
    }
    return QEL_R_SUCCESS;
  });
}

// The sections of the message that the lookup shows, as text into buf;
// QEL_R_NOSPACE when buf runs out of room (a larger one starts again).
static qel_result_t render_sections(askr_query_t *query, dns_message_t *msg, bool headers,
                                    const dns_master_style_t *style, dns_messagetextflag_t flags, qel_buffer_t *buf) {
  askr_lookup_t *l = query->lookup;
  // Each step fits, runs out of room, or fails for good.
  auto fits = [](qel_result_t result, const char *what) {
    // False means just one thing to the callers below, out of room; any other failure has gone to
    // check_result by then.
    if (result == QEL_R_NOSPACE) return false;
    check_result(result, what);
    return true;
  };
  auto section = [&](dns_section_t id) {
    return fits(dns_message_sectiontotext(msg, id, style, flags, buf), "dns_message_sectiontotext");
  };
  auto pseudo = [&](dns_pseudosection_t id) {
    return fits(dns_message_pseudosectiontotext(msg, id, style, flags, buf), "dns_message_pseudosectiontotext");
  };
  // The order of these steps is the order of the printed text. Every step but the answer also asks
  // for !short_form, so short output consists of the answer records alone.
  if (l->comments && headers && !short_form && !pseudo(DNS_PSEUDOSECTION_OPT)) return QEL_R_NOSPACE;
  if (l->section_question && headers && !short_form && !section(DNS_SECTION_QUESTION)) return QEL_R_NOSPACE;
  if (l->section_answer) {
    bool fit = !short_form ? section(DNS_SECTION_ANSWER) : fits(short_answer(msg, flags, buf, query), "short_answer");
    if (!fit) return QEL_R_NOSPACE;
  }
  if (l->section_authority && !short_form && !section(DNS_SECTION_AUTHORITY)) return QEL_R_NOSPACE;
  if (l->section_additional && !short_form) {
    if (!section(DNS_SECTION_ADDITIONAL)) return QEL_R_NOSPACE;
    // The signature pseudosections follow the additional section and share its switch, so
    // +noadditional hides them too.
    if (headers && (!pseudo(DNS_PSEUDOSECTION_TSIG) || !pseudo(DNS_PSEUDOSECTION_SIG0))) return QEL_R_NOSPACE;
  }
  return QEL_R_SUCCESS;
}

// Prints one message, either a query being sent or a reply. The comment lines at the top go
// straight to stdout; the sections are rendered into a buffer first and printed once they fit.
// Keeping the direct prints ahead of the retry loop is what stops them from appearing twice when
// the buffer has to grow.
qel_result_t printmessage(askr_query_t *query, dns_message_t *msg, bool headers) {
  qel_result_t result;
  dns_messagetextflag_t flags;
  qel_buffer_t *buf = nullptr;
  unsigned int len = 32767;
  const dns_master_style_t *style = nullptr;
  dns_master_style_t *mystyle = nullptr;
  unsigned int styleflags = DNS_STYLEFLAG_REL_OWNER;
  askr_lookup_t *l = query->lookup;

  if (l->comments) styleflags |= DNS_STYLEFLAG_COMMENT;
  if (rrcomments) styleflags |= DNS_STYLEFLAG_RRCOMMENT;
  if (nottl) styleflags |= DNS_STYLEFLAG_NO_TTL;
  if (noclass) styleflags |= DNS_STYLEFLAG_NO_CLASS;
  if (multiline) {
    styleflags |= DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_MULTILINE | DNS_STYLEFLAG_TTLUNITS |
                  DNS_STYLEFLAG_KEYCOMMENT | DNS_STYLEFLAG_SPLIT | DNS_STYLEFLAG_SOACOMMENT |
                  DNS_STYLEFLAG_RRCOMMENT;
  }
  // The four numbers after the flags are the TTL, class, type and data columns. Each hidden column
  // moves the rest left by 8: data starts at 48 with both shown, at 40 with one hidden and at 32
  // with both hidden. Multiline output uses the tightest layout whether or not they are hidden.
  if (multiline || (nottl && noclass))
    result = dns_master_stylecreate2(&mystyle, styleflags, 24, 24, 24, 32, 80, 8, splitwidth, mctx);
  else if (nottl || noclass)
    result = dns_master_stylecreate2(&mystyle, styleflags, 24, 24, 32, 40, 80, 8, splitwidth, mctx);
  else
    result = dns_master_stylecreate2(&mystyle, styleflags, 24, 32, 40, 48, 80, 8, splitwidth, mctx);
  check_result(result, "dns_master_stylecreate");
  style = mystyle;

  // The greeting is shown with the first message printed for the lookup and then cleared, so
  // further messages of the same lookup do not repeat it. Short form clears it unseen.
  if (l->cmdline[0] != 0) {
    if (!short_form) std::fputs(l->cmdline, stdout);
    l->cmdline[0] = '\0';
  }
  debug("printmessage(%s %s %s)", headers ? "headers" : "noheaders", l->comments ? "comments" : "nocomments",
        short_form ? "short_form" : "long_form");

  flags = 0;
  if (!headers) {
    flags |= DNS_MESSAGETEXTFLAG_NOHEADERS;
    flags |= DNS_MESSAGETEXTFLAG_NOCOMMENTS;
  }
  // A transfer's messages pass through here one by one: the first, with msg_count still 0, may
  // show one SOA record and the later ones show none, which leaves one for the whole transfer.
  if (onesoa && l->rdtype == dns_rdatatype_axfr)
    flags |= (query->msg_count == 0) ? DNS_MESSAGETEXTFLAG_ONESOA : DNS_MESSAGETEXTFLAG_OMITSOA;
  if (!l->comments) flags |= DNS_MESSAGETEXTFLAG_NOCOMMENTS;

  result = qel_buffer_allocate(mctx, &buf, len);
  check_result(result, "qel_buffer_allocate");

  if (l->comments && !short_form) {
    // The lookup keeps the message it sends, so comparing pointers tells a query from a reply. The
    // warnings below use the same test, as they make sense for replies alone.
    if (l->sendmsg == msg)
      std::printf(";; Sending:\n");
    else
      std::printf(";; Got answer:\n");
    if (headers) {
      // The mask keeps the index into opcodetext within 0 to 15.
      std::printf(";; ->>HEADER<<- opcode: %s, status: %s, id: %u\n", opcodetext[msg->opcode & 0xf],
                  rcode_totext(msg->rcode), msg->id);
      std::printf(";; flags:");
      if ((msg->flags & DNS_MESSAGEFLAG_QR) != 0) std::printf(" qr");
      if ((msg->flags & DNS_MESSAGEFLAG_AA) != 0) std::printf(" aa");
      if ((msg->flags & DNS_MESSAGEFLAG_TC) != 0) std::printf(" tc");
      if ((msg->flags & DNS_MESSAGEFLAG_RD) != 0) std::printf(" rd");
      if ((msg->flags & DNS_MESSAGEFLAG_RA) != 0) std::printf(" ra");
      if ((msg->flags & DNS_MESSAGEFLAG_AD) != 0) std::printf(" ad");
      if ((msg->flags & DNS_MESSAGEFLAG_CD) != 0) std::printf(" cd");
      if ((msg->flags & 0x0040U) != 0) std::printf("; MBZ: 0x4");
      std::printf("; QUERY: %u, ANSWER: %u, AUTHORITY: %u, ADDITIONAL: %u\n", msg->counts[DNS_SECTION_QUESTION],
                  msg->counts[DNS_SECTION_ANSWER], msg->counts[DNS_SECTION_AUTHORITY],
                  msg->counts[DNS_SECTION_ADDITIONAL]);
      if (msg != l->sendmsg && (msg->flags & DNS_MESSAGEFLAG_RD) != 0 && (msg->flags & DNS_MESSAGEFLAG_RA) == 0)
        std::printf(";; WARNING: recursion requested but not available\n");
    }
    // A format-error or not-implemented reply without an OPT record suggests that the server does
    // not understand EDNS. An edns of -1 means that none was sent, so the hint would be pointless.
    // +nodnssec is added to the advice when DNSSEC was asked for, because that request depends on
    // EDNS.
    if (msg != l->sendmsg && l->edns != -1 && msg->opt == nullptr &&
        (msg->rcode == dns_rcode_formerr || msg->rcode == dns_rcode_notimp))
      std::printf("\n;; WARNING: EDNS query returned status %s - retry with '%s+noedns'\n",
                  rcode_totext(msg->rcode), l->dnssec ? "+nodnssec " : "");
    if (msg != l->sendmsg && extrabytes != 0U)
      std::printf(";; WARNING: Message has %u extra byte%s at end\n", static_cast<unsigned>(extrabytes),
                  extrabytes != 1 ? "s" : "");
  }

  // Rendering cannot resume halfway, so each round starts afresh in an empty buffer that is 32767
  // bytes larger: 32767, 65534, 98301 and so on. The loop ends when all the chosen sections fit.
  while ((result = render_sections(query, msg, headers, style, flags, buf)) == QEL_R_NOSPACE) {
    len += 32767;
    qel_buffer_free(&buf);
    result = qel_buffer_allocate(mctx, &buf, len);
    // The old buffer is already freed here, so the style is all that is left to release before the
    // failure goes back to the caller.
    if (result != QEL_R_SUCCESS) {
      if (mystyle != nullptr) dns_master_styledestroy(&mystyle, mctx);
      return result;
    }
  }
  if (headers && l->comments && !short_form) std::printf("\n");
  // The buffer carries a length and no terminator, hence the explicit precision.
  std::printf("%.*s", static_cast<int>(qel_buffer_usedlength(buf)), reinterpret_cast<char *>(qel_buffer_base(buf)));
  qel_buffer_free(&buf);
  if (mystyle != nullptr) dns_master_styledestroy(&mystyle, mctx);
  return QEL_R_SUCCESS;
}

// Appends as much of text as the greeting has room for.
static void greeting_append(askr_lookup_t *lookup, const char *text) {
  std::size_t used = std::strlen(lookup->cmdline);
  // Past this test at least two bytes are left, one for a character and one for the terminator.
  // Text that does not fit is cut off silently.
  if (used >= MXNAME - 1) return;
  std::snprintf(lookup->cmdline + used, MXNAME - used, "%s", text);
}

// The -y secret never reaches the output: words are echoed as shown_word
// gives them, every secret character as "?".
static void greeting_word(askr_lookup_t *lookup, const char *word) {
  greeting_append(lookup, " ");
  greeting_append(lookup, word);
}

// The word as it may be shown: a -y secret (attached to the letter, or the
// word after a lone -y) with every secret character as "?". prev_is_y says
// whether the word before was a lone -y; the return value says whether this
// word is one.
static bool shown_word(const char *w, bool prev_is_y, char *out, std::size_t size) {
  // All masking is done on this copy, so the caller's word stays usable as an option value. Text
  // beyond size is dropped.
  std::snprintf(out, size, "%s", w);
  if (prev_is_y) {
    char *colon = std::strrchr(out, ':');
    for (char *q = colon != nullptr ? colon + 1 : out; *q != '\0'; q++) *q = '?';
    // This word is the value of -y, so even if it looks like an option it does not announce
    // another secret.
    return false;
  }
  if (w[0] != '-' || w[1] == '\0') return false;
  // Walk the flag letters to find a -y and where its argument is.
  const char *p = w + 1;
  while (*p != '\0' && std::strchr(flag_letters, *p) != nullptr && p[1] != '\0') p++;
  // For "-4yk1:abcd" the walk steps over the 4 and stops at the y. Any other letter here takes a
  // value that may be shown as it is.
  if (*p != 'y') return false;
  // A lone -y has its secret in the next word; the caller must pass this true back in as
  // prev_is_y.
  if (p[1] == '\0') return true;
  // Offset of the first character after the y, 3 for "-4yk1:abcd". The same offset is used in out,
  // which is a prefix of w.
  std::size_t off = static_cast<std::size_t>(p - w) + 1;
  // The copy was cut off before the value began, or has nothing after the y, so there is nothing
  // to mask.
  if (off >= std::strlen(out)) return false;
  char *colon = std::strrchr(out + off, ':');
  for (char *q = colon != nullptr ? colon + 1 : out + off; *q != '\0'; q++) *q = '?';
  return false;
}

// Debug traces of the words of a command, batch or start-up line, secrets masked.
static void debug_words(const char *what, int argc, char **argv) {
  if (!debugging) return;
  bool prev_is_y = false;
  for (int i = 0; i < argc; i++) {
    char shown[MXNAME];
    prev_is_y = shown_word(argv[i], prev_is_y, shown, sizeof(shown));
    debug("%s argv %d: %s", what, i, shown);
  }
}

// Composes the greeting in the lookup's cmdline; printmessage prints it later. It is called when
// the first name of a line is met, so it goes by printcmd as set by then: a +nocmd after that name
// comes too late to stop it.
static void printgreeting(int argc, char **argv, askr_lookup_t *lookup) {
  char append_buf[MXNAME];
  if (!printcmd) return;
  std::snprintf(lookup->cmdline, MXNAME, "%s; <<>> AskR " ASKR_VERSION " <<>>", first_greeting ? "\n" : "");
  bool prev_is_y = false;
  for (int i = 1; i < argc; i++) {
    char shown[MXNAME];
    prev_is_y = shown_word(argv[i], prev_is_y, shown, sizeof(shown));
    greeting_word(lookup, shown);
  }
  greeting_append(lookup, "\n");
  // The server count and the global options are given once per run, with the first greeting; later
  // batch lines echo their words alone.
  if (first_greeting) {
    first_greeting = false;
    if (addresscount != 0) {
      std::snprintf(append_buf, sizeof(append_buf), "; (%d server%s found)\n", addresscount,
                    addresscount > 1 ? "s" : "");
      greeting_append(lookup, append_buf);
    }
    std::snprintf(append_buf, sizeof(append_buf), ";; global options:%s%s\n", short_form ? " +short" : "",
                  printcmd ? " +cmd" : "");
    greeting_append(lookup, append_buf);
  }
}

// ---- options ----

[[noreturn]] static void invalid_plus(const char *option) {
  std::fprintf(stderr, "Invalid option: +%s\n", option);
  usage();
}

// cmd is the option word without "no"; full is the word, shortest the
// letters that must be present; the given letters must be a prefix of full.
static bool plus_match(const char *cmd, const char *full, std::size_t shortest) {
  std::size_t n = std::strlen(cmd);
  // With a shortest of 3, "add" and "addit" match "additional", while "ad" is too short and
  // "additionally" too long.
  if (n < shortest || n > std::strlen(full)) return false;
  if (std::strncmp(cmd, full, shortest) != 0) return false;  // selecting letters in lower case
  return strncasecmp(cmd, full, n) == 0;
}

// One +option word as it is being applied: "no" taken off the word into
// state, and the text after "=" in value (null when there is none).
struct plus_word {
  const char *option;  // the word as given, for the message
  const char *value;
  bool state;
  bool is_batchfile;
  askr_lookup_t *lookup;

  // Rejects both a missing value, as in "+bufsize", and a negated one, as in "+nobufsize=512".
  void need_value() const {
    if (value == nullptr || !state) invalid_plus(option);
  }
  // Needs a non-null value, so call need_value or test value first.
  std::uint32_t number(std::uint32_t max, const char *desc) const {
    std::uint32_t num;
    if (parse_uint(&num, value, max, desc) != QEL_R_SUCCESS) fatal("Couldn't parse %s", desc);
    return num;
  }
};

// What a row of the +option table sets.
enum class plus_kind {
  lookup_flag,     // a flag of the lookup takes the state
  global_flag,     // a program-wide flag takes the state
  global_negated,  // a program-wide flag takes the opposite of the state
  number,          // needs a value in [0..max]; the handler takes the number
  other,           // the handler does all
};

// One keyword. kind decides which of the later fields count: flag for lookup_flag, global for the
// two global kinds, max, desc and apply for number, apply alone for other. The helpers below fill
// in the fields that fit the kind and leave the rest null or zero.
struct plus_row {
  const char *name;
  std::size_t shortest;  // letters that must be given
  plus_kind kind;
  // A pointer to member instead of an address, so that one row serves the default lookup and every
  // clone of it.
  bool askr_lookup_t::*flag;
  bool *global;
  // Inclusive. For +retry it is one below the 32-bit maximum, since the handler stores num + 1:
  // retries holds the total number of attempts, so +retry=2 and +tries=3 both store 3.
  std::uint32_t max;
  const char *desc;  // of the number, as its messages name it
  void (*apply)(const plus_word &w, std::uint32_t num);
};

constexpr plus_row lookup_flag(const char *name, std::size_t shortest, bool askr_lookup_t::*flag) {
  return {name, shortest, plus_kind::lookup_flag, flag, nullptr, 0, nullptr, nullptr};
}
// negated is for keywords whose variable has the opposite sense: +cl has to clear noclass, and
// +ttlid has to clear nottl.
constexpr plus_row global_flag(const char *name, std::size_t shortest, bool *global, bool negated = false) {
  return {name,    shortest, negated ? plus_kind::global_negated : plus_kind::global_flag, nullptr, global, 0,
          nullptr, nullptr};
}
constexpr plus_row number_row(const char *name, std::size_t shortest, std::uint32_t max, const char *desc,
                              void (*apply)(const plus_word &, std::uint32_t)) {
  return {name, shortest, plus_kind::number, nullptr, nullptr, max, desc, apply};
}
constexpr plus_row other_row(const char *name, std::size_t shortest, void (*apply)(const plus_word &, std::uint32_t)) {
  return {name, shortest, plus_kind::other, nullptr, nullptr, 0, nullptr, apply};
}

// EDNS options need EDNS.
static void want_edns(askr_lookup_t *lookup, bool state) {
  // Raises edns from off to version 0 and leaves a version already chosen alone. Switching the
  // option off again does not switch EDNS off.
  if (state && lookup->edns == -1) lookup->edns = 0;
}

// Searched in order: the first row whose name the word abbreviates wins.
// What +trace and +nssearch both set: each reply names its server and shows
// its records alone, with no comments, statistics, question or additional
// section.
static void terse_steps(askr_lookup_t *l) {
  l->identify = true;
  l->comments = false;
  // Unlike the other settings here this one is global, so it also reaches the other lookups.
  rrcomments = false;
  l->stats = false;
  l->section_additional = false;
  l->section_question = false;
}

// The minimum lengths settle most clashes: "+ad" is adflag because additional needs three letters,
// and "+i" is ignore because identify needs two. Where two rows accept the same letters, the
// earlier wins: "+aa" is aaonly. Check a new row against both rules.
static const plus_row plus_table[] = {
    lookup_flag("aaonly", 2, &askr_lookup_t::aaonly),
    lookup_flag("aaflag", 2, &askr_lookup_t::aaonly),
    lookup_flag("additional", 3, &askr_lookup_t::section_additional),
    lookup_flag("adflag", 2, &askr_lookup_t::adflag),
    other_row("all", 2,
              [](const plus_word &w, std::uint32_t) {
                askr_lookup_t *l = w.lookup;
                l->section_question = l->section_authority = l->section_answer = w.state;
                l->section_additional = l->comments = l->stats = w.state;
                rrcomments = printcmd = w.state;
              }),
    lookup_flag("answer", 2, &askr_lookup_t::section_answer),
    lookup_flag("authority", 2, &askr_lookup_t::section_authority),
    lookup_flag("besteffort", 2, &askr_lookup_t::besteffort),
    number_row("bufsize", 2, 65535, "buffer size",
               [](const plus_word &w, std::uint32_t num) { w.lookup->udpsize = static_cast<std::uint16_t>(num); }),
    lookup_flag("cdflag", 2, &askr_lookup_t::cdflag),
    global_flag("cl", 2, &noclass, true),
    global_flag("cmd", 2, &printcmd),
    other_row("comments", 2,
              [](const plus_word &w, std::uint32_t) {
                w.lookup->comments = w.state;
                // Remembered when given before any name, so that a later axfr or ixfr= word, which
                // resets comments, can restore the user's choice.
                if (w.lookup == default_lookup) pluscomm = w.state;
              }),
    other_row("defname", 2,
              [](const plus_word &w, std::uint32_t) {
                // usesearch is global and +trace turns it off; this test keeps a later +defname
                // from turning it back on.
                if (!w.lookup->trace) usesearch = w.state;
              }),
    other_row("dnssec", 2,
              [](const plus_word &w, std::uint32_t) {
                w.lookup->dnssec = w.state;
                want_edns(w.lookup, w.state);
              }),
    other_row("domain", 2,
              [](const plus_word &w, std::uint32_t) {
                w.need_value();
                std::strncpy(domainopt, w.value, sizeof(domainopt));
                // strncpy adds no terminator when the value fills the array, so the last byte is
                // set by hand.
                domainopt[sizeof(domainopt) - 1] = '\0';
              }),
    other_row("edns", 1,
              [](const plus_word &w, std::uint32_t) {
                // -1 means no EDNS and 0 to 255 is the version: "+noedns" gives -1, "+edns" gives
                // 0 and "+edns=1" gives 1.
                if (!w.state)
                  w.lookup->edns = -1;
                else if (w.value == nullptr)
                  w.lookup->edns = 0;
                else
                  w.lookup->edns = static_cast<std::int16_t>(w.number(255, "edns"));
              }),
    lookup_flag("fail", 1, &askr_lookup_t::servfail_stops),
    lookup_flag("identify", 2, &askr_lookup_t::identify),
    // +noignore turns it on as well.
    other_row("ignore", 1, [](const plus_word &w, std::uint32_t) { w.lookup->ignore = true; }),
    global_flag("keepopen", 1, &keep_open),
    global_flag("multiline", 1, &multiline),
    number_row("ndots", 2, 65535, "ndots", [](const plus_word &, std::uint32_t num) { ndots = static_cast<int>(num); }),
    other_row("nsid", 3,
              [](const plus_word &w, std::uint32_t) {
                w.lookup->nsid = w.state;
                want_edns(w.lookup, w.state);
              }),
    other_row("nssearch", 3,
              [](const plus_word &w, std::uint32_t) {
                askr_lookup_t *l = w.lookup;
                l->ns_search_only = w.state;
                // Switching the mode off clears the flag alone; the display settings changed when
                // it was switched on stay as they are.
                if (!w.state) return;
                survey_servers(l);
                l->recurse = true;
                terse_steps(l);
                l->section_authority = false;
                short_form = true;
              }),
    global_flag("onesoa", 1, &onesoa),
    global_flag("qr", 2, &qr),
    other_row("question", 2,
              [](const plus_word &w, std::uint32_t) {
                w.lookup->section_question = w.state;
                if (w.lookup == default_lookup) plusquest = w.state;
              }),
    lookup_flag("recurse", 3, &askr_lookup_t::recurse),
    number_row("retry", 3, 4294967294U, "retries",
               [](const plus_word &w, std::uint32_t num) { w.lookup->retries = num + 1; }),
    number_row("retries", 3, 4294967294U, "retries",
               [](const plus_word &w, std::uint32_t num) { w.lookup->retries = num + 1; }),
    global_flag("rrcomments", 2, &rrcomments),
    other_row("search", 2,
              [](const plus_word &w, std::uint32_t) {
                if (!w.lookup->trace) usesearch = w.state;
              }),
    other_row("short", 4,
              [](const plus_word &w, std::uint32_t) {
                short_form = w.state;
                // +noshort brings back the long form, but not the sections, comments or greeting
                // that an earlier +short turned off.
                if (!w.state) return;
                askr_lookup_t *l = w.lookup;
                printcmd = false;
                l->section_additional = false;
                l->section_answer = true;
                l->section_authority = false;
                l->section_question = false;
                l->comments = false;
                rrcomments = false;
                l->stats = false;
              }),
    other_row("showsearch", 4,
              [](const plus_word &w, std::uint32_t) {
                if (w.lookup->trace) return;
                showsearch = w.state;
                usesearch = w.state;
              }),
    other_row("split", 2,
              [](const plus_word &w, std::uint32_t) {
                // +nosplit with a value contradicts itself and is refused; a plain "+split" leaves
                // the width as it is.
                if (w.value != nullptr && !w.state) invalid_plus(w.option);
                if (!w.state) {
                  splitwidth = 0;
                  return;
                }
                if (w.value == nullptr) return;
                splitwidth = w.number(1023, "split");
                if ((splitwidth % 4) != 0U) {
                  // Rounds up to a multiple of 4: 30 gives 33 / 4 = 8, and 8 * 4 = 32.
                  splitwidth = ((splitwidth + 3) / 4) * 4;
                  std::fprintf(stderr, ";; Warning, split must be a multiple of 4; adjusting to %u\n", splitwidth);
                }
                // The stored width is 3 above the rounded one, so a request for 30 ends up as 35.
                // Zero is kept, as it is also what +nosplit stores.
                if (splitwidth != 0) splitwidth += 3;
              }),
    lookup_flag("stats", 2, &askr_lookup_t::stats),
    other_row("tcp", 2,
              [](const plus_word &w, std::uint32_t) {
                // Has an effect on the command line alone: batch lines and start-up lines are both
                // parsed with is_batchfile set. An ixfr= word still selects TCP by itself.
                if (!w.is_batchfile) w.lookup->tcp_mode = w.state;
              }),
    number_row("timeout", 2, 65535, "timeout",
               [](const plus_word &, std::uint32_t num) { timeout = num == 0 ? 1 : num; }),
    other_row("trace", 3,
              [](const plus_word &w, std::uint32_t) {
                askr_lookup_t *l = w.lookup;
                l->trace = w.state;
                l->trace_root = w.state;
                if (!w.state) return;
                // A trace follows the delegations step by step itself, so servers are not asked to
                // recurse.
                l->recurse = false;
                terse_steps(l);
                l->section_authority = true;
                l->dnssec = true;
                // The trace is for the exact name given; the search handlers check trace so that
                // they do not undo this.
                usesearch = false;
              }),
    number_row("tries", 3, 4294967295U, "tries",
               [](const plus_word &w, std::uint32_t num) { w.lookup->retries = num == 0 ? 1 : num; }),
    global_flag("ttlid", 2, &nottl, true),
    other_row("vc", 1,
              [](const plus_word &w, std::uint32_t) {
                if (!w.is_batchfile) w.lookup->tcp_mode = w.state;
              }),
};

static void plus_option(char *option, bool is_batchfile, askr_lookup_t *lookup) {
  // next_token cuts the text it splits, so it works on a copy; the original stays whole for error
  // messages and for the greeting.
  char option_store[256];
  std::strncpy(option_store, option, sizeof(option_store));
  option_store[sizeof(option_store) - 1] = 0;
  char *ptr = option_store;
  char *cmd = next_token(&ptr, "=");
  // A word that yields no token is reported and skipped, whereas an unknown keyword ends the run
  // at the bottom of this function.
  if (cmd == nullptr) {
    std::printf(";; Invalid option %s\n", option_store);
    return;
  }
  plus_word w{option, ptr, true, is_batchfile, lookup};
  // The prefix is removed before the table is searched, so a keyword that itself starts with "no"
  // could not be found.
  if (strncasecmp(cmd, "no", 2) == 0) {
    cmd += 2;
    w.state = false;
  }
  for (const plus_row &row : plus_table) {
    if (!plus_match(cmd, row.name, row.shortest)) continue;
    switch (row.kind) {
      case plus_kind::lookup_flag:
        lookup->*row.flag = w.state;
        break;
      case plus_kind::global_flag:
        *row.global = w.state;
        break;
      case plus_kind::global_negated:
        *row.global = !w.state;
        break;
      case plus_kind::number:
        // This check has to come first, because number() hands value to parse_uint without testing
        // it.
        w.need_value();
        row.apply(w, w.number(row.max, row.desc));
        break;
      case plus_kind::other:
        row.apply(w, 0);
        break;
    }
    return;
  }
  invalid_plus(option);
}

// Type, class and "ixfr=" words; true when the word was one of them.
static bool type_word(const char *word, askr_lookup_t *lookup, bool from_t) {
  dns_rdatatype_t rdtype;
  dns_rdataclass_t rdclass;
  char copy[MXNAME];
  std::snprintf(copy, sizeof(copy), "%s", word);

  if (strncasecmp(copy, "ixfr=", 5) == 0) {
    rdtype = dns_rdatatype_ixfr;
  } else {
    if (type_fromtext(copy, &rdtype) != QEL_R_SUCCESS) goto try_class;
    // A bare ixfr has no serial to ask from. It still counts as handled, otherwise the caller
    // would look it up as a host name.
    if (rdtype == dns_rdatatype_ixfr) {
      if (from_t)
        std::fprintf(stderr, ";; Warning, ignoring invalid type %s\n", word);
      else
        std::fprintf(stderr, ";; Warning, ixfr requires a serial number\n");
      return true;
    }
  }
  // A warning and no more: the last type given wins.
  if (lookup->rdtypeset) std::fprintf(stderr, ";; Warning, extra type option\n");
  if (rdtype == dns_rdatatype_ixfr) {
    std::uint32_t serial = 0;
    lookup->rdtype = dns_rdatatype_ixfr;
    lookup->rdtypeset = true;
    // The serial starts right after the five characters of "ixfr=".
    if (parse_uint(&serial, &copy[5], 0xffffffffU, "serial number") != QEL_R_SUCCESS)
      fatal("Couldn't parse serial number");
    lookup->ixfr_serial = serial;
    // Transfers drop the question and the comments unless +question or +comments was given
    // globally, so the output is mostly records.
    lookup->section_question = plusquest;
    lookup->comments = pluscomm;
    lookup->tcp_mode = true;
  } else {
    lookup->rdtype = rdtype;
    lookup->rdtypeset = true;
    if (rdtype == dns_rdatatype_axfr) {
      lookup->section_question = plusquest;
      lookup->comments = pluscomm;
    }
    // Clears a serial that an earlier ixfr= word may have left on this lookup.
    lookup->ixfr_serial = 0;
  }
  return true;

try_class:
  // After -t the word has to be a type, so it is not tried as a class and not passed on as a name.
  if (from_t) {
    std::fprintf(stderr, ";; Warning, ignoring invalid type %s\n", word);
    return true;
  }
  if (class_fromtext(copy, &rdclass) == QEL_R_SUCCESS) {
    if (lookup->rdclassset) std::fprintf(stderr, ";; Warning, extra class option\n");
    lookup->rdclass = rdclass;
    lookup->rdclassset = true;
    return true;
  }
  // Neither type nor class, so parse_args takes the word for a name.
  return false;
}

// Queues a lookup for one name and returns it, so that the options that follow apply to it.
// clone_needed false means that the current lookup is a fresh clone still without a name, as at
// the start of a batch line; the first name adopts it with the options already set on it. Each
// later name gets a new clone of the default, so local options do not spread from one name to the
// next.
static askr_lookup_t *new_name_lookup(askr_lookup_t *lookup, bool *clone_needed, const char *name, int argc,
                                      char **argv, bool *firstarg) {
  if (*clone_needed) lookup = clone_lookup(default_lookup, true);
  *clone_needed = true;
  std::strncpy(lookup->textname, name, MXNAME - 1);
  lookup->textname[MXNAME - 1] = 0;
  // Worked out here because +trace or +nssearch may have been set on the lookup before the name
  // was known.
  lookup->trace_root = lookup->trace || lookup->ns_search_only;
  lookup->new_search = true;
  if (*firstarg) {
    printgreeting(argc, argv, lookup);
    *firstarg = false;
  }
  // Appended at the end, so lookups keep the order of the names. The lookup is queued before its
  // local options are read; they change it in place.
  qel_list_append(lookup_list, lookup, &askr_lookup_t::link);
  debug("looking up %s", lookup->textname);
  return lookup;
}

// Handles one dash word, given without its dash. Flag letters are consumed from the front until a
// letter that takes a value is reached; its value is the rest of the word or, if there is none,
// next. Returns true when next was used, and the caller must then skip that word.
static bool dash_option(char *option, char *next, askr_lookup_t **lookup, bool *open_type_class,
                        bool *clone_needed, bool config_only, int argc, char **argv, bool *firstarg) {
  char opt, *value, *ptr, *ptr2, *ptr3;
  qel_result_t result;
  bool value_from_next;
  char textname[MXNAME];
  std::uint32_t num;

  while (std::strpbrk(option, flag_letters) == &option[0]) {
    opt = option[0];
    switch (opt) {
      case '4':
      case '6':
        use_only_family(opt);
        break;
      case 'd':
        // "-d4" turns debugging on and goes on to the 4. Otherwise the word must be "debug" or a
        // beginning of it, such as "-d" or "-deb".
        if (option[1] != '\0' && std::strchr(option_letters, option[1]) != nullptr) {
          debugging = true;
          break;
        }
        if (std::strlen(option) > 5 || strncasecmp(option, "debug", std::strlen(option)) != 0) goto invalid_option;
        debugging = true;
        return false;
      case 'h':
        help();
        std::exit(0);
      case 'i':
        ip6_int = true;
        break;
      // -m has already taken effect in preparse_args, and -n is accepted without effect.
      case 'm':
      case 'n':
        break;
      case 'v':
        version();
        std::exit(0);
    }
    if (std::strlen(option) > 1U)
      option = &option[1];
    else
      return false;
  }
  opt = option[0];
  // "-p53" carries its value in the same word, while "-p 53" takes it from the next one.
  if (std::strlen(option) > 1U) {
    value_from_next = false;
    value = &option[1];
  } else {
    value_from_next = true;
    value = next;
  }
  // A lone letter at the end of the line has no value to take.
  if (value == nullptr) goto invalid_option;
  switch (opt) {
    case 'b': {
      // For "address#port" the # is overwritten with a terminator while the address is parsed and
      // put back afterwards, since the greeting may still echo this word.
      char *hash = std::strchr(value, '#');
      in_port_t srcport = 0;
      if (hash != nullptr) {
        result = parse_uint(&num, hash + 1, 65535, "port number");
        if (result != QEL_R_SUCCESS) fatal("Couldn't parse port number");
        srcport = static_cast<in_port_t>(num);
        *hash = '\0';
      }
      struct in_addr in4;
      struct in6_addr in6;
      // The address decides the transport: binding to an IPv6 address switches IPv4 off and the
      // other way round, as the source must be of the same family as the server.
      if (have_ipv6 && qel_net_pton(AF_INET6, value, &in6) == 1) {
        qel_sockaddr_fromin6(&bind_address, &in6, srcport);
        qel_net_disableipv4();
      } else if (have_ipv4 && qel_net_pton(AF_INET, value, &in4) == 1) {
        qel_sockaddr_fromin(&bind_address, &in4, srcport);
        qel_net_disableipv6();
      } else {
        if (hash != nullptr) *hash = '#';
        fatal("invalid address %s", value);
      }
      if (hash != nullptr) *hash = '#';
      specified_source = true;
      return value_from_next;
    }
    case 'c':
      if ((*lookup)->rdclassset) std::fprintf(stderr, ";; Warning, extra class option\n");
      *open_type_class = false;
      {
        dns_rdataclass_t rdclass;
        if (class_fromtext(value, &rdclass) == QEL_R_SUCCESS) {
          (*lookup)->rdclass = rdclass;
          (*lookup)->rdclassset = true;
        } else {
          std::fprintf(stderr, ";; Warning, ignoring invalid class %s\n", value);
        }
      }
      return value_from_next;
    case 'f': {
      // A start-up line's words do not outlive the line.
      static char batchbuf[MXNAME];
      std::snprintf(batchbuf, sizeof(batchbuf), "%s", value);
      batchname = batchbuf;
    }
      return value_from_next;
    case 'k':
      // setup_system has already built the key from these globals, so changing them now would have
      // no effect.
      if (keys_read) {
        std::fprintf(stderr, ";; Warning, key options on later batch lines are ignored\n");
        return value_from_next;
      }
      std::strncpy(keyfile, value, sizeof(keyfile));
      keyfile[sizeof(keyfile) - 1] = 0;
      return value_from_next;
    case 'p':
      result = parse_uint(&num, value, 65535, "port number");
      if (result != QEL_R_SUCCESS) fatal("Couldn't parse port number");
      port = static_cast<std::uint16_t>(num);
      return value_from_next;
    case 'q':
      // The way to ask for a name that would otherwise read as a type or class, such as "mx".
      // Start-up lines set options and queue no names.
      if (!config_only) *lookup = new_name_lookup(*lookup, clone_needed, value, argc, argv, firstarg);
      return value_from_next;
    case 't':
      *open_type_class = false;
      (void)type_word(value, *lookup, true);
      return value_from_next;
    case 'y': {
      if (keys_read) {
        std::fprintf(stderr, ";; Warning, key options on later batch lines are ignored\n");
        return value_from_next;
      }
      // Split a copy: the word itself is echoed (masked) by the greeting.
      static char keytext[MXNAME];
      std::snprintf(keytext, sizeof(keytext), "%s", value);
      ptr = keytext;
      ptr2 = next_token(&ptr, ":");
      if (ptr2 == nullptr) usage();
      ptr3 = next_token(&ptr, ":");
      if (ptr3 == nullptr) usage();
      ptr = next_token(&ptr, ":");
      // Three parts mean hmac:name:key, so name and key move along by one. Two parts mean name:key
      // and fall back to HMAC-MD5.
      if (ptr != nullptr) {
        parse_hmac(ptr2);
        ptr2 = ptr3;
        ptr3 = ptr;
      } else {
        hmacname = dns_tsig_hmacmd5_name;
        digestbits = 0;
      }
      std::strncpy(keynametext, ptr2, sizeof(keynametext));
      keynametext[sizeof(keynametext) - 1] = 0;
      std::strncpy(keysecret, ptr3, sizeof(keysecret));
      keysecret[sizeof(keysecret) - 1] = 0;
      return value_from_next;
    }
    case 'x':
      // Same adopt-or-clone rule as in new_name_lookup, but the name is derived from the address.
      if (*clone_needed) *lookup = clone_lookup(default_lookup, true);
      *clone_needed = true;
      if (get_reverse(textname, sizeof(textname), value, ip6_int, false) == QEL_R_SUCCESS) {
        std::strncpy((*lookup)->textname, textname, sizeof((*lookup)->textname));
        (*lookup)->textname[MXNAME - 1] = 0;
        debug("looking up %s", (*lookup)->textname);
        (*lookup)->trace_root = (*lookup)->trace || (*lookup)->ns_search_only;
        (*lookup)->ip6_int = ip6_int;
        // Pointer type and Internet class are defaults here: a type or class given earlier is
        // kept, and one given later replaces them.
        if (!(*lookup)->rdtypeset) (*lookup)->rdtype = dns_rdatatype_ptr;
        if (!(*lookup)->rdclassset) (*lookup)->rdclass = dns_rdataclass_in;
        (*lookup)->new_search = true;
        if (*firstarg) {
          printgreeting(argc, argv, *lookup);
          *firstarg = false;
        }
        qel_list_append(lookup_list, *lookup, &askr_lookup_t::link);
      } else {
        std::fprintf(stderr, "Invalid IP address %s\n", value);
        std::exit(1);
      }
      return value_from_next;
    // Also the target of the gotos above, for a malformed -d word and for a letter that lacks its
    // value.
    invalid_option:
    default:
      std::fprintf(stderr, "Invalid option: -%s\n", option);
      usage();
  }
  return false;
}

// Looks for -m ahead of the real parse. main runs it before setup_libs, so memory debugging is set
// before the libraries start up.
static void preparse_args(int argc, char **argv) {
  for (int rc = 1; rc < argc; rc++) {
    char *option = argv[rc];
    if (option[0] != '-') continue;
    option++;
    // Steps through bundled flags as dash_option does, so the m of "-4m" is found too.
    while (std::strpbrk(option, flag_letters) == &option[0]) {
      if (option[0] == 'm') {
        memdebugging = true;
        qel_mem_debugging = QEL_MEM_DEBUGTRACE | QEL_MEM_DEBUGRECORD;
        return;
      }
      option = &option[1];
    }
  }
}

// Needed because the calls form a circle: parse_args reads start-up and batch lines, and each of
// those is parsed by parse_args again.
static void parse_args(bool is_batchfile, bool config_only, int argc, char **argv);

// Splits a batch or start-up line into at most maxwords words after slot 0.
static int split_line(char *line, char **words, int maxwords) {
  // Counts slot 0, so the words array must hold maxwords + 1 entries: 14 for 13 batch words, 62
  // for 61 start-up words. The entries point into line and last no longer than it does.
  int n = 1;
  char *input = line;
  char *tok;
  words[0] = argv0;
  while (n < maxwords + 1 && (tok = next_token(&input, " \t\r\n")) != nullptr) words[n++] = tok;
  return n;
}

// Parses the next line that is neither empty nor a comment and queues its lookups. False means
// that the end of the batch was reached.
static bool read_batch_line(void) {
  char batchline[MXNAME];
  char *bargv[14];
  while (std::fgets(batchline, sizeof(batchline), batchfp) != nullptr) {
    if (batchline[0] == '\r' || batchline[0] == '\n' || batchline[0] == '#' || batchline[0] == ';') continue;
    int bargc = split_line(batchline, bargv, 13);
    debug_words("batch", bargc, bargv);
    parse_args(true, false, bargc, bargv);
    return true;
  }
  // A directory or an I/O error is no end of the batch: it would end the run
  // as if every line had been asked.
  if (std::ferror(batchfp)) {
    std::perror(batchname);
    fatal("couldn't read specified batch file");
  }
  return false;
}

// Global options from $HOME/.askrrc, one set of words a line.
static void read_startup_file(void) {
  char rcfile[256];
  char rcline[MXNAME];
  char *rcargv[62];
  const char *homedir = std::getenv("HOME");
  if (homedir == nullptr) return;
  int n = std::snprintf(rcfile, sizeof(rcfile), "%s/.askrrc", homedir);
  // A path that does not fit is treated like a missing start-up file: the run goes on without it.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(rcfile)) return;
  FILE *fp = std::fopen(rcfile, "r");
  if (fp == nullptr) return;
  batchfp = fp;
  while (std::fgets(rcline, sizeof(rcline), fp) != nullptr) {
    int rcargc = split_line(rcline, rcargv, 61);
    debug_words(".askrrc", rcargc, rcargv);
    // With config_only set, plus options and servers land on default_lookup itself, and so hold
    // for every later clone.
    parse_args(true, true, rcargc, rcargv);
  }
  std::fclose(fp);
  batchfp = nullptr;
}

// Serves three kinds of line. The command line creates default_lookup and reads the start-up file
// before its own words, so that those override it. A batch line works on a clone, so its options
// end with the line. A start-up line changes the default itself.
static void parse_args(bool is_batchfile, bool config_only, int argc, char **argv) {
  askr_lookup_t *lookup = nullptr;
  bool firstarg = true;
  // Turned off by -t and -c: after either, a bare word is no longer tried as a type or class and
  // is taken for a name.
  bool open_type_class = true;
  bool clone_needed;
  int rc;
  char **rv;

  debug("parse_args()");
  if (!is_batchfile) {
    debug("making new lookup");
    default_lookup = make_empty_lookup();
    default_lookup->adflag = true;
    default_lookup->edns = 0;
    argv0 = argv[0];
    read_startup_file();
  }
  // On the command line the current lookup is the default until a name comes, which is what makes
  // options ahead of the first name global.
  if (is_batchfile && !config_only) {
    lookup = clone_lookup(default_lookup, true);
    clone_needed = false;
  } else {
    lookup = default_lookup;
    clone_needed = true;
  }

  bool prev_is_y = false;
  rc = argc - 1;
  rv = argv + 1;
  for (; rc > 0; rc--, rv++) {
    {
      char shown[MXNAME];
      prev_is_y = shown_word(rv[0], prev_is_y, shown, sizeof(shown));
      debug("main parsing %s", shown);
    }
    // Ends the line: the words after a % word are not read.
    if (rv[0][0] == '%') break;
    if (rv[0][0] == '@') {
      addresscount = getaddresses(lookup, &rv[0][1], nullptr);
    } else if (rv[0][0] == '+') {
      plus_option(&rv[0][1], is_batchfile, lookup);
    } else if (rv[0][0] == '-') {
      // The last word has no successor to offer as a value.
      if (rc <= 1) {
        if (dash_option(&rv[0][1], nullptr, &lookup, &open_type_class, &clone_needed, config_only, argc, argv,
                        &firstarg))
          break;
      } else {
        if (dash_option(&rv[0][1], rv[1], &lookup, &open_type_class, &clone_needed, config_only, argc, argv,
                        &firstarg)) {
          rc--;
          rv++;
        }
      }
    } else {
      // Types and classes are tried before names, so in "mx example.com" the first word sets the
      // type and the second becomes the lookup.
      if (open_type_class && type_word(rv[0], lookup, false)) continue;
      if (!config_only) lookup = new_name_lookup(lookup, &clone_needed, rv[0], argc, argv, &firstarg);
    }
  }

  // Opened after the whole command line has been read, so global options hold for the batch
  // wherever -f stands. Batch lines do not get in here, so a -f on one does not open another file.
  if (batchname != nullptr && !is_batchfile) {
    if (std::strcmp(batchname, "-") == 0)
      batchfp = stdin;
    else
      batchfp = std::fopen(batchname, "r");
    if (batchfp == nullptr) {
      std::perror(batchname);
      fatal("couldn't open specified batch file");
    }
    // The first line is queued now and askrhost_shutdown fetches the rest one by one. If the batch
    // has no usable line, control falls through to the default query.
    if (read_batch_line()) return;
  }
  // With no name anywhere, the name servers of the root are asked for, whatever type was set.
  if (lookup_list.head == nullptr && !config_only) {
    if (clone_needed) lookup = clone_lookup(default_lookup, true);
    clone_needed = true;
    lookup->trace_root = lookup->trace || lookup->ns_search_only;
    lookup->new_search = true;
    std::strcpy(lookup->textname, ".");
    lookup->rdtype = dns_rdatatype_ns;
    lookup->rdtypeset = true;
    if (firstarg) {
      printgreeting(argc, argv, lookup);
      firstarg = false;
    }
    qel_list_append(lookup_list, lookup, &askr_lookup_t::link);
  }
  // Still false when a batch line had no name while earlier lookups were waiting: its clone was
  // not queued, so nothing else would free it. default_lookup cannot be destroyed here, because
  // clone_needed is true wherever it is the current lookup.
  if (!clone_needed) destroy_lookup(lookup);
}

// Decides what follows when the queued lookups are done: outside a batch the program stops, inside
// one the next line is parsed and started. Batch lines are therefore read one at a time, each
// after the lookups before it.
void askrhost_shutdown(void) {
  if (batchname == nullptr) {
    (void)qel_app_shutdown();
    return;
  }
  // Brings the results out before the next read, which can block when the batch comes from stdin.
  std::fflush(stdout);
  if (std::feof(batchfp) || !read_batch_line()) {
    // Cleared so that main does not close the stream a second time.
    batchname = nullptr;
    if (batchfp != stdin) std::fclose(batchfp);
    batchfp = nullptr;
    (void)qel_app_shutdown();
    return;
  }
  start_lookup();
}

// The order matters: options are parsed before setup_system, which makes the key from them, and
// keys_read is set after that, so the first batch line can still supply a key while later ones
// cannot.
int main(int argc, char **argv) {
  qel_result_t result;
  lookup_list = {};
  server_list = {};
  search_list = {};
  debug("main()");
  preparse_args(argc, argv);
  progname = argv[0];
  result = qel_app_start();
  check_result(result, "qel_app_start");
  setup_libs();
  parse_args(false, false, argc, argv);
  setup_system();
  keys_read = true;
  // A default domain is of use only through the search list, so this turns searching on even if
  // +nosearch was given.
  if (domainopt[0] != '\0') {
    set_search_domain(domainopt);
    usesearch = true;
  }
  // Nothing is sent yet; the callback starts the work once qel_app_run is running.
  result = qel_app_onrun(mctx, global_task, onrun_callback, nullptr);
  check_result(result, "qel_app_onrun");
  (void)qel_app_run();
  destroy_lookup(default_lookup);
  // batchname is still set when the loop ended before the batch did, so the stream has to be
  // closed here.
  if (batchname != nullptr) {
    if (batchfp != stdin && batchfp != nullptr) std::fclose(batchfp);
    batchname = nullptr;
  }
  cancel_all();
  destroy_libs();
  qel_app_finish();
  return exitcode;
}
