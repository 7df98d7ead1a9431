// Dynamic update over hostile bytes: each input, with its opcode forced to
// UPDATE, is parsed and run through the whole transaction (prerequisites,
// policy, prescan, the changes, the DNSSEC upkeep, the commit) against a
// fresh in-memory master zone whose policy grants everything to the signer.
// No sockets, no journal (the zone has no file).

#include <tarnsrv/client.h>
#include <tarnsrv/update.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/ssu.h>
#include <dns/zone.h>
#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Feeds each input, as an update message, to ns_update_apply against a small zone held in memory.
// The first call runs setup, which writes this text to a temporary file and builds the zone and
// its update policy; these are kept for the whole process. Every later step depends on freshdb,
// which reloads the file before each input so that a result depends on that input alone. The
// client is built by hand, with its signer already set to the name that the policy grants.
const char zonetext[] =
    "$TTL 300\n"
    "@ SOA ns hostmaster 1 3600 900 604800 300\n"
    "@ NS ns\n"
    "@ NS ns2\n"
    "@ MX 10 mail\n"
    "@ DNSKEY 257 3 13 mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ==\n"
    "@ TYPE65534 \\# 5 0d12340001\n"
    "ns A 192.0.2.1\n"
    "ns2 AAAA 2001:db8::2\n"
    "mail A 192.0.2.25\n"
    "alias CNAME mail\n"
    "multi A 192.0.2.1\n"
    "multi A 192.0.2.2\n"
    "sub NS ns.sub\n"
    "sub DS 12345 8 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n"
    "ns.sub A 192.0.2.53\n";

qel_mem_t *mctx = nullptr;
std::string zonefile;
dns_zone_t *zone = nullptr;
// Holds the signer's name for the life of the process, since each client points at it.
dns_fixedname_t signerfixed;

bool setup() {
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return false;
  dns_result_register();
  // A writable array, because mkstemp puts the real name in place of the X's; zonefile copies it
  // afterwards.
  char path[] = "/tmp/fuzz_updateXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  // The minus one keeps the string's closing null byte out of the file.
  if (write(fd, zonetext, sizeof(zonetext) - 1) != (ssize_t)(sizeof(zonetext) - 1)) return false;
  close(fd);
  zonefile = path;
  // Registered after zonefile was constructed, so at exit it runs before that string is destroyed.
  std::atexit([] { unlink(zonefile.c_str()); });

  dns_fixedname_t of;
  dns_name_t *origin = dns_fixedname_initname(&of);
  if (dns_name_fromstring2(origin, "example.", dns_rootname, 0, nullptr) != QEL_R_SUCCESS) return false;
  if (dns_zone_create(mctx, &zone) != QEL_R_SUCCESS) return false;
  if (dns_zone_setorigin(zone, origin) != QEL_R_SUCCESS) return false;
  dns_zone_settype(zone, dns_zone_master);
  dns_zone_setclass(zone, 1);
  // Switches on the zone's integrity, MX and name checks, so that inputs can reach that code as
  // well.
  dns_zone_setoption(zone, DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_CHECKNAMES, true);

  dns_ssutable_t *table = nullptr;
  if (dns_ssutable_create(mctx, &table) != QEL_R_SUCCESS) return false;
  dns_name_t *signer = dns_fixedname_initname(&signerfixed);
  if (dns_name_fromstring2(signer, "fuzz.", dns_rootname, 0, nullptr) != QEL_R_SUCCESS) return false;
  // Grants the signer names at or below the origin. The identity must equal the name given to the
  // client, or policy would refuse the updates.
  if (dns_ssutable_addrule(table, true, signer, dns_ssumatchtype_subdomain, origin, 0, nullptr) != QEL_R_SUCCESS)
    return false;
  dns_zone_setssutable(zone, table);
  dns_ssutable_detach(&table);
  return true;
}

// A fresh copy of the zone's data, so that inputs do not pile up.
bool freshdb() {
  dns_db_t *db = nullptr;
  if (dns_db_create(mctx, "rbt", dns_zone_getorigin(zone), dns_dbtype_zone, 1, 0, nullptr, &db) != QEL_R_SUCCESS)
    return false;
  bool ok = dns_db_load(db, zonefile.c_str()) == QEL_R_SUCCESS && dns_zone_replacedb(zone, db, false) == QEL_R_SUCCESS;
  // Drops only the local reference; after a successful replacement the zone keeps its own.
  dns_db_detach(&db);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Setup is tried once; if it fails, each input returns at once. Inputs shorter than the 12-byte
  // DNS header are dropped, which also makes the write to bytes[2] valid.
  static bool ready = setup();
  if (!ready || size < 12 || size > 65535) return 0;
  if (!freshdb()) return 0;

  // A copy, because the input is const and one of its bytes is changed.
  std::string bytes(reinterpret_cast<const char *>(data), size);
  // The opcode is the four bits under mask 0x78; 0x87 keeps the response bit and the three low
  // flags. So 0x01 becomes 0x29, and 0xFF becomes 0xAF.
  bytes[2] = (char)((bytes[2] & 0x87) | (5 << 3));  // opcode UPDATE
  qel_buffer_t source;
  qel_buffer_init(&source, bytes.data(), (unsigned int)size);
  qel_buffer_add(&source, (unsigned int)size);

  ns_client_t client{};
  client.magic = NS_CLIENT_MAGIC;
  client.mctx = mctx;
  client.attributes = NS_CLIENTATTR_TCP;
  client.signer = dns_fixedname_name(&signerfixed);
  struct in_addr lo;
  inet_pton(AF_INET, "127.0.0.1", &lo);
  qel_sockaddr_t peer;
  qel_sockaddr_fromin(&peer, &lo, 5353);
  ns_client_setpeer(&client, &peer);
  if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &client.message) != QEL_R_SUCCESS) return 0;
  // The update runs only when the message parses and its zone section has a name, on which the
  // cursor then stands.
  if (dns_message_parse(client.message, &source, 0) == QEL_R_SUCCESS &&
      dns_message_firstname(client.message, DNS_SECTION_ZONE) == QEL_R_SUCCESS)
    (void)ns_update_apply(&client, zone);
  dns_message_destroy(&client.message);
  return 0;
}
