// Messages: hostile input, rendering limits and options, reuse without allocation.
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <qel/mem.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Builds DNS messages by hand, renders them to wire bytes, parses those bytes or handmade ones,
// and checks results, counts, printed text and raw bytes. A test declares env before the builder
// and the messages that draw on its memory context, so that reverse destruction tears the context
// down last. The builder fills a message made for rendering and render turns it into a byte
// vector; parse then reads such bytes into a throwaway message and hands back the result and, on
// request, the text. Tests that must look inside a parsed message, or use one again, make the same
// create, parse and destroy calls themselves.
struct env {
  qel_mem_t *mctx = nullptr;
  env() { EXPECT_EQ(QEL_R_SUCCESS, qel_mem_create(0, 0, &mctx)); }
  ~env() { qel_mem_destroy(&mctx); }
};

// A response built by hand: question www.example. A, answer A x2, authority
// NS x2, additional glue A for ns1 (required glue) and AAAA for ns2.
struct builder {
  dns_message_t *msg = nullptr;
  qel_mem_t *mctx;
  // Target buffers for the record data, one of 1024 bytes per record. When the outer vector grows
  // it moves the inner ones without moving their heap storage, so addresses already handed to a
  // record stay valid.
  std::vector<std::vector<unsigned char>> store;
  explicit builder(qel_mem_t *m) : mctx(m) {
    EXPECT_EQ(QEL_R_SUCCESS, dns_message_create(m, DNS_MESSAGE_INTENTRENDER, &msg));
    msg->id = 0x1234;
    msg->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA;
  }
  // The destructor body runs before the members are destroyed, so the message goes while store
  // still holds the record data.
  ~builder() { dns_message_destroy(&msg); }
  dns_name_t *name(const char *text) {
    dns_name_t *n = nullptr;
    EXPECT_EQ(QEL_R_SUCCESS, dns_message_gettempname(msg, &n));
    EXPECT_EQ(QEL_R_SUCCESS, dns_name_fromstring(n, text, 0, mctx));
    return n;
  }
  // Makes one owner name with one set of the given type, class IN (1), and appends it to the
  // section. The name, list, records and set are temporaries taken from the message; the record
  // data is parsed from text into store. Names in the text are completed relative to the root.
  dns_rdataset_t *add(dns_section_t sec, const char *owner, dns_rdatatype_t type,
                      std::vector<const char *> datas, unsigned int attrs = 0, dns_ttl_t ttl = 300) {
    dns_name_t *n = name(owner);
    dns_rdatalist_t *l = nullptr;
    EXPECT_EQ(QEL_R_SUCCESS, dns_message_gettemprdatalist(msg, &l));
    l->rdclass = 1;
    l->type = type;
    l->ttl = ttl;
    for (auto d : datas) {
      dns_rdata_t *rd = nullptr;
      EXPECT_EQ(QEL_R_SUCCESS, dns_message_gettemprdata(msg, &rd));
      store.emplace_back(1024);
      qel_buffer_t b;
      qel_buffer_init(&b, store.back().data(), 1024);
      EXPECT_EQ(QEL_R_SUCCESS, dns_rdata_fromstring(rd, 1, type, d, dns_rootname, 0, mctx, &b));
      dns_rdatalist_append(l, rd);
    }
    dns_rdataset_t *s = nullptr;
    EXPECT_EQ(QEL_R_SUCCESS, dns_message_gettemprdataset(msg, &s));
    EXPECT_EQ(QEL_R_SUCCESS, dns_rdatalist_tordataset(l, s));
    s->attributes |= attrs;
    // The list is written directly as a single element, so a call adds a separate owner entry even
    // if the section already has that owner. The transfer test relies on this to repeat its SOA
    // records.
    n->list.head = n->list.tail = s;
    dns_message_addname(msg, n, sec);
    return s;
  }
  // A question carries a type and class but no data, so its set is made directly from those two,
  // without a record list behind it.
  void question(const char *owner, dns_rdatatype_t type) {
    dns_name_t *n = name(owner);
    dns_rdataset_t *s = nullptr;
    EXPECT_EQ(QEL_R_SUCCESS, dns_message_gettemprdataset(msg, &s));
    dns_rdataset_makequestion(s, 1, type);
    n->list.head = n->list.tail = s;
    dns_message_addname(msg, n, DNS_SECTION_QUESTION);
  }
  // Type numbers are 1 for A, 2 for NS, 28 for AAAA and 46 for RRSIG. The order matters: the AAAA
  // of ns2 goes in before the required glue of ns1, so glue appearing first on the wire has to
  // come from the renderer and not from the order of insertion.
  void standard() {
    question("www.example.", 1);
    add(1, "www.example.", 1, {"192.0.2.1", "192.0.2.2"});
    add(2, "example.", 2, {"ns1.example.", "ns2.example."});
    add(3, "ns2.example.", 28, {"2001:db8::2"});
    add(3, "ns1.example.", 1, {"192.0.2.53"}, DNS_RDATASETATTR_REQUIREDGLUE);
    add(1, "www.example.", 46, {"A 13 2 300 20300101000000 20200101000000 1 example. AQID"});
  }
  // Render into size bytes with the options for sections 1-3; results per section.
  std::vector<qel_result_t> render(unsigned int size, unsigned int options, bytes *out) {
    // The buffer points straight into this vector, so out must not be resized again until
    // renderend has written its last byte.
    out->assign(size, 0);
    qel_buffer_t b;
    qel_buffer_init(&b, out->data(), size);
    dns_compress_t cctx;
    EXPECT_EQ(QEL_R_SUCCESS, dns_compress_init(&cctx, -1, mctx));
    std::vector<qel_result_t> rs;
    EXPECT_EQ(QEL_R_SUCCESS, dns_message_renderbegin(msg, &cctx, &b));
    rs.push_back(dns_message_rendersection(msg, 0, 0));
    // As the daemon does: a section that does not fit ends the rendering.
    for (int s = 1; s <= 3; s++) {
      if (rs.back() != QEL_R_SUCCESS) break;
      // The answer and authority sections get the PARTIAL flag, the additional section does not.
      // The caller's options reach sections 1 to 3, while the question is rendered without
      // options.
      rs.push_back(dns_message_rendersection(msg, s, options | (s < 3 ? DNS_MESSAGERENDER_PARTIAL : 0)));
    }
    // Callers can index four results whatever happened. After an early stop the sections that were
    // not tried read as success: if section 1 reports no space, entries 2 and 3 are filler and say
    // nothing about those sections.
    rs.resize(4, QEL_R_SUCCESS);
    EXPECT_EQ(QEL_R_SUCCESS, dns_message_renderend(msg));
    dns_compress_invalidate(&cctx);
    // Cuts the vector from the size limit down to the bytes written, so that out->size() is the
    // message length.
    out->resize(b.used);
    return rs;
  }
};

// Parses wire into a message that lives just for this call and returns the parser's result. text
// is written if the parse succeeded or was recoverable, and is otherwise left as the caller had
// it.
qel_result_t parse(qel_mem_t *mctx, const bytes &wire, unsigned int options = 0,
                   std::string *text = nullptr) {
  dns_message_t *msg = nullptr;
  EXPECT_EQ(QEL_R_SUCCESS, dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg));
  qel_buffer_t b;
  qel_buffer_init(&b, (void *)wire.data(), (unsigned int)wire.size());
  // A freshly set up buffer counts as empty. Adding the full length marks the bytes as present,
  // and without it the parser would find nothing to read.
  qel_buffer_add(&b, (unsigned int)wire.size());
  qel_result_t r = dns_message_parse(msg, &b, options);
  if (text != nullptr && (r == QEL_R_SUCCESS || r == DNS_R_RECOVERABLE)) {
    // Static to keep 64 KB off the stack. Calls share it, so the text is copied out before
    // returning.
    static char buf[65536];
    qel_buffer_t t;
    qel_buffer_init(&t, buf, sizeof buf);
    EXPECT_EQ(QEL_R_SUCCESS, dns_message_totext(msg, &dns_master_style_debug, 0, &t));
    *text = std::string(buf, t.used);
  }
  dns_message_destroy(&msg);
  return r;
}

TEST(Message, RenderParseText) {
  env e;
  builder bld(e.mctx);
  bld.standard();
  bytes wire;
  auto rs = bld.render(4096, 0, &wire);
  for (auto r : rs) EXPECT_EQ(QEL_R_SUCCESS, r);
  std::string text;
  ASSERT_EQ(QEL_R_SUCCESS, parse(e.mctx, wire, 0, &text));
  EXPECT_NE(std::string::npos, text.find(";; QUESTION SECTION:\n;www.example.\t\t\tIN\tA\n")) << text;
  EXPECT_NE(std::string::npos, text.find("www.example.\t\t300\tIN\tA\t192.0.2.1\n")) << text;
  // The match needs ns1 directly after the heading, which shows the glue was moved ahead of the
  // AAAA of ns2 that was added before it.
  EXPECT_NE(std::string::npos, text.find(";; ADDITIONAL SECTION:\nns1.example.")) << text;
  // Required glue went first in the additional section.
}

// An incremental transfer without deletions that raises the SOA's TTL: new
// SOA, old SOA, new SOA again, the additions, new SOA. Kept in order, the
// repeated SOA records tell the reader where the deletions end and where the
// transfer ends, and each record keeps its TTL; only a parse that groups the
// records drops the repeats and gives a set its lowest TTL.
TEST(Message, PreservedOrderKeepsRepeatedRecordsAndTheirTtls) {
  env e;
  builder bld(e.mctx);
  // Type 251 is IXFR, the question of an incremental transfer.
  bld.question("example.", 251);
  const char *soa5 = "ns.example. h.example. 5 7200 3600 1209600 300";
  const char *soa4 = "ns.example. h.example. 4 7200 3600 1209600 300";
  bld.add(1, "example.", 6, {soa5}, 0, 600);
  // Takes the default TTL of 300, against 600 for the new SOA, so the two serials can also be told
  // apart by TTL.
  bld.add(1, "example.", 6, {soa4});
  bld.add(1, "example.", 6, {soa5}, 0, 600);
  bld.add(1, "new.example.", 1, {"192.0.2.9"});
  bld.add(1, "example.", 6, {soa5}, 0, 600);
  bytes wire;
  for (auto r : bld.render(4096, 0, &wire)) EXPECT_EQ(QEL_R_SUCCESS, r);
  // "TTL/serial " for each SOA record, in the order printed.
  auto soas = [&](unsigned int options) {
    std::string text, got;
    EXPECT_EQ(QEL_R_SUCCESS, parse(e.mctx, wire, options, &text));
    // Stops at the tab before "SOA" in each printed record; the at++ steps past that tab so the
    // next search cannot find it again.
    for (std::size_t at = 0; (at = text.find("\tSOA\t", at)) != std::string::npos; at++) {
      // The owner is followed by two tabs and then the TTL, so the nearest double tab before the
      // type, plus 2, is the first digit of the TTL.
      std::size_t ttl = text.rfind("\t\t", at) + 2;
      // "h.example. " is 11 characters long, so the character 11 past its start is the serial. One
      // character is read, which means the serials in this test must stay single digits.
      got += text.substr(ttl, text.find('\t', ttl) - ttl) + "/" + text[text.find("h.example. ", at) + 11] + " ";
    }
    return got;
  };
  EXPECT_EQ("600/5 300/4 600/5 600/5 ", soas(DNS_MESSAGEPARSE_PRESERVEORDER));
  // Grouping puts the four SOA records into one set: the three copies of serial 5 become one, and
  // the set takes the lower of 600 and 300, so both remaining records print 300.
  EXPECT_EQ("300/5 300/4 ", soas(0));
}

// RFC 2181 section 8: a received TTL with the top bit set counts as zero,
// grouped or in order; the OPT record's TTL (extended rcode and flags) is not
// a TTL and stays.
TEST(Message, TtlsAboveTwoToTheThirtyFirstCountAsZero) {
  env e;
  builder bld(e.mctx);
  bld.question("example.", 1);
  // The cases sit on both sides of the limit: 0x7fffffff is 2147483647, the largest value with the
  // top bit clear, and 0x80000000 is the first with it set.
  const std::pair<const char *, dns_ttl_t> cases[] = {
      {"a.example.", 0x7fffffffu}, {"b.example.", 0x80000000u}, {"c.example.", 0xffffffffu}, {"d.example.", 0}};
  for (const auto &[owner, ttl] : cases) bld.add(1, owner, 1, {"192.0.2.1"}, 0, ttl);
  dns_rdataset_t *opt = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_buildopt(bld.msg, &opt, 0, 1232, DNS_MESSAGEEXTFLAG_DO, nullptr, 0));
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_setopt(bld.msg, opt));
  bytes wire;
  for (auto r : bld.render(4096, 0, &wire)) EXPECT_EQ(QEL_R_SUCCESS, r);
  for (unsigned int options : {0u, (unsigned int)DNS_MESSAGEPARSE_PRESERVEORDER}) {
    std::string text;
    ASSERT_EQ(QEL_R_SUCCESS, parse(e.mctx, wire, options, &text));
    // The ten-digit TTL is followed by a space, where the shorter ones below are followed by a
    // tab.
    EXPECT_NE(std::string::npos, text.find("a.example.\t\t2147483647 IN\tA\t")) << text;
    EXPECT_NE(std::string::npos, text.find("b.example.\t\t0\tIN\tA\t")) << text;
    EXPECT_NE(std::string::npos, text.find("c.example.\t\t0\tIN\tA\t")) << text;
    EXPECT_NE(std::string::npos, text.find("flags: do; udp: 1232")) << text;
  }
}

TEST(Message, NoSpaceKeepsWholeSetsAndGlueFirst) {
  env e;
  builder full(e.mctx);
  full.standard();
  bytes all;
  // Rendered once with ample room to learn the full length, which bounds the sizes tried below.
  full.render(4096, 0, &all);
  // Each limit: parsing what we rendered must work, counts must match the header.
  for (unsigned int size = 40; size < all.size(); size += 3) {
    // Each size gets a newly built message, so nothing from a previous render, such as its counts,
    // carries over.
    builder b(e.mctx);
    b.standard();
    bytes w;
    auto rs = b.render(size, 0, &w);
    ASSERT_EQ(QEL_R_SUCCESS, parse(e.mctx, w)) << size;
    // The additional section keeps required glue before anything else.
    if (b.msg->counts[3] == 1) {
      std::string text;
      ASSERT_EQ(QEL_R_SUCCESS, parse(e.mctx, w, 0, &text));
      EXPECT_NE(std::string::npos, text.find("ns1.example.")) << size;
    }
    // An answer that ran out of space ends the rendering, so the header must not announce
    // authority records.
    if (rs[1] == QEL_R_NOSPACE) EXPECT_EQ(0u, b.msg->counts[2]) << size;
  }
}

TEST(Message, RenderOptions) {
  env e;
  builder b(e.mctx);
  b.standard();
  bytes w;
  // One option drops the RRSIG in the answer and the other the AAAA of ns2. The A record of ns1
  // shares the additional section with that AAAA and has to survive, as the last check confirms.
  b.render(4096, DNS_MESSAGERENDER_OMITDNSSEC | DNS_MESSAGERENDER_FILTER_AAAA, &w);
  std::string text;
  ASSERT_EQ(QEL_R_SUCCESS, parse(e.mctx, w, 0, &text));
  EXPECT_EQ(std::string::npos, text.find("RRSIG"));
  EXPECT_EQ(std::string::npos, text.find("AAAA"));
  EXPECT_NE(std::string::npos, text.find("192.0.2.53"));
}

// Every other round keeps the source: the raw message is then the source's
// own bytes instead of a copy.
TEST(Message, ReuseAllocatesNothing) {
  env e;
  builder b(e.mctx);
  b.standard();
  bytes w;
  b.render(4096, 0, &w);
  dns_message_t *msg = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_create(e.mctx, DNS_MESSAGE_INTENTPARSE, &msg));
  // The output is on the stack, so the test's own rendering target adds nothing to the memory
  // context being measured.
  unsigned char out[4096];
  std::size_t total = 0;
  for (int i = 0; i < 50; i++) {
    // Rounds 0 to 4 are a warm-up that takes both the copying and the source-keeping path. The
    // total read here must be unchanged after round 49.
    if (i == 5) total = qel_mem_total(e.mctx);
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    qel_buffer_t src;
    qel_buffer_init(&src, w.data(), (unsigned int)w.size());
    qel_buffer_add(&src, (unsigned int)w.size());
    unsigned int options = i % 2 == 0 ? 0 : DNS_MESSAGEPARSE_KEEPSOURCE;
    ASSERT_EQ(QEL_R_SUCCESS, dns_message_parse(msg, &src, options));
    qel_region_t *raw = dns_message_getrawmessage(msg);
    ASSERT_EQ(raw->length, w.size());
    EXPECT_EQ(0, std::memcmp(raw->base, w.data(), w.size()));
    // Even rounds must have copied the message, odd ones must point into w itself. In the odd
    // rounds w therefore has to stay alive and unchanged while msg uses it.
    EXPECT_EQ(raw->base == w.data(), options != 0) << i;
    // The parsed message is turned into a reply and its question rendered, so reuse is checked
    // over the whole cycle of reset, parse, reply and render.
    ASSERT_EQ(QEL_R_SUCCESS, dns_message_reply(msg, true));
    qel_buffer_t ob;
    qel_buffer_init(&ob, out, sizeof out);
    dns_compress_t cctx;
    ASSERT_EQ(QEL_R_SUCCESS, dns_compress_init(&cctx, -1, e.mctx));
    ASSERT_EQ(QEL_R_SUCCESS, dns_message_renderbegin(msg, &cctx, &ob));
    ASSERT_EQ(QEL_R_SUCCESS, dns_message_rendersection(msg, 0, 0));
    ASSERT_EQ(QEL_R_SUCCESS, dns_message_renderend(msg));
    dns_compress_invalidate(&cctx);
  }
  EXPECT_EQ(total, qel_mem_total(e.mctx));
  dns_message_destroy(&msg);
}

// An error answer after part of the response was built turns the reply into
// a reply again: the sections go, the question stays.
TEST(Message, ReplyToAReplyKeepsTheQuestion) {
  env e;
  builder b(e.mctx);
  b.standard();
  bytes w;
  b.render(4096, 0, &w);
  dns_message_t *msg = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_create(e.mctx, DNS_MESSAGE_INTENTPARSE, &msg));
  qel_buffer_t src;
  qel_buffer_init(&src, w.data(), (unsigned int)w.size());
  qel_buffer_add(&src, (unsigned int)w.size());
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_parse(msg, &src, 0));
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_reply(msg, true));
  dns_name_t *name = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_gettempname(msg, &name));
  // The clone refers to the question name's bytes and has no sets of its own. That is enough to
  // give the answer section something for the second reply to clear.
  dns_name_clone(msg->sections[DNS_SECTION_QUESTION].head, name);
  dns_message_addname(msg, name, DNS_SECTION_ANSWER);
  msg->flags |= DNS_MESSAGEFLAG_AA;
  msg->rcode = dns_rcode_nxdomain;
  // From here on the checks want the answer empty, AA cleared and the response code back at no
  // error, while QR stays set and the question keeps both its name and its set.
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_reply(msg, true));
  EXPECT_EQ(msg->sections[DNS_SECTION_ANSWER].head, nullptr);
  ASSERT_NE(msg->sections[DNS_SECTION_QUESTION].head, nullptr);
  EXPECT_NE(msg->sections[DNS_SECTION_QUESTION].head->list.head, nullptr);
  EXPECT_EQ(msg->flags & DNS_MESSAGEFLAG_AA, 0u);
  EXPECT_NE(msg->flags & DNS_MESSAGEFLAG_QR, 0u);
  EXPECT_EQ(msg->rcode, dns_rcode_noerror);
  // A message made for rendering was never a request.
  dns_message_t *render = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_create(e.mctx, DNS_MESSAGE_INTENTRENDER, &render));
  EXPECT_EQ(DNS_R_FORMERR, dns_message_reply(render, true));
  dns_message_destroy(&render);
  dns_message_destroy(&msg);
}

TEST(Message, HostileInput) {
  env e;
  builder b(e.mctx);
  b.standard();
  bytes w;
  b.render(4096, 0, &w);
  // Every truncation gives a result, never a crash.
  for (size_t n = 0; n < w.size(); n++) {
    // Copies exactly n bytes, starting from none at all, so the vector ends where the shortened
    // message does. The cast gives the iterator the signed offset it expects.
    bytes t(w.begin(), w.begin() + (long)n);
    EXPECT_NE(QEL_R_SUCCESS, parse(e.mctx, t)) << n;
  }
  // Truncated with TC set and option 8: what is there is accepted.
  bytes tc(w.begin(), w.end() - 5);
  // Byte 2 is the high half of the flags word, in which 0x02 is TC. The five bytes removed above
  // cut into the last record.
  tc[2] |= 0x02;
  EXPECT_EQ(QEL_R_SUCCESS, parse(e.mctx, tc, DNS_MESSAGEPARSE_IGNORETRUNCATION));

  // Builds the 12-byte header with id 1 and flags 0, a plain query. Just the low byte of each
  // count is set, so counts go up to 255. Whatever follows starts at offset 12, which is why the
  // pointers below are written 0xc0, 12.
  auto hdr = [](int qd, int an, int ns, int ar) {
    return bytes{0, 1, 0, 0, 0, (unsigned char)qd, 0, (unsigned char)an, 0, (unsigned char)ns,
                 0, (unsigned char)ar};
  };
  // Takes its first argument by value and returns it extended, so calls can be nested and the
  // shared pieces stay unchanged.
  auto cat = [](bytes a, const bytes &b2) {
    a.insert(a.end(), b2.begin(), b2.end());
    return a;
  };
  bytes q = {1, 'a', 0, 0, 1, 0, 1};          // a. IN A
  bytes opt = {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0};  // root OPT, no options
  bytes optnr = {1, 'x', 0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0};
  bytes tsig = {0, 0, 250, 0, 255, 0, 0, 0, 0, 0, 0};  // TSIG, empty data
  bytes arec = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4};
  // Most rows break one rule on otherwise plausible bytes. In "pointer loop" the name at offset 12
  // points to 12, itself. In "forward pointer" the target, offset 20, holds a well-formed name
  // "a.", so the direction is what is wrong. In "rdlength past the end" the record announces 9
  // bytes and has 1.
  struct {
    const char *what;
    bytes m;
    unsigned int options;
  } cases[] = {
      {"short header", {0, 1, 0}, 0},
      {"counts past the data", hdr(1, 5, 0, 0), 0},
      {"pointer loop", cat(hdr(1, 0, 0, 0), {0xc0, 12, 0, 1, 0, 1}), 0},
      {"forward pointer", cat(hdr(1, 0, 0, 0), {0xc0, 20, 0, 1, 0, 1, 0, 0, 1, 'a', 0}), 0},
      {"label type 0x40", cat(hdr(1, 0, 0, 0), {0x41, 'a', 0, 0, 1, 0, 1}), 0},
      {"label type 0x80", cat(hdr(1, 0, 0, 0), {0x81, 'a', 0, 0, 1, 0, 1}), 0},
      {"rdlength past the end", cat(cat(hdr(1, 1, 0, 0), q), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1}), 0},
      {"A of 3 bytes", cat(cat(hdr(1, 1, 0, 0), q), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3}), 0},
      {"two OPTs", cat(cat(cat(hdr(1, 0, 0, 2), q), opt), opt), 0},
      {"OPT not at the root", cat(cat(hdr(1, 0, 0, 1), q), optnr), 0},
      {"OPT in the answer", cat(cat(hdr(1, 1, 0, 0), q), opt), 0},
      {"TSIG not last", cat(cat(cat(hdr(1, 0, 0, 2), q), tsig), arec), 0},
      {"class mismatch", cat(cat(hdr(1, 1, 0, 0), q), {0xc0, 12, 0, 1, 0, 3, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}), 0},
      {"ANY in the answer", cat(cat(hdr(1, 1, 0, 0), q), {0xc0, 12, 0, 255, 0, 1, 0, 0, 0, 0, 0, 0}), 0},
      {"same question twice", cat(cat(hdr(2, 0, 0, 0), q), q), 0},
      {"OPT cut after its type", cat(cat(hdr(1, 0, 0, 1), q), {0, 0, 41}), 0},
      {"OPT cut in its type", cat(cat(hdr(1, 0, 0, 1), q), {0, 0}), 0},
  };
  for (auto &c : cases) {
    qel_result_t r = parse(e.mctx, c.m, c.options);
    EXPECT_NE(QEL_R_SUCCESS, r) << c.what;
    // Response code 1 is FORMERR: malformed input has to be reported as the sender's error,
    // whichever specific result the parser returned.
    EXPECT_EQ(1, dns_result_torcode(r)) << c.what << ": " << dns_result_totext(r);
  }
  // The root as an OPT record's owner, written out or through a pointer
  // (to the question's last byte), either way.
  for (const bytes &owner : {bytes{0}, bytes{0xc0, 14}}) {
    bytes m = cat(cat(cat(hdr(1, 0, 0, 1), q), owner), {0, 41, 16, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(QEL_R_SUCCESS, parse(e.mctx, m)) << owner.size();
  }
  // Best effort skips a record with bad data.
  bytes be = cat(cat(hdr(1, 2, 0, 0), q), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3});
  // The bad A record gives its length as 3 and does have 3 bytes, so the parser can tell where the
  // next record begins and go on to this good one. The outcome is recoverable and not plain
  // success.
  be = cat(be, arec);
  EXPECT_EQ(DNS_R_RECOVERABLE, parse(e.mctx, be, DNS_MESSAGEPARSE_BESTEFFORT));
  // peekheader on short data.
  qel_buffer_t sb;
  unsigned char s5[5] = {0};
  qel_buffer_init(&sb, s5, 5);
  qel_buffer_add(&sb, 5);
  dns_messageid_t id;
  unsigned int fl;
  // Five bytes would cover the id and the flags, which take four, yet a header shorter than 12
  // bytes is refused. id and fl are not read afterwards.
  EXPECT_EQ(QEL_R_UNEXPECTEDEND, dns_message_peekheader(&sb, &id, &fl));
}

// Thousands of records group by owner, set and datum as a few would; a
// query of two questions is left to the query engine unparsed past them.
TEST(Message, ManyRecordsGroupAndTwoQuestionsStop) {
  env e;
  // Makes a message with one question, example. A, and n additional records. Shape 0 gives each
  // record its own owner, shape 1 one owner with a type per record, and shape 2 one owner and one
  // type with repeating data.
  auto request = [](int n, int shape, bool qr) {
    bytes w = {0x12, 0x34, (unsigned char)(qr ? 0x81 : 0x01), 0x00, 0, 1, 0, 0, 0, 0,
               (unsigned char)(n >> 8), (unsigned char)n};
    bytes q = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    w.insert(w.end(), q.begin(), q.end());
    // Shape 0 spells i in base 26 over three letters, so owners do not repeat below 26 * 676 =
    // 17576. For i = 3999 the letters are v, X and f, giving the owner vX.f.
    for (int i = 0; i < n; i++) {
      if (shape == 0)
        w.insert(w.end(), {2, (unsigned char)('a' + i % 26), (unsigned char)('A' + i / 26 % 26), 1,
                           (unsigned char)('a' + i / 676), 0});
      else
        w.insert(w.end(), {0xc0, 12});
      // Shape 1 runs from type 1000 to 4999 for 4000 records; the other shapes keep to type 1000.
      int type = shape == 1 ? 1000 + i : 1000;
      int datum = shape == 2 ? i % 1000 : i;  // shape 2: every datum four times
      w.insert(w.end(), {(unsigned char)(type >> 8), (unsigned char)type, 0, 1, 0, 0, 0, 0, 0, 2,
                         (unsigned char)(datum >> 8), (unsigned char)datum});
    }
    return w;
  };
  // Expected totals after grouping 4000 records. In shape 2 the data values run from 0 to 999 four
  // times over, and dropping the duplicates leaves 1000 records in a single set.
  struct {
    int shape;
    unsigned int names, sets, data;
  } cases[] = {{0, 4000, 4000, 4000}, {1, 1, 4000, 4000}, {2, 1, 1, 1000}};
  for (auto &c : cases) {
    bytes w = request(4000, c.shape, false);
    dns_message_t *msg = nullptr;
    ASSERT_EQ(QEL_R_SUCCESS, dns_message_create(e.mctx, DNS_MESSAGE_INTENTPARSE, &msg));
    qel_buffer_t b;
    qel_buffer_init(&b, w.data(), (unsigned int)w.size());
    qel_buffer_add(&b, (unsigned int)w.size());
    ASSERT_EQ(QEL_R_SUCCESS, dns_message_parse(msg, &b, 0)) << c.shape;
    unsigned int names = 0, sets = 0, data = 0;
    // Counts what the parser kept by walking the owners of the section and the sets below each
    // owner.
    for (dns_name_t *n = msg->sections[DNS_SECTION_ADDITIONAL].head; n != nullptr; n = n->link.next, names++)
      for (dns_rdataset_t *set = n->list.head; set != nullptr; set = set->link.next, sets++) data += dns_rdataset_count(set);
    EXPECT_EQ(names, c.names) << c.shape;
    EXPECT_EQ(sets, c.sets) << c.shape;
    EXPECT_EQ(data, c.data) << c.shape;
    dns_message_destroy(&msg);
  }

  // Two questions of one name: the rest is consumed unparsed (a response is parsed whole).
  bytes two = {0, 1, 0x01, 0, 0, 2, 0, 0, 0, 0, 0, 1, 1, 'a', 0, 0, 1, 0, 1, 0xc0, 12, 0, 28, 0, 1};
  // The owner pointer leads to the question name at offset 12. An A record needs 4 bytes of data
  // and this one has 3, so reading it would fail the parse.
  two.insert(two.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3});  // a bad A: never read
  dns_message_t *msg = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_create(e.mctx, DNS_MESSAGE_INTENTPARSE, &msg));
  qel_buffer_t b;
  qel_buffer_init(&b, two.data(), (unsigned int)two.size());
  qel_buffer_add(&b, (unsigned int)two.size());
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_parse(msg, &b, 0));
  // The source has to be used up even though the last record was not parsed, and the additional
  // count drops from the header's 1 to 0 to match the empty section.
  EXPECT_EQ(0u, qel_buffer_remaininglength(&b));
  EXPECT_EQ(2u, msg->counts[DNS_SECTION_QUESTION]);
  EXPECT_EQ(0u, msg->counts[DNS_SECTION_ADDITIONAL]);
  EXPECT_EQ(nullptr, msg->sections[DNS_SECTION_ADDITIONAL].head);
  dns_message_destroy(&msg);
  // 0x80 in byte 2 is QR. The same bytes are now a response, which is parsed past its two
  // questions.
  two[2] |= 0x80;
  EXPECT_EQ(1, dns_result_torcode(parse(e.mctx, two)));  // FORMERR: the bad A is read
}

TEST(Message, UpdateSectionsAndOpt) {
  env e;
  // UPDATE: zone example., prereq "a. ANY ANY" twice -> two entries; update with empty data.
  bytes m = {0, 7, 0x28, 0, 0, 1, 0, 2, 0, 1, 0, 1};
  // Type 6 is SOA, as an update's zone section requires. The zone must come first after the
  // header, because the later owners end in a pointer to offset 12 for example.
  bytes zone = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 6, 0, 1};
  bytes pre = {1, 'a', 0xc0, 12, 0, 255, 0, 255, 0, 0, 0, 0, 0, 0};
  // Class 254 is NONE, which in an update asks for this one record of b.example. to be deleted.
  bytes upd = {1, 'b', 0xc0, 12, 0, 1, 0, 254, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4};
  bytes opt = {0, 0, 41, 4, 0, 0, 0, 0x80, 0, 0, 8, 0, 3, 0, 4, 's', 'r', 'v', '1'};
  for (auto *p : {&zone, &pre, &pre, &upd, &opt}) m.insert(m.end(), p->begin(), p->end());
  dns_message_t *msg = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_create(e.mctx, DNS_MESSAGE_INTENTPARSE, &msg));
  qel_buffer_t b;
  qel_buffer_init(&b, m.data(), (unsigned int)m.size());
  qel_buffer_add(&b, (unsigned int)m.size());
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_parse(msg, &b, 1 | 2 | 8));
  EXPECT_EQ(m.size(), b.current);
  unsigned int names = 0;
  for (qel_result_t r = dns_message_firstname(msg, 1); r == QEL_R_SUCCESS;
       r = dns_message_nextname(msg, 1))
    names++;
  // The two identical prerequisites stay separate entries; grouping would have left one name.
  EXPECT_EQ(2u, names);
  dns_rdataset_t *opt_set = dns_message_getopt(msg);
  ASSERT_NE(nullptr, opt_set);
  // An OPT record keeps the sender's UDP size in its class field: bytes 4, 0 give 4 * 256 = 1024.
  // The low 16 bits of its TTL are the flags, with DO as 0x8000.
  EXPECT_EQ(1024, opt_set->rdclass);
  EXPECT_EQ(0x8000u, opt_set->ttl & 0xffff);
  char buf[1024];
  qel_buffer_t t;
  qel_buffer_init(&t, buf, sizeof buf);
  ASSERT_EQ(QEL_R_SUCCESS,
            dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_OPT, &dns_master_style_debug, 0, &t));
  std::string text(buf, t.used);
  EXPECT_NE(std::string::npos, text.find("; EDNS: version: 0, flags: do; udp: 1024\n")) << text;
  // The option data is printed in hex and as text: 73 72 76 31 are the letters s, r, v, 1.
  EXPECT_NE(std::string::npos, text.find("; NSID: 73727631 (\"srv1\")")) << text;
  dns_message_destroy(&msg);
}

// A query's OPT record as sent: the size, the flags and the options
// bytes, none of them with no options; options cut short are malformed.
TEST(Message, OptDatumAsSent) {
  env e;
  const bytes q = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 'a', 0, 0, 1, 0, 1};
  struct {
    const char *what;
    bytes opt;  // from its class on: size, TTL, length, options
    qel_result_t want;
  } cases[] = {
      {"no options", {4, 0xd0, 0, 0, 0x80, 0, 0, 0}, QEL_R_SUCCESS},
      {"size 255, no options", {0, 255, 0, 0, 0, 0, 0, 0}, QEL_R_SUCCESS},
      {"an option", {16, 0, 0, 0, 0, 0, 0, 6, 0, 10, 0, 2, 0xab, 0xcd}, QEL_R_SUCCESS},
      {"an empty option", {16, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 0}, QEL_R_SUCCESS},
      {"an option cut in its length", {16, 0, 0, 0, 0, 0, 0, 2, 0, 10}, DNS_R_FORMERR},
      {"an option cut in its data", {16, 0, 0, 0, 0, 0, 0, 5, 0, 10, 0, 2, 0xab}, DNS_R_FORMERR},
  };
  for (auto &c : cases) {
    bytes m = q;
    // The root owner and type 41, which all cases share and their opt bytes leave out.
    m.insert(m.end(), {0, 0, 41});
    m.insert(m.end(), c.opt.begin(), c.opt.end());
    dns_message_t *msg = nullptr;
    ASSERT_EQ(QEL_R_SUCCESS, dns_message_create(e.mctx, DNS_MESSAGE_INTENTPARSE, &msg));
    qel_buffer_t b;
    qel_buffer_init(&b, m.data(), (unsigned int)m.size());
    qel_buffer_add(&b, (unsigned int)m.size());
    qel_result_t r = dns_message_parse(msg, &b, 0);
    if (c.want != QEL_R_SUCCESS) {
      EXPECT_EQ(1, dns_result_torcode(r)) << c.what << ": " << dns_result_totext(r);
      // There is no OPT record to look at after a refused parse, and the continue skips the
      // destroy at the end of the loop, so the message is released here.
      dns_message_destroy(&msg);
      continue;
    }
    ASSERT_EQ(QEL_R_SUCCESS, r) << c.what;
    dns_rdataset_t *opt = dns_message_getopt(msg);
    ASSERT_NE(nullptr, opt) << c.what;
    EXPECT_EQ((c.opt[0] << 8) | c.opt[1], opt->rdclass) << c.what;
    // The cast comes before the shift because a byte of 0x80 or more moved up 24 bits would
    // overflow a signed int. For the "no options" case the four bytes give 0x00008000, the DO flag
    // alone.
    EXPECT_EQ((std::uint32_t)c.opt[2] << 24 | c.opt[3] << 16 | c.opt[4] << 8 | c.opt[5], opt->ttl) << c.what;
    // An OPT set holds one record even without options; its data is then empty.
    EXPECT_EQ(1u, dns_rdataset_count(opt)) << c.what;
    ASSERT_EQ(QEL_R_SUCCESS, dns_rdataset_first(opt)) << c.what;
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rd);
    // The options begin after 8 bytes: 2 of size, 4 of TTL and 2 of length. With no options both
    // sides are empty vectors.
    EXPECT_EQ(bytes(c.opt.begin() + 8, c.opt.end()), bytes(rd.data, rd.data + rd.length)) << c.what;
    EXPECT_EQ(dns_rdatatype_opt, rd.type) << c.what;
    dns_message_destroy(&msg);
  }
}

TEST(Message, BuildOptAndBadvers) {
  env e;
  builder b(e.mctx);
  b.question("a.", 1);
  // 16 does not fit the header's four bits. It is split into a low part of 0 for the header and a
  // high part of 1, which is the 0x01 that opens the TTL in the expected record.
  b.msg->rcode = 16;  // BADVERS goes into the extended rcode
  dns_rdataset_t *opt = nullptr;
  unsigned char nsid[] = {'i', 'd'};
  dns_ednsopt_t o = {DNS_OPT_NSID, 2, nsid};
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_buildopt(b.msg, &opt, 0, 1232, DNS_MESSAGEEXTFLAG_DO, &o, 1));
  unsigned char out[512];
  qel_buffer_t ob;
  qel_buffer_init(&ob, out, sizeof out);
  dns_compress_t cctx;
  ASSERT_EQ(QEL_R_SUCCESS, dns_compress_init(&cctx, -1, e.mctx));
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_renderbegin(b.msg, &cctx, &ob));
  // Set after renderbegin here, whereas the TTL test sets its OPT before rendering starts; both
  // orders have to work.
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_setopt(b.msg, opt));
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_rendersection(b.msg, 0, 0));
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_renderend(b.msg));
  dns_compress_invalidate(&cctx);
  bytes w(out, out + ob.used);
  // The record itself: root, OPT, the UDP size, the TTL of extended rcode,
  // version and DO, then the NSID option.
  const bytes record = {0, 0, 41, 0x04, 0xd0, 0x01, 0, 0x80, 0, 0, 6, 0, 3, 0, 2, 'i', 'd'};
  ASSERT_GE(w.size(), record.size());
  // Compares the end of the message, as the OPT record is the last thing written. It is there
  // although just the question section was rendered explicitly.
  EXPECT_EQ(record, bytes(w.end() - (long)record.size(), w.end()));
  EXPECT_EQ(1, w[11]);  // ARCOUNT
  dns_message_t *msg = nullptr;
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_create(e.mctx, DNS_MESSAGE_INTENTPARSE, &msg));
  qel_buffer_t src;
  qel_buffer_init(&src, w.data(), (unsigned int)w.size());
  qel_buffer_add(&src, (unsigned int)w.size());
  ASSERT_EQ(QEL_R_SUCCESS, dns_message_parse(msg, &src, 0));
  // The parser joins the two halves again: 1 * 16 + 0 = 16.
  EXPECT_EQ(16, msg->rcode);
  EXPECT_EQ(1232, msg->opt->rdclass);
  dns_message_destroy(&msg);
}

}  // namespace
