// Looking ahead within a batch of datagrams: while one query is answered,
// the query after next, which its socket read already, is looked at, and
// memory is asked for the zone database's hash slots that its find will
// read first; with them, for the node of the next query, whose slots were
// asked for while the query before was answered. Those lines then come
// while this answer is made instead of stalling the next finds. The names
// of a batch are copied out once, at its first query that looks ahead.
// Nothing here changes what is answered: a question that is not a plain
// one, or a name of another zone, costs a look and a useless probe at most.

#include "query_p.h"

#include <tarnsrv/client.h>

#include <dns/db.h>
#include <dns/rdataclass.h>
#include <qel/socket.h>

namespace {

constexpr unsigned int kHeader = 12;
// A header, a name of at most 255 bytes, its type and class.
constexpr unsigned int kQuestionRoom = kHeader + 255 + 4;

// The questions of the datagrams a socket read ahead, as this worker copied
// them out, and the next one to ask for.
struct batch {
  const qel_socket_t *socket = nullptr;
  unsigned int count = 0, next = 0;
  unsigned char data[QEL_SOCKET_BATCH][kQuestionRoom];
  const unsigned char *names[QEL_SOCKET_BATCH];  // null: not a plain question
};
thread_local batch ahead;

}  // namespace

const unsigned char *ns_query_plainquestion(const unsigned char *data, unsigned int n) {
  // QR clear, opcode QUERY, one question.
  if (n < kHeader + 1 + 4 || (data[2] & 0xf8) != 0 || data[4] != 0 || data[5] != 1) return nullptr;
  unsigned int off = kHeader;
  for (;;) {
    const unsigned int len = data[off];
    if (len > 63 || off + len + 1 > kHeader + 255) return nullptr;
    off += len + 1;
    if (off + 4 > n) return nullptr;
    if (len == 0) break;
  }
  const unsigned char *c = data + off + 2;
  return ((unsigned int)c[0] << 8 | c[1]) == dns_rdataclass_in ? data + kHeader : nullptr;
}

void query_lookahead(ns_client_t *client, dns_db_t *db) {
  qel_socket_t *sock = client->udpsocket;
  if (sock == nullptr || (client->attributes & NS_CLIENTATTR_TCP) != 0) return;
  batch &b = ahead;
  if (b.socket != sock || b.next >= b.count) {
    // From the one after the next datagram: the next one's find comes too
    // soon for its slots.
    qel_region_t rooms[QEL_SOCKET_BATCH];
    unsigned int lens[QEL_SOCKET_BATCH];
    for (unsigned int i = 0; i < QEL_SOCKET_BATCH; i++) rooms[i] = {b.data[i], kQuestionRoom};
    b.socket = sock;
    b.next = 0;
    b.count = qel_socket_peekahead(sock, 1, rooms, lens, QEL_SOCKET_BATCH);
    for (unsigned int i = 0; i < b.count; i++)
      b.names[i] = ns_query_plainquestion(b.data[i], lens[i] < kQuestionRoom ? lens[i] : kQuestionRoom);
  }
  dns_db_prefetch(db, b.next < b.count ? b.names[b.next++] : nullptr);
}
