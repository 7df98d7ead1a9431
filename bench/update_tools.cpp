// bench_update_tools: the two halves of bench/update.
//
//   bench_update_tools send PORT ORIGIN COUNT CLIENTS
//       COUNT single-record UPDATEs (one new TXT name each), rendered here
//       before the clock starts and sent by CLIENTS threads over one TCP
//       connection each, one request in flight per connection. Prints
//       "sent N noerror M seconds S".
//   bench_update_tools journal DIR COUNT
//       The bare loop: the same one-record transactions (SOA out, SOA in, one
//       TXT) written with dns_journal_write_transaction into DIR/bare.jnl,
//       opened once. Prints "transactions N seconds S".
#include <dns/compress.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/result.h>
#include <qel/buffer.h>
#include <qel/mem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures what single-record DNS updates cost, either sent to a server on the loopback address or
// written straight to a journal file. main creates the memory context that both modes share, then
// runs one of them. In send mode every message is built by render before the clock starts, and the
// threads of send_updates then only read them, taking indexes from one atomic counter. In journal
// mode one thread builds and writes each transaction in turn, so the time includes building the
// diff.
qel_mem_t *mctx = nullptr;

// Parses text relative to the root, so a name without a final dot still counts as absolute, and
// appends its wire form to b. False means that either the parse or the write failed.
bool towire(const char *text, qel_buffer_t *b, dns_compress_t *cctx) {
  dns_fixedname_t f;
  dns_name_t *n = dns_fixedname_initname(&f);
  return dns_name_fromstring2(n, text, dns_rootname, 0, nullptr) == QEL_R_SUCCESS &&
         dns_name_towire(n, cctx, b) == QEL_R_SUCCESS;
}

// One UPDATE adding "u<i>.ORIGIN 300 IN TXT <i>", behind its TCP length.
std::vector<unsigned char> render(const std::string &origin, unsigned int i) {
  // The message starts the buffer, where compression offsets count from;
  // the TCP length goes in front afterwards.
  unsigned char buf[512];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf));
  // The ID keeps the low 16 bits of i, so message 65536 has ID 0 again. Replies are not matched by
  // ID, since each connection has one request in flight.
  qel_buffer_putuint16(&b, (std::uint16_t)i);
  // Opcode 5 (UPDATE) sits above the low 11 bits of the flags: 5 << 11 is 0x2800. The four counts
  // that follow are zone 1, prerequisite 0, update 1 and additional 0.
  qel_buffer_putuint16(&b, 0x2800);
  qel_buffer_putuint16(&b, 1);
  qel_buffer_putuint16(&b, 0);
  qel_buffer_putuint16(&b, 1);
  qel_buffer_putuint16(&b, 0);
  dns_compress_t cctx;
  if (dns_compress_init(&cctx, -1, mctx) != QEL_R_SUCCESS) std::exit(1);
  std::string owner = "u" + std::to_string(i) + "." + origin;
  std::string text = std::to_string(i);
  // The zone section is the origin with type SOA (6) and class IN (1). Writing the origin first
  // lets the owner name, which ends in it, be compressed against it.
  bool ok = towire(origin.c_str(), &b, &cctx);
  qel_buffer_putuint16(&b, 6);
  qel_buffer_putuint16(&b, 1);
  ok = ok && towire(owner.c_str(), &b, &cctx);
  dns_compress_invalidate(&cctx);
  if (!ok) std::exit(1);
  qel_buffer_putuint16(&b, 16);
  qel_buffer_putuint16(&b, 1);
  qel_buffer_putuint32(&b, 300);
  // The data length counts the TXT length byte too: for i = 42 it is 3, followed by the byte 2 and
  // the characters "42".
  qel_buffer_putuint16(&b, (std::uint16_t)(text.size() + 1));
  qel_buffer_putuint8(&b, (std::uint8_t)text.size());
  qel_buffer_putmem(&b, reinterpret_cast<const unsigned char *>(text.data()), (unsigned int)text.size());
  unsigned int len = qel_buffer_usedlength(&b);
  std::vector<unsigned char> out(len + 2);
  // High byte first, as DNS over TCP wants it: a 300-byte message is preceded by 1 and 44.
  out[0] = (unsigned char)(len >> 8);
  out[1] = (unsigned char)len;
  std::memcpy(out.data() + 2, buf, len);
  return out;
}

// Loops because a TCP read may return fewer bytes than asked for. End of stream and errors both
// give false, and p may then be partly filled.
bool readn(int fd, unsigned char *p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (std::size_t)r;
  }
  return true;
}

int send_updates(int port, const std::string &origin, unsigned int count, unsigned int clients) {
  std::vector<std::vector<unsigned char>> msgs;
  msgs.reserve(count);
  for (unsigned int i = 0; i < count; i++) msgs.push_back(render(origin, i));
  std::atomic<unsigned int> next{0}, noerror{0}, sent{0};
  // Thread start-up, connecting and closing are all inside the measured time; rendering is not.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned int c = 0; c < clients; c++) {
    threads.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons((std::uint16_t)port);
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A thread that can't connect leaves before taking an index, so its share falls to the other
      // threads.
      if (::connect(fd, (sockaddr *)&sin, sizeof(sin)) != 0) {
        ::close(fd);
        return;
      }
      // fetch_add hands each index to exactly one thread. A thread that breaks out after taking
      // one does not give it back, so the totals can end below count.
      for (unsigned int i; (i = next.fetch_add(1)) < count;) {
        const auto &m = msgs[i];
        if (::write(fd, m.data(), m.size()) != (ssize_t)m.size()) break;
        sent++;
        unsigned char len[2], reply[65535];
        if (!readn(fd, len, 2)) break;
        // The largest length two bytes can hold, 65535, is just the size of reply.
        std::size_t n = (std::size_t)len[0] << 8 | len[1];
        // A DNS header is 12 bytes; anything shorter is refused, so reply[3] below was really
        // received.
        if (n < 12 || !readn(fd, reply, n)) break;
        // The low four bits of the fourth header byte are the response code, and 0 is NOERROR.
        if ((reply[3] & 0x0f) == 0) noerror++;
      }
      ::close(fd);
    });
  }
  // The threads use msgs and the counters by reference, so they must all end before the totals are
  // read and this frame goes away.
  for (auto &t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %u noerror %u seconds %.3f\n", sent.load(), noerror.load(), seconds);
  return 0;
}

int journal_loop(const std::string &dir, unsigned int count) {
  std::string path = dir + "/bare.jnl";
  ::unlink(path.c_str());
  dns_journal_t *j = nullptr;
  if (dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j) != QEL_R_SUCCESS) return 1;
  dns_fixedname_t of, nf;
  dns_name_t *origin = dns_fixedname_initname(&of), *owner = dns_fixedname_initname(&nf);
  if (dns_name_fromstring2(origin, "bench.test.", dns_rootname, 0, nullptr) != QEL_R_SUCCESS) return 1;
  // SOA data in wire form: "ns." takes 4 bytes and "h." takes 3, so the serial is at offset 7. It
  // is zero here and patched for each transaction.
  unsigned char soa[] = {2, 'n', 's', 0, 1, 'h', 0, 0, 0, 0, 0, 0, 0, 0x1c, 0x20, 0, 0, 0x0e, 0x10,
                         0, 0x12, 0x75, 0, 0, 0, 0x0e, 0x10};
  auto start = std::chrono::steady_clock::now();
  for (unsigned int i = 0; i < count; i++) {
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    auto tuple = [&](dns_diffop_t op, const dns_name_t *name, unsigned char *data, unsigned int len,
                     dns_rdatatype_t type) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      rd.data = data;
      rd.length = len;
      rd.rdclass = 1;
      rd.type = type;
      dns_difftuple_t *t = nullptr;
      if (dns_difftuple_create(mctx, op, name, 300, &rd, &t) != QEL_R_SUCCESS) std::exit(1);
      dns_diff_append(&diff, &t);
    };
    // Each transaction starts at the serial the previous one ended on: i = 0 goes from 1 to 2, i =
    // 1 from 2 to 3.
    std::uint32_t from = i + 1, to = i + 2;
    unsigned char oldsoa[sizeof(soa)], newsoa[sizeof(soa)];
    std::memcpy(oldsoa, soa, sizeof(soa));
    std::memcpy(newsoa, soa, sizeof(soa));
    for (int k = 0; k < 4; k++) {
      // Stores the serials high byte first, with shifts of 24, 16, 8 and 0: 258 becomes 0, 0, 1,
      // 2.
      oldsoa[7 + k] = (unsigned char)(from >> (24 - 8 * k));
      newsoa[7 + k] = (unsigned char)(to >> (24 - 8 * k));
    }
    std::string name = "u" + std::to_string(i) + ".bench.test.";
    if (dns_name_fromstring2(owner, name.c_str(), dns_rootname, 0, nullptr) != QEL_R_SUCCESS) return 1;
    std::string text = std::to_string(i);
    // Room for the length byte and the at most 10 digits of a 32-bit number.
    unsigned char txt[16];
    txt[0] = (unsigned char)text.size();
    std::memcpy(txt + 1, text.data(), text.size());
    // Old SOA, new SOA, then the added record: the order of an incremental zone transfer. Types 6
    // and 16 are SOA and TXT.
    tuple(DNS_DIFFOP_DEL, origin, oldsoa, sizeof(oldsoa), 6);
    tuple(DNS_DIFFOP_ADD, origin, newsoa, sizeof(newsoa), 6);
    tuple(DNS_DIFFOP_ADD, owner, txt, (unsigned int)text.size() + 1, 16);
    qel_result_t r = dns_journal_write_transaction(j, &diff);
    // Cleared before the result is looked at, so the tuples are released on success and failure
    // alike.
    dns_diff_clear(&diff);
    if (r != QEL_R_SUCCESS) {
      std::fprintf(stderr, "journal write: %s\n", dns_result_totext(r));
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  dns_journal_destroy(&j);
  std::printf("transactions %u seconds %.3f\n", count, seconds);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 1;
  // Registers the DNS result texts, which journal_loop needs to print a failed write.
  dns_result_register();
  // bench/run runs every bench_* program: alone this one is only a helper.
  if (argc < 2 || std::strncmp(argv[1], "--benchmark", 11) == 0) {
    std::printf("bench_update_tools: run by bench/update\n");
    return 0;
  }
  // argc counts the program name and the mode word, so send takes four operands and journal two.
  if (argc == 6 && std::strcmp(argv[1], "send") == 0)
    return send_updates(std::atoi(argv[2]), argv[3], (unsigned int)std::atoi(argv[4]), (unsigned int)std::atoi(argv[5]));
  if (argc == 4 && std::strcmp(argv[1], "journal") == 0)
    return journal_loop(argv[2], (unsigned int)std::atoi(argv[3]));
  std::fprintf(stderr, "usage: bench_update_tools send PORT ORIGIN COUNT CLIENTS | journal DIR COUNT\n");
  return 2;
}
