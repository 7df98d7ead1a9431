// askname: the interactive lookup tool. One name on the command line is
// looked up and the program ends; without one, commands and names are read
// from standard input, one a line, with tool-wide settings ("set ...") that
// every later lookup copies.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dns/message.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <qel/app.h>
#include <qel/event.h>
#include <qel/task.h>

#include "askrhost.h"

// Looks up DNS names through the lookup engine declared in askrhost.h, once for a name on the
// command line or repeatedly for names read from standard input. Settings are kept in these
// statics and in the engine's globals; addlookup copies the statics into each lookup it queues, so
// a later "set" leaves queued lookups as they were. getinput reads commands until one queues a
// lookup, starts it and returns to the event loop. printmessage shows the reply, and
// askrhost_shutdown sends the saved event again so that getinput reads on, or ends the program.
static bool short_form = true, tcpmode = false, identify = false, stats = true, comments = true,
            section_question = true, section_answer = true, section_authority = true,
            section_additional = true, recurse = true, aaonly = false, nofail = true;
// Means "more input to read" while the event loop runs, but "a name was given" during argument
// parsing; main flips it between the two.
static bool in_use = false;
static bool interactive = false;
// Both feed the exit status. query_error stays true until some reply arrives, and print_error is
// set by a reply with a nonzero response code.
static bool query_error = true, print_error = false;
// Class and type are kept as text, which show_settings prints and addlookup parses anew for each
// lookup.
static char defclass[MXRD] = "IN";
static char deftype[MXRD] = "A";
static char domainopt[MXNAME - 1] = "";
// The event getinput was first called with, kept to be sent again after each lookup. Null while it
// is on its way.
static qel_event_t *global_event = nullptr;

// Indexed by record type number: 1 is A, 15 is MX, 28 is AAAA. The entries must stay in number
// order with no gaps; printrdata handles types past the end.
static const char *const rtypetext[] = {
    "rtype_0 = ",          "internet address = ", "nameserver = ",     "md = ",          "mf = ",
    "canonical name = ",   "soa = ",              "mb = ",             "mg = ",          "mr = ",
    "rtype_10 = ",         "protocol = ",         "name = ",           "hinfo = ",       "minfo = ",
    "mail exchanger = ",   "text = ",             "rp = ",             "afsdb = ",       "x25 address = ",
    "isdn address = ",     "rt = ",               "nsap = ",           "nsap_ptr = ",    "signature = ",
    "key = ",              "px = ",               "gpos = ",           "has AAAA address ", "loc = ",
    "next = ",             "rtype_31 = ",         "rtype_32 = ",       "service = ",     "rtype_34 = ",
    "naptr = ",            "kx = ",               "cert = ",           "v6 address = ",  "dname = ",
    "rtype_40 = ",         "optional = "};

static void flush_lookup_list(void);
static void getinput(qel_task_t *task, qel_event_t *event);

void received(unsigned int bytes, qel_sockaddr_t *from, askr_query_t *query) {
  (void)bytes;
  (void)from;
  (void)query;
}

void trying(char *frm, askr_lookup_t *lookup) {
  (void)frm;
  (void)lookup;
}

// Drops leftover lookups, then either sends the saved event so that getinput reads the next
// command, or stops the event loop when there is no more input.
void askrhost_shutdown(void) {
  qel_event_t *event = global_event;
  flush_lookup_list();
  debug("askrhost_shutdown()");
  if (in_use && event != nullptr) {
    // Cleared before sending, because the event now belongs to the task; otherwise main could free
    // it while it is still queued.
    global_event = nullptr;
    qel_task_send(global_task, &event);
  } else {
    (void)qel_app_shutdown();
  }
}

static void printa(dns_rdata_t *rdata) {
  // 15 characters for the longest dotted address and one spare. The text is not null-terminated by
  // the conversion, so the printf below limits it by the used length.
  char text[sizeof("255.255.255.255")];
  qel_buffer_t b;
  qel_buffer_init(&b, text, sizeof(text));
  qel_result_t result = dns_rdata_totext(rdata, nullptr, &b);
  check_result(result, "dns_rdata_totext");
  std::printf("Address: %.*s\n", static_cast<int>(qel_buffer_usedlength(&b)), text);
}

static void printrdata(dns_rdata_t *rdata) {
  // Types beyond the table get their number instead: type 257 prints as "rdata_257 = ".
  if (rdata->type < sizeof(rtypetext) / sizeof(rtypetext[0]))
    std::printf("%s", rtypetext[rdata->type]);
  else
    std::printf("rdata_%d = ", rdata->type);
  qel_buffer_t *b = rdata_text(rdata);
  std::printf("%.*s\n", static_cast<int>(qel_buffer_usedlength(b)), static_cast<char *>(b->base));
  // rdata_text hands over a buffer that the caller must free.
  qel_buffer_free(&b);
}

static void printsoa(dns_rdata_t *rdata) {
  dns_rdata_soa_t soa;
  // One buffer serves both names, so the first must be printed before the second is formatted.
  char namebuf[MXNAME];
  qel_result_t result = dns_rdata_tostruct(rdata, &soa, nullptr);
  check_result(result, "dns_rdata_tostruct");
  dns_name_format(&soa.origin, namebuf, sizeof(namebuf));
  std::printf("\torigin = %s\n", namebuf);
  dns_name_format(&soa.contact, namebuf, sizeof(namebuf));
  std::printf("\tmail addr = %s\n", namebuf);
  std::printf("\tserial = %u\n", soa.serial);
  std::printf("\trefresh = %u\n", soa.refresh);
  std::printf("\tretry = %u\n", soa.retry);
  std::printf("\texpire = %u\n", soa.expire);
  std::printf("\tminimum = %u\n", soa.minimum);
  dns_rdata_freestruct(&soa);
}

// The normal display of a section: one entry for each record under each name. The TTL is not shown
// here; detailsection shows it.
static qel_result_t printsection(askr_query_t *query, dns_message_t *msg, bool headers, dns_section_t section) {
  (void)query;
  (void)headers;
  debug("printsection()");
  return for_each_name(msg, section, [section](dns_name_t *name) {
    char namebuf[MXNAME];
    dns_name_format(name, namebuf, sizeof(namebuf));
    for (dns_rdataset_t *rdataset = name->list.head; rdataset != nullptr; rdataset = rdataset->link.next) {
      (void)for_each_rdata(rdataset, [&](dns_rdata_t *rdata) {
        // Only addresses in the answer section get the Name/Address pair. An A record in the
        // additional section takes the last branch and prints on one line as "internet address =
        // ".
        if (rdata->type == dns_rdatatype_a && section == DNS_SECTION_ANSWER) {
          std::printf("Name:\t%s\n", namebuf);
          printa(rdata);
        } else if (rdata->type == dns_rdatatype_soa) {
          std::printf("%s\n", namebuf);
          printsoa(rdata);
        } else {
          std::printf("%s\t", namebuf);
          printrdata(rdata);
        }
        return QEL_R_SUCCESS;
      });
    }
    return QEL_R_SUCCESS;
  });
}

// The "set debug" display of a section, which adds a title, the question and each record's TTL.
static qel_result_t detailsection(askr_query_t *query, dns_message_t *msg, bool headers, dns_section_t section) {
  (void)query;
  static const char *const titles[] = {"    QUESTIONS:", "    ANSWERS:", "    AUTHORITY RECORDS:",
                                       "    ADDITIONAL RECORDS:"};

  debug("detailsection()");
  // The section number indexes titles directly, hence the range check.
  if (headers && section >= 0 && section <= 3) std::puts(titles[section]);
  return for_each_name(msg, section, [section](dns_name_t *name) {
    char namebuf[MXNAME];
    dns_name_format(name, namebuf, sizeof(namebuf));
    for (dns_rdataset_t *rdataset = name->list.head; rdataset != nullptr; rdataset = rdataset->link.next) {
      // A question has no record data, so its type and class are read from the set itself.
      if (section == DNS_SECTION_QUESTION) {
        char typebuf[MXRD], classbuf[MXRD];
        dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
        dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
        std::printf("\t%s, ", namebuf);
        std::printf("type = %s, ", typebuf);
        std::printf("class = %s\n", classbuf);
      }
      (void)for_each_rdata(rdataset, [&](dns_rdata_t *rdata) {
        std::printf("    ->  %s\n", namebuf);
        if (rdata->type == dns_rdatatype_soa) {
          printsoa(rdata);
        } else {
          std::printf("\t");
          printrdata(rdata);
        }
        std::printf("\tttl = %u\n", rdataset->ttl);
        return QEL_R_SUCCESS;
      });
    }
    return QEL_R_SUCCESS;
  });
}

// Prints one reply: server, then all four sections if debug is on, then the plain answer or an
// error line. It returns success even for an error reply; only print_error remembers that for the
// exit status.
qel_result_t printmessage(askr_query_t *query, dns_message_t *msg, bool headers) {
  char servtext[QEL_SOCKADDR_FORMATSIZE];
  askr_lookup_t *l = query->lookup;

  // Any reply clears this, even one with an error code, so it tells "no server answered" apart
  // from "the answer was an error".
  query_error = false;
  debug("printmessage()");
  qel_sockaddr_format(&query->sockaddr, servtext, sizeof(servtext));
  std::printf("Server:\t\t%s\n", query->userarg);
  std::printf("Address:\t%s\n", servtext);
  std::puts("");
  if (!short_form) {
    std::puts("------------");
    for (dns_section_t s = DNS_SECTION_QUESTION; s <= DNS_SECTION_ADDITIONAL; s++)
      (void)detailsection(query, msg, headers, s);
    std::puts("------------");
  }
  if (msg->rcode != 0) {
    char nametext[MXNAME];
    dns_name_format(l->name, nametext, sizeof(nametext));
    std::printf("** server can't find %s: %s\n", nametext, rcode_totext(msg->rcode));
    debug("returning with rcode == 0");
    print_error = true;
    return QEL_R_SUCCESS;
  }
  // Without the AA flag the reply did not come from an authority for the name, for instance from a
  // cache.
  if ((msg->flags & DNS_MESSAGEFLAG_AA) == 0) std::puts("Non-authoritative answer:");
  if (msg->counts[DNS_SECTION_ANSWER] != 0)
    (void)printsection(query, msg, headers, DNS_SECTION_ANSWER);
  else
    std::printf("*** Can't find %s: No answer\n", l->textname);
  // The pointers to authoritative servers are left out for A lookups and for answers that are
  // already authoritative.
  if ((msg->flags & DNS_MESSAGEFLAG_AA) == 0 && l->rdtype != dns_rdatatype_a) {
    std::puts("\nAuthoritative answers can be found from:");
    (void)printsection(query, msg, headers, DNS_SECTION_AUTHORITY);
    (void)printsection(query, msg, headers, DNS_SECTION_ADDITIONAL);
  }
  return QEL_R_SUCCESS;
}

// Prints the servers and then the options. full = false stops after the first server, and
// serv_only leaves out the options: "set all" passes true, false and the "server" command true,
// true.
static void show_settings(bool full, bool serv_only) {
  qel_sockaddr_t sockaddr;
  char sockstr[QEL_SOCKADDR_FORMATSIZE];

  for (askr_server_t *srv = server_list.head; srv != nullptr; srv = askr_next(srv, &askr_server_t::link)) {
    qel_result_t result = get_address(srv->servername, port, &sockaddr);
    check_result(result, "get_address");
    qel_sockaddr_format(&sockaddr, sockstr, sizeof(sockstr));
    std::printf("Default server: %s\nAddress: %s\n", srv->userarg, sockstr);
    if (!full) return;
  }
  if (serv_only) return;
  std::printf("\nSet options:\n");
  std::printf("  %s\t\t\t%s\t\t%s\n", tcpmode ? "vc" : "novc", short_form ? "nodebug" : "debug",
              debugging ? "d2" : "nod2");
  std::printf("  %s\t\t%s\n", usesearch ? "search" : "nosearch", recurse ? "recurse" : "norecurse");
  std::printf("  timeout = %d\t\tretry = %d\tport = %d\tndots = %d\n", static_cast<int>(timeout), tries,
              static_cast<int>(port), ndots);
  std::printf("  querytype = %-8s\tclass = %s\n", deftype, defclass);
  std::printf("  srchlist = ");
  for (askr_searchlist_t *s = search_list.head; s != nullptr; s = askr_next(s, &askr_searchlist_t::link)) {
    std::printf("%s", s->origin);
    // The slash goes between entries only, as in "a.test/b.test".
    if (askr_next(s, &askr_searchlist_t::link) != nullptr) std::printf("/");
  }
  std::printf("\n");
}

// The type or class that the text names; false, said as "unknown query
// <what>: <text>", when it names none.
static bool named(qel_result_t result, const char *what, const char *text) {
  if (result == QEL_R_SUCCESS) return true;
  std::printf("unknown query %s: %s\n", what, text);
  return false;
}

static bool parse_type(const char *text, dns_rdatatype_t *rdtype) {
  return named(type_fromtext(text, rdtype), "type", text);
}

static bool parse_class(const char *text, dns_rdataclass_t *rdclass) {
  return named(class_fromtext(text, rdclass), "class", text);
}

static void set_port(const char *value) {
  std::uint32_t n;
  // Parsed into a local first, so a bad number leaves the port as it was. The limit of 65535 makes
  // the narrowing cast lossless.
  if (parse_uint(&n, value, 65535, "port") == QEL_R_SUCCESS) port = static_cast<std::uint16_t>(n);
}

static void set_timeout(const char *value) {
  std::uint32_t n;
  if (parse_uint(&n, value, UINT32_MAX, "timeout") == QEL_R_SUCCESS) timeout = n;
}

static void set_tries(const char *value) {
  std::uint32_t n;
  // The limit is INT32_MAX, so the cast to int can't turn negative.
  if (parse_uint(&n, value, INT32_MAX, "tries") == QEL_R_SUCCESS) tries = static_cast<int>(n);
}

static void set_ndots(const char *value) {
  std::uint32_t n;
  if (parse_uint(&n, value, 128, "ndots") == QEL_R_SUCCESS) ndots = static_cast<int>(n);
}

// Keeps at most size - 1 characters of text.
static void copy_setting(char *dst, std::size_t size, const char *text) { std::snprintf(dst, size, "%s", text); }

static void set_class(const char *value) {
  dns_rdataclass_t rdclass;
  // The parsed number is only a check. The text is stored once it is known to name a class, so a
  // typing error keeps the old default.
  if (parse_class(value, &rdclass)) copy_setting(defclass, sizeof(defclass), value);
}

static void set_type(const char *value) {
  dns_rdatatype_t rdtype;
  if (parse_type(value, &rdtype)) copy_setting(deftype, sizeof(deftype), value);
}

// The text is both applied now and kept, because main applies domainopt once more after
// setup_system. Naming a domain also turns searching on.
static void set_domain(const char *value) {
  copy_setting(domainopt, sizeof(domainopt), value);
  set_search_domain(domainopt);
  usesearch = true;
}

// Controls the detailed reply display and the showing of searches. The engine's own trace output
// is the separate debugging flag, set by "d2".
static void set_debug(bool on) {
  short_form = !on;
  showsearch = on;
}

// One "set" option: the text it is known by, how many of its characters must
// match (case aside; a count past the text asks for its end too), and what it
// does with the rest of the option. Tried in order, the first match wins.
struct set_option {
  const char *text;
  std::size_t match;
  // Gets the text after the matched characters: "type=MX" passes "MX". For a switch such as
  // "recurse" it is the leftover "urse", which the handler ignores.
  void (*apply)(const char *value);
};

// match sets how far a word may be shortened. "nodef" and "nodeb" need 5 because they differ only
// in the fifth character, while "vc" with 3 takes in the terminator and so refuses "vcx". Check a
// new entry against the earlier ones, since it is never reached if one of them matches first.
static const set_option set_options[] = {
    {"all", 4, [](const char *) { show_settings(true, false); }},
    {"class=", 6, set_class},
    {"cl=", 3, set_class},
    {"type=", 5, set_type},
    {"ty=", 3, set_type},
    {"querytype=", 10, set_type},
    {"query=", 6, set_type},
    {"qu=", 3, set_type},
    {"q=", 2, set_type},
    {"domain=", 7, set_domain},
    {"do=", 3, set_domain},
    {"port=", 5, set_port},
    {"po=", 3, set_port},
    {"timeout=", 8, set_timeout},
    {"t=", 2, set_timeout},
    {"rec", 3, [](const char *) { recurse = true; }},
    {"norec", 5, [](const char *) { recurse = false; }},
    {"retry=", 6, set_tries},
    {"ret=", 4, set_tries},
    {"def", 3, [](const char *) { usesearch = true; }},
    {"nodef", 5, [](const char *) { usesearch = false; }},
    {"vc", 3, [](const char *) { tcpmode = true; }},
    {"novc", 5, [](const char *) { tcpmode = false; }},
    {"deb", 3, [](const char *) { set_debug(true); }},
    {"nodeb", 5, [](const char *) { set_debug(false); }},
    {"d2", 2, [](const char *) { debugging = true; }},
    {"nod2", 4, [](const char *) { debugging = false; }},
    {"search", 3, [](const char *) { usesearch = true; }},
    {"nosearch", 5, [](const char *) { usesearch = false; }},
    {"sil", 3, [](const char *) {}},  // accepted, no effect
    {"fail", 3, [](const char *) { nofail = false; }},
    {"nofail", 3, [](const char *) { nofail = true; }},
    {"ndots=", 6, set_ndots},
};

static void setoption(char *opt) {
  for (const set_option &o : set_options) {
    if (strncasecmp(opt, o.text, o.match) == 0) {
      // For "all" the count is 4 but the text has 3 characters, so the handler gets the empty
      // string at the terminator.
      o.apply(&opt[std::min(o.match, std::strlen(opt))]);  // never past the end
      return;
    }
  }
  std::printf("*** Invalid option: %s\n", opt);
}

// Builds a lookup from the current settings and appends it to lookup_list. Nothing is sent here;
// getinput or the start-up callback sets the list going.
static void addlookup(char *opt) {
  askr_lookup_t *lookup;
  dns_rdatatype_t rdtype;
  dns_rdataclass_t rdclass;
  char store[MXNAME];

  debug("addlookup()");
  // If the stored text does not parse, the lookup falls back to A here and to IN below.
  if (!parse_type(deftype, &rdtype)) rdtype = dns_rdatatype_a;
  if (!parse_class(defclass, &rdclass)) rdclass = dns_rdataclass_in;
  lookup = make_empty_lookup();
  if (get_reverse(store, sizeof(store), opt, lookup->ip6_int, true) == QEL_R_SUCCESS) {
    std::snprintf(lookup->textname, sizeof(lookup->textname), "%s", store);
    lookup->rdtype = dns_rdatatype_ptr;
    lookup->rdtypeset = true;
  } else {
    std::snprintf(lookup->textname, sizeof(lookup->textname), "%s", opt);
    lookup->rdtype = rdtype;
    lookup->rdtypeset = true;
  }
  lookup->rdclass = rdclass;
  lookup->rdclassset = true;
  lookup->trace = false;
  lookup->trace_root = lookup->trace;
  lookup->ns_search_only = false;
  lookup->identify = identify;
  lookup->recurse = recurse;
  lookup->aaonly = aaonly;
  lookup->retries = static_cast<std::uint32_t>(tries);
  lookup->udpsize = 0;
  lookup->comments = comments;
  lookup->tcp_mode = tcpmode;
  lookup->stats = stats;
  lookup->section_question = section_question;
  lookup->section_answer = section_answer;
  lookup->section_authority = section_authority;
  lookup->section_additional = section_additional;
  lookup->new_search = true;
  // Only ever clears the flag. After "set fail" the value from make_empty_lookup stands.
  if (nofail) lookup->servfail_stops = false;
  lookup->origin = nullptr;
  qel_list_append(lookup_list, lookup, &askr_lookup_t::link);
  debug("looking up %s", lookup->textname);
}

// Runs one input line, using its first two words only. A blank line does nothing, and a word that
// is no command is looked up as a name.
static void do_next_command(char *input) {
  char *ptr = input;
  char *arg = next_token(&ptr, " \t\r\n");
  if (arg == nullptr) return;
  char *value = next_token(&ptr, " \t\r\n");
  // "set" needs a value; alone it matches no command below and is looked up as the name "set".
  if (strcasecmp("set", arg) == 0 && value != nullptr) {
    setoption(value);
  } else if (strcasecmp("server", arg) == 0 || strcasecmp("lserver", arg) == 0) {
    // Tells the application layer that the call in between may block. With no value the command
    // keeps the servers and lists them, but still clears check_ra.
    qel_app_block();
    if (value != nullptr) set_nameserver(value);
    check_ra = false;
    qel_app_unblock();
    show_settings(true, true);
  } else if (strcasecmp("exit", arg) == 0) {
    // Nothing stops here directly; getinput sees the flag when its loop tests it and shuts the
    // program down.
    in_use = false;
  } else if (strcasecmp("help", arg) == 0 || strcasecmp("?", arg) == 0) {
    std::printf("The '%s' command is not yet implemented.\n", arg);
  } else if (strcasecmp("finger", arg) == 0 || strcasecmp("root", arg) == 0 || strcasecmp("ls", arg) == 0 ||
             strcasecmp("view", arg) == 0) {
    std::printf("The '%s' command is not implemented.\n", arg);
  } else {
    addlookup(arg);
  }
}

static void get_next_command(void) {
  // Pushes out earlier answers before the prompt, which goes to stderr and so would otherwise
  // overtake them.
  std::fflush(stdout);
  auto *buf = static_cast<char *>(qel_mem_allocate(mctx, COMMSIZE));
  if (buf == nullptr) fatal("memory allocation failure");
  qel_app_block();
  // No prompt when input comes from a pipe or file.
  if (interactive) {
    std::fputs("> ", stderr);
    std::fflush(stderr);
  }
  // Takes at most COMMSIZE - 1 characters; the rest of a longer line is read as the next command.
  // End of input or a read error acts like "exit".
  char *ptr = std::fgets(buf, COMMSIZE, stdin);
  qel_app_unblock();
  if (ptr == nullptr)
    in_use = false;
  else
    do_next_command(ptr);
  // addlookup has copied the name into the lookup, so nothing queued points into this line.
  qel_mem_free(mctx, buf);
}

// The task action that drives reading. It keeps its event instead of freeing it, so that
// askrhost_shutdown can send it again.
static void getinput(qel_task_t *task, qel_event_t *event) {
  (void)task;
  // The first event is stored; a different one arriving while one is held is freed, so only one is
  // ever kept.
  if (global_event == nullptr)
    global_event = event;
  else if (global_event != event)
    qel_event_free(&event);
  while (in_use) {
    // Commands such as "set" queue nothing, so the loop goes on to the next line. Once a lookup is
    // queued it must return, because replies are handled by the event loop.
    get_next_command();
    if (lookup_list.head != nullptr) {
      start_lookup();
      return;
    }
  }
  (void)qel_app_shutdown();
}

// Frees the lookups left on the list when the engine has nothing more to do.
static void flush_lookup_list(void) {
  lookup_counter = 0;
  askr_lookup_t *l = lookup_list.head;
  while (l != nullptr) {
    // The next pointer is read first, since unlinking resets the links and destroy_lookup ends the
    // lookup's life.
    askr_lookup_t *next = askr_next(l, &askr_lookup_t::link);
    qel_list_unlinkmark(lookup_list, l, &askr_lookup_t::link);
    destroy_lookup(l);
    l = next;
  }
}

// The first bare word is the name and later ones are servers. Arguments act in order and addlookup
// copies the settings at once, so in "host.test -type=MX" the type comes too late for that lookup.
static void parse_args(int argc, char **argv) {
  bool have_lookup = false;
  usesearch = true;
  for (argc--, argv++; argc > 0; argc--, argv++) {
    debug("main parsing %s", argv[0]);
    if (argv[0][0] == '-') {
      if (argv[0][1] != '\0') {
        setoption(&argv[0][1]);
      } else {
        have_lookup = true;
      }
    } else {
      if (!have_lookup) {
        have_lookup = true;
        in_use = true;
        addlookup(argv[0]);
      } else {
        set_nameserver(argv[0]);
        check_ra = false;
      }
    }
  }
}

int main(int argc, char **argv) {
  qel_result_t result;

  interactive = isatty(0) != 0;
  // The lists are emptied before parse_args, which may already add a lookup, servers or a search
  // domain.
  lookup_list = {};
  server_list = {};
  search_list = {};
  check_ra = true;

  result = qel_app_start();
  check_result(result, "qel_app_start");
  setup_libs();
  progname = argv[0];
  parse_args(argc, argv);
  setup_system();
  // Repeats what set_domain did during parse_args, so that the domain given by the user is applied
  // last, after the system setup.
  if (domainopt[0] != '\0') set_search_domain(domainopt);
  // With a name given, the first event starts the lookup already queued; otherwise it calls
  // getinput to read commands.
  if (in_use)
    result = qel_app_onrun(mctx, global_task, onrun_callback, nullptr);
  else
    result = qel_app_onrun(mctx, global_task, getinput, nullptr);
  check_result(result, "qel_app_onrun");
  // Gives the flag its running meaning before any event is handled. After a name it becomes false,
  // so askrhost_shutdown ends the program; without one it becomes true and getinput reads.
  in_use = !in_use;

  (void)qel_app_run();

  std::puts("");
  debug("done, and starting to shut down");
  // Frees the saved event if it was not sent again; this must come before destroy_libs.
  if (global_event != nullptr) qel_event_free(&global_event);
  cancel_all();
  destroy_libs();
  qel_app_finish();
  // Status 1 if no reply ever came or if any reply carried an error code. A session that made no
  // lookup therefore also returns 1.
  return (query_error || print_error) ? 1 : 0;
}
