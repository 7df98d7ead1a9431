// The measuring side of bench/axfr, over the project's DNS library:
//
//   axfr-client dump ORIGIN ZONEFILE
//       loads the zone and writes it as text to /dev/null with the library's dump
//   axfr-client xfr PORT ZONE SOURCE [KEYNAME SECRET]
//       one AXFR from 127.0.0.1#PORT, sent from the address SOURCE (HMAC-SHA256-signed
//       with the key), every message
//       parsed (and its signature checked) with the library's parser
//
// Each prints one line: "records N messages M seconds S".
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/masterdumpdb.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/rriterator.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/mem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs one timed operation per process and ends the process at the first library call that does
// not succeed. main sets up the memory context, the result texts and the crypto library, then
// hands over to dump or xfr by the first argument. Both do their preparation before reading the
// clock and print the same line, so one reader can take either output. Failures pass through check
// to die, which prints to stderr and exits with 1, leaving open resources to the system.
[[noreturn]] void die(const char *what, qel_result_t r) {
  std::fprintf(stderr, "axfr-client: %s: %s\n", what, qel_result_totext(r));
  std::exit(1);
}
// Treats every code but plain success as fatal, so wrap only calls for which no other result is
// acceptable.
void check(qel_result_t r, const char *what) {
  if (r != QEL_R_SUCCESS) die(what, r);
}

// The steady clock is not moved by adjustments of the system time; only differences between two
// readings mean anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The returned name lives inside *f, so f must outlive every use of it.
dns_name_t *name_of(dns_fixedname_t *f, const char *text) {
  dns_name_t *n = dns_fixedname_initname(f);
  check(dns_name_fromstring(n, text, 0, nullptr), "name");
  return n;
}

// A TCP read may return fewer bytes than asked for, hence the loop. False means end of stream or
// an error, possibly with part of the data already stored; n of 0 succeeds without reading.
bool read_all(int fd, unsigned char *p, std::size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Loading and counting come before the clock starts, so the time covers only writing the text.
int dump(qel_mem_t *mctx, const char *origintext, const char *file) {
  dns_fixedname_t fo;
  dns_db_t *db = nullptr;
  check(dns_db_create(mctx, "rbt", name_of(&fo, origintext), dns_dbtype_zone, 1, 0, nullptr, &db), "db");
  check(dns_db_load(db, file), "load");
  unsigned long records = 0;
  dns_rriterator_t it;
  check(dns_rriterator_init(&it, db, nullptr, 0), "iterator");
  for (qel_result_t r = dns_rriterator_first(&it); r == QEL_R_SUCCESS; r = dns_rriterator_next(&it)) records++;
  dns_rriterator_destroy(&it);
  std::FILE *null = std::fopen("/dev/null", "w");
  double start = now();
  check(dns_master_dumptostream(mctx, db, nullptr, &dns_master_style_default, null), "dump");
  // The flush belongs in the timed span: text still in the stdio buffer would otherwise go
  // uncounted.
  std::fflush(null);
  double took = now() - start;
  std::fclose(null);
  dns_db_detach(&db);
  std::printf("records %lu messages 0 seconds %.6f\n", records, took);
  return 0;
}

// Builds and renders the request, sends it with its TCP length prefix, then reads frames until the
// closing SOA. With a null keyname, all signing and verifying steps are skipped.
int xfr(qel_mem_t *mctx, int port, const char *zonetext, const char *source, const char *keyname,
        const char *secret) {
  dns_tsigkey_t *key = nullptr;
  if (keyname != nullptr) {
    unsigned char raw[256];
    qel_buffer_t sb;
    qel_buffer_init(&sb, raw, sizeof(raw));
    check(qel_base64_decodestring(secret, &sb), "secret");
    dns_fixedname_t fk;
    // The key length is what the decoder wrote into raw, not the length of the base64 text.
    check(dns_tsigkey_create(name_of(&fk, keyname), dns_tsig_hmacsha256_name, raw,
                             static_cast<int>(qel_buffer_usedlength(&sb)), false, nullptr, 0, 0, mctx, nullptr,
                             &key),
          "key");
  }
  // The request.
  dns_message_t *query = nullptr;
  check(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &query), "message");
  query->id = 0x5151;
  dns_fixedname_t fz;
  dns_name_t *qname = nullptr;
  check(dns_message_gettempname(query, &qname), "name");
  dns_name_t *zone = name_of(&fz, zonetext);
  dns_name_init(qname, nullptr);
  dns_name_clone(zone, qname);
  dns_rdataset_t *qset = nullptr;
  check(dns_message_gettemprdataset(query, &qset), "set");
  // Class 1 is IN and type 252 is AXFR.
  dns_rdataset_makequestion(qset, 1, 252);
  qname->list.head = qname->list.tail = qset;
  dns_message_addname(query, qname, DNS_SECTION_QUESTION);
  // The key has to be attached before rendering, since the signature covers the rendered message.
  if (key != nullptr) check(dns_message_settsigkey(query, key), "settsigkey");
  std::vector<unsigned char> out(65535);
  qel_buffer_t ob;
  // Rendering starts two bytes in, leaving room for the length prefix; 2 + 65533 fills the vector
  // exactly.
  qel_buffer_init(&ob, out.data() + 2, 65533);
  dns_compress_t cctx;
  check(dns_compress_init(&cctx, -1, mctx), "compress");
  check(dns_message_renderbegin(query, &cctx, &ob), "render");
  check(dns_message_rendersection(query, DNS_SECTION_QUESTION, 0), "render");
  check(dns_message_renderend(query), "render");
  dns_compress_invalidate(&cctx);
  unsigned int len = qel_buffer_usedlength(&ob);
  // The prefix is big-endian and does not count itself: a 300-byte message gives 1 and 44.
  out[0] = static_cast<unsigned char>(len >> 8);
  out[1] = static_cast<unsigned char>(len);
  // The server's first signature also covers the request's, so the request's is kept for verifying
  // the answer.
  qel_buffer_t *querytsig = nullptr;
  if (key != nullptr) check(dns_message_getquerytsig(query, mctx, &querytsig), "querytsig");

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  if (inet_pton(AF_INET, source, &src.sin_addr) != 1) die("source", QEL_R_FAILURE);
  // Binding before connecting fixes the address the server sees; the zero port lets the kernel
  // choose one.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) die("connect", QEL_R_FAILURE);
  // The request is already rendered and the connection open, so neither is timed.
  double start = now();
  if (write(fd, out.data(), len + 2) != static_cast<ssize_t>(len + 2)) die("send", QEL_R_FAILURE);

  unsigned long records = 0, messages = 0, soas = 0;
  dst_context_t *tsigctx = nullptr;
  std::vector<unsigned char> in(65535);
  dns_message_t *msg = nullptr;
  // A zone transfer begins and ends with the zone's SOA, so the second one ends the loop, even
  // within the first message. Both are counted, making records one higher than the zone's own
  // number.
  while (soas < 2) {
    unsigned char lb[2];
    if (!read_all(fd, lb, 2)) die("read", QEL_R_EOF);
    // Two bytes give at most 65535, the size of in, so any frame fits.
    unsigned int n = (lb[0] << 8) | lb[1];
    if (!read_all(fd, in.data(), n)) die("read", QEL_R_EOF);
    qel_buffer_t b;
    qel_buffer_init(&b, in.data(), n);
    // The bytes were read straight into the storage, so the buffer must be told that they are
    // there.
    qel_buffer_add(&b, n);
    // One message, reset for each frame: its storage is kept, so the client
    // does not pay for memory the server is being measured on.
    if (msg == nullptr)
      check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), "message");
    else
      dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    if (key != nullptr) {
      check(dns_message_setquerytsig(msg, querytsig), "setquerytsig");
      check(dns_message_settsigkey(msg, key), "settsigkey");
      // Hands the running digest of the earlier messages back to the message; it is null for the
      // first one.
      msg->tsigctx = tsigctx;
      if (messages != 0) msg->tcp_continuation = true;
    }
    check(dns_message_parse(msg, &b, DNS_MESSAGEPARSE_PRESERVEORDER), "parse");
    if (msg->rcode != 0) die("answer", QEL_R_FAILURE);
    if (key != nullptr) {
      // Parsing moved the read position; verification starts again from the first byte.
      qel_buffer_first(&b);
      check(dns_tsig_verify(&b, msg, nullptr, nullptr), "tsig");
      // Takes the digest context out of the message, so that the next reset or the final destroy
      // does not release it.
      tsigctx = msg->tsigctx;
      msg->tsigctx = nullptr;
      // From here on this message's signature stands in for the request's when the next one is
      // verified.
      qel_buffer_free(&querytsig);
      check(dns_message_getquerytsig(msg, mctx, &querytsig), "querytsig");
    }
    for (qel_result_t r = dns_message_firstname(msg, DNS_SECTION_ANSWER); r == QEL_R_SUCCESS;
         r = dns_message_nextname(msg, DNS_SECTION_ANSWER)) {
      dns_name_t *name = nullptr;
      dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
      for (dns_rdataset_t *s = name->list.head; s != nullptr; s = s->link.next) {
        // A set may hold several records, so its count is added rather than one per set.
        unsigned int count = dns_rdataset_count(s);
        records += count;
        if (s->type == 6) soas += count;
      }
    }
    messages++;
  }
  dns_message_destroy(&msg);
  double took = now() - start;
  close(fd);
  if (tsigctx != nullptr) dst_context_destroy(&tsigctx);
  if (querytsig != nullptr) qel_buffer_free(&querytsig);
  dns_message_destroy(&query);
  if (key != nullptr) dns_tsigkey_detach(&key);
  std::printf("records %lu messages %lu seconds %.6f\n", records, messages, took);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 1;
  dns_result_register();
  check(dst_lib_init(mctx, nullptr, 0), "dst_lib_init");
  if (argc == 4 && std::strcmp(argv[1], "dump") == 0) return dump(mctx, argv[2], argv[3]);
  // Five arguments mean unsigned and seven signed; a key name without its secret makes six and
  // ends in the usage text.
  if ((argc == 5 || argc == 7) && std::strcmp(argv[1], "xfr") == 0)
    return xfr(mctx, std::atoi(argv[2]), argv[3], argv[4], argc == 7 ? argv[5] : nullptr,
               argc == 7 ? argv[6] : nullptr);
  std::fprintf(stderr, "usage: axfr-client dump ORIGIN FILE | xfr PORT ZONE SOURCE [KEYNAME SECRET]\n");
  return 2;
}
