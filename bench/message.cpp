// bench_message: parse, render, and parse + render of typical answers on one
// core, and heap allocations per parse + render of a reused message (which
// must be 0 in steady state); then the parse of requests of thousands of short
// records (distinct owners, one owner of many types, one set of many data),
// whose time per record must stay flat as the count grows.
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/result.h>
#include <qel/mem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <tuple>
#include <string>
#include <vector>

namespace {

// Raised by the operator new defined below. Memory taken directly with malloc is not seen here,
// which is why main also watches the memory context's total.
std::atomic<unsigned long> allocations{0};

using bytes = std::vector<unsigned char>;

struct answer {
  const char *name;
  bytes wire;
};

// Build one answer by rendering a message made of text records.
bytes build(qel_mem_t *mctx, const char *qname, int qtype,
            std::vector<std::tuple<int, const char *, int, std::string>> rrs, int rcode = 0) {
  dns_message_t *msg = nullptr;
  RUNTIME_CHECK(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg) == QEL_R_SUCCESS);
  msg->id = 4242;
  msg->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA | DNS_MESSAGEFLAG_RD;
  msg->rcode = (dns_rcode_t)rcode;
  // Backing bytes for the record data. The message refers to them, so store has to live until
  // rendering is done. Growing the outer vector moves the inner ones but leaves their heap blocks
  // in place.
  std::vector<std::vector<unsigned char>> store;
  auto addname = [&](const char *text, dns_section_t sec) {
    dns_name_t *n = nullptr;
    RUNTIME_CHECK(dns_message_gettempname(msg, &n) == QEL_R_SUCCESS);
    RUNTIME_CHECK(dns_name_fromstring(n, text, 0, mctx) == QEL_R_SUCCESS);
    dns_message_addname(msg, n, sec);
    return n;
  };
  dns_name_t *q = addname(qname, 0);
  dns_rdataset_t *qs = nullptr;
  RUNTIME_CHECK(dns_message_gettemprdataset(msg, &qs) == QEL_R_SUCCESS);
  dns_rdataset_makequestion(qs, 1, (dns_rdatatype_t)qtype);
  // The question name gets a list of exactly one set, linked by hand.
  q->list.head = q->list.tail = qs;
  // Section numbers follow the wire: 0 question, 1 answer, 2 authority, 3 additional. An entry
  // gets its own name and set, so one owner may appear twice in a section, as the signed answer
  // does.
  for (auto &[sec, owner, type, text] : rrs) {
    dns_name_t *n = addname(owner, sec);
    dns_rdatalist_t *l = nullptr;
    RUNTIME_CHECK(dns_message_gettemprdatalist(msg, &l) == QEL_R_SUCCESS);
    l->rdclass = 1;
    l->type = (dns_rdatatype_t)type;
    l->ttl = 300;
    size_t start = 0;
    // A bar separates the data of one set. In "ns1.example.com.|ns2.example.com." the first bar is
    // at 16, the next piece starts at 17, and finding no further bar ends the loop.
    while (start <= text.size()) {
      size_t bar = text.find('|', start);
      std::string one = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      dns_rdata_t *rd = nullptr;
      RUNTIME_CHECK(dns_message_gettemprdata(msg, &rd) == QEL_R_SUCCESS);
      store.emplace_back(4096);
      qel_buffer_t b;
      qel_buffer_init(&b, store.back().data(), 4096);
      RUNTIME_CHECK(dns_rdata_fromstring(rd, 1, l->type, one.c_str(), dns_rootname, 0, mctx, &b) ==
                    QEL_R_SUCCESS);
      dns_rdatalist_append(l, rd);
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    dns_rdataset_t *s = nullptr;
    RUNTIME_CHECK(dns_message_gettemprdataset(msg, &s) == QEL_R_SUCCESS);
    RUNTIME_CHECK(dns_rdatalist_tordataset(l, s) == QEL_R_SUCCESS);
    n->list.head = n->list.tail = s;
  }
  bytes out(65535);
  qel_buffer_t b;
  qel_buffer_init(&b, out.data(), (unsigned int)out.size());
  dns_compress_t cctx;
  RUNTIME_CHECK(dns_compress_init(&cctx, -1, mctx) == QEL_R_SUCCESS);
  RUNTIME_CHECK(dns_message_renderbegin(msg, &cctx, &b) == QEL_R_SUCCESS);
  // Sections must be rendered in wire order between renderbegin and renderend. The compression
  // state is released only after that, and b.used then gives the final length.
  for (int s = 0; s < 4; s++) RUNTIME_CHECK(dns_message_rendersection(msg, s, 0) == QEL_R_SUCCESS);
  RUNTIME_CHECK(dns_message_renderend(msg) == QEL_R_SUCCESS);
  dns_compress_invalidate(&cctx);
  out.resize(b.used);
  dns_message_destroy(&msg);
  return out;
}

}  // namespace

// Replaces the global operator, so it stands outside the unnamed namespace. The default array form
// forwards to it and is counted too. malloc(0) may return null, which operator new must not do,
// hence at least 1 byte. Relaxed order is enough for a plain count.
void *operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  void *p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void *p) noexcept { std::free(p); }
// The compiler may pick the sized form, so both forms must hand the block to free, matching malloc
// above.
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

int main() {
  dns_result_register();
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 1;
  std::string txt;
  // Yields 20 quoted strings with bars between them, which build splits into 20 TXT records of one
  // set.
  for (int i = 0; i < 20; i++) txt += (i ? "|" : "") + std::string("\"record number ") + std::to_string(i) + "\"";
  std::vector<answer> answers = {
      {"A + NS + glue",
       build(mctx, "www.example.com.", 1,
             {{1, "www.example.com.", 1, "192.0.2.1"},
              {2, "example.com.", 2, "ns1.example.com.|ns2.example.com."},
              {3, "ns1.example.com.", 1, "192.0.2.53"},
              {3, "ns2.example.com.", 1, "192.0.2.54"}})},
      {"NXDOMAIN + SOA",
       build(mctx, "nope.example.com.", 1,
             {{2, "example.com.", 6, "ns1.example.com. hostmaster.example.com. 1 3600 900 604800 300"}}, 3)},
      {"referral + glue",
       build(mctx, "www.sub.example.com.", 1,
             {{2, "sub.example.com.", 2, "ns1.sub.example.com.|ns2.sub.example.com."},
              {3, "ns1.sub.example.com.", 1, "198.51.100.1"},
              {3, "ns2.sub.example.com.", 28, "2001:db8::2"}})},
      {"signed answer",
       build(mctx, "www.example.com.", 1,
             {{1, "www.example.com.", 1, "192.0.2.1"},
              {1, "www.example.com.", 46,
               "A 13 3 300 20270101000000 20261201000000 1234 example.com. "
               "oJMRESz5E4gYzS/q6XDrvU1qMPYIjCWzJaOau8XNEZeqCYKD5ar0IRd8KqXXFJkqmVfRvMGPmM1x8fGAa2XhSA=="},
              {2, "example.com.", 2, "ns1.example.com."},
              {2, "example.com.", 46,
               "NS 13 2 300 20270101000000 20261201000000 1234 example.com. "
               "oJMRESz5E4gYzS/q6XDrvU1qMPYIjCWzJaOau8XNEZeqCYKD5ar0IRd8KqXXFJkqmVfRvMGPmM1x8fGAa2XhSA=="}})},
      {"20 TXT", build(mctx, "t.example.com.", 16, {{1, "t.example.com.", 16, txt}})},
  };
  dns_message_t *msg = nullptr;
  if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) != QEL_R_SUCCESS) return 1;
  static unsigned char out[65535];
  // Reset lets one message object serve for all rounds, so its memory can be reused. The buffer's
  // used length must be set to the wire size, as parsing reads only what is marked as present.
  auto parse = [&](const bytes &w) {
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    qel_buffer_t b;
    qel_buffer_init(&b, (void *)w.data(), (unsigned int)w.size());
    qel_buffer_add(&b, (unsigned int)w.size());
    RUNTIME_CHECK(dns_message_parse(msg, &b, 0) == QEL_R_SUCCESS);
  };
  // Renders whatever msg currently holds, so a parse must have come first. The intent is switched
  // by hand and the render state reset, which lets the same message be rendered again and again.
  auto render = [&]() {
    msg->from_to_wire = DNS_MESSAGE_INTENTRENDER;
    dns_message_renderreset(msg);
    qel_buffer_t b;
    qel_buffer_init(&b, out, sizeof out);
    dns_compress_t cctx;
    (void)dns_compress_init(&cctx, -1, mctx);
    RUNTIME_CHECK(dns_message_renderbegin(msg, &cctx, &b) == QEL_R_SUCCESS);
    for (int s = 0; s < 4; s++) RUNTIME_CHECK(dns_message_rendersection(msg, s, 0) == QEL_R_SUCCESS);
    RUNTIME_CHECK(dns_message_renderend(msg) == QEL_R_SUCCESS);
    dns_compress_invalidate(&cctx);
  };
  const int N = 200000;
  std::printf("%-16s %12s %12s %14s %12s\n", "answer", "parse/s", "render/s", "parse+render/s",
              "allocs/op");
  for (auto &a : answers) {
    // Warm-up: the first rounds may still allocate, and neither timing nor allocation counting
    // should include that.
    for (int i = 0; i < 100; i++) {
      parse(a.wire);
      render();
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < N; i++) parse(a.wire);
    double tp = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    // Uses the message left by the last parse of the loop above; the order of the two loops
    // matters.
    for (int i = 0; i < N; i++) render();
    double tr = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Both baselines are taken right before the combined loop, so earlier growth is not charged to
    // it.
    std::size_t before_mem = qel_mem_total(mctx);
    unsigned long before_new = allocations.load();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < N; i++) {
      parse(a.wire);
      render();
    }
    double tb = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double allocs = ((double)(allocations.load() - before_new) +
                     (qel_mem_total(mctx) != before_mem ? 1.0 : 0.0)) / N;
    std::printf("%-16s %12.0f %12.0f %14.0f %12.3f\n", a.name, N / tp, N / tr, N / tb, allocs);
  }
  // Hostile requests: one question, then n records in the additional section.
  auto request = [](int n, int shape) {
    // Header with id 0x1234, the RD flag, one question and n in the additional count. The count is
    // big-endian: 4000 is 0x0fa0, sent as 0x0f, 0xa0. It has 16 bits, so n may not exceed 65535.
    bytes w = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, (unsigned char)(n >> 8), (unsigned char)n};
    const unsigned char q[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    w.insert(w.end(), q, q + sizeof q);
    for (int i = 0; i < n; i++) {
      if (shape == 0) {  // distinct owners: two labels of two bytes
        // Writes i in base 26 with the lowest digit first, so owners differ: i = 1000 has digits
        // 12, 12, 1, 0 and becomes mm.ba.
        const unsigned char o[] = {2, (unsigned char)('a' + i % 26), (unsigned char)('a' + i / 26 % 26), 2,
                                   (unsigned char)('a' + i / 676 % 26), (unsigned char)('a' + i / 17576), 0};
        w.insert(w.end(), o, o + sizeof o);
      } else {
        // A compression pointer to offset 12, where the question name begins right after the
        // 12-byte header.
        w.insert(w.end(), {0xc0, 12});  // example.
      }
      // Shape 1 gives each record its own type, 1000 and up, and so a set of its own. The others
      // stay at 1000: shape 0 differs by owner, and shape 2 collects all records in one set.
      int type = shape == 1 ? 1000 + i : 1000;
      // Type, class IN, TTL 0, length 2 and then i as the data, so no two records in a request are
      // equal. With its owner a record takes 19 bytes in shape 0 and 14 in the others.
      w.insert(w.end(), {(unsigned char)(type >> 8), (unsigned char)type, 0, 1, 0, 0, 0, 0, 0, 2,
                         (unsigned char)(i >> 8), (unsigned char)i});
    }
    return w;
  };
  const char *shapes[] = {"owners", "types", "data"};
  std::printf("\n%-16s %8s %8s %14s %14s\n", "request", "records", "bytes", "parse us", "ns/record");
  for (int shape = 0; shape < 3; shape++)
    for (int n : {1000, 2000, 4000}) {
      bytes w = request(n, shape);
      const int M = 50;
      // An untimed first parse lets the message grow to this request's size before the clock
      // starts.
      parse(w);
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < M; i++) parse(w);
      // Seconds per parse. If 4000 records took 0.004, the table would show 4000 us and 1000 ns
      // per record.
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / M;
      std::printf("%-16s %8d %8zu %14.1f %14.1f\n", shapes[shape], n, w.size(), t * 1e6, t * 1e9 / n);
    }
  // The message was created from the context and has to be destroyed before it.
  dns_message_destroy(&msg);
  qel_mem_destroy(&mctx);
  return 0;
}
