// The key state of a managed-keys zone (one KEYDATA record per key of a
// trust point) and the trust-anchor upkeep over it after RFC 5011: which
// refreshed key sets count, how each key moves between pending, trusted,
// missing and revoked, and when to ask again. Pure code over plain values;
// keyzone.cpp ties it to the zone, its database, the resolver and the clock.
#pragma once

#include <dst/dst.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// One KEYDATA record. Times are seconds since the epoch, 0 for unset.
struct dns_keyrec {
  std::uint32_t refresh = 0, addhd = 0, removehd = 0;
  std::uint16_t flags = 0;
  std::uint8_t protocol = 3, algorithm = 0;
  std::vector<unsigned char> key;  // the public key field of the DNSKEY
  bool missing = false;            // absent from the last accepted set; kept in memory only

  // Waiting out the add hold-down (the end passes at the next accepted refresh).
  bool pending() const { return addhd != 0; }
  bool revoked() const { return (flags & DNS_KEYFLAG_REVOKE) != 0; }
  // Valid or missing: a trust anchor.
  bool trusted() const { return !pending() && !revoked(); }
  std::vector<unsigned char> dnskey() const;   // its DNSKEY datum
  std::vector<unsigned char> keydata() const;  // its KEYDATA datum
  dns_keytag_t tag() const;
  // The same key, whatever its REVOKE flag says.
  bool samekey(const dns_keyrec &other) const;
};

// A KEYDATA datum (false when too short); a DNSKEY datum as a record.
bool dns__keyrec_fromkeydata(const unsigned char *data, std::size_t length, dns_keyrec *rec);
bool dns__keyrec_fromdnskey(const unsigned char *data, std::size_t length, dns_keyrec *rec);

// A DNSKEY set as fetched: each key, and whether an RRSIG over the set made
// by that very key verifies (at the time of the refresh).
struct dns_keyfetched {
  struct entry {
    dns_keyrec key;
    bool signs = false;
  };
  std::vector<entry> keys;
  std::uint32_t ttl = 0;     // the original TTL of the signatures
  std::uint32_t expiry = 0;  // the earliest expiry of a verifying signature
};

enum dns_keyevent_kind { dns_keyevent_pending, dns_keyevent_trusted, dns_keyevent_missing, dns_keyevent_revoked,
                         dns_keyevent_removed };
struct dns_keyevent {
  dns_keyevent_kind kind;
  dns_keytag_t tag;
  std::uint8_t algorithm;
  std::uint32_t until;  // the hold-down end of a pending key
};

constexpr std::uint32_t kKeyHoldDown = 30 * 86400;

// Whether a fetched set may change the trust point: signed by a key that is
// trusted in recs (its revoked form signing counts as that key).
bool dns__keystate_accepts(const std::vector<dns_keyrec> &recs, const dns_keyfetched &set);
// An accepted set applied at now: new keys pending, pending keys past their
// hold-down trusted, absent ones missing or forgotten, self-signed revoked
// keys revoked, revoked keys past their remove hold-down deleted. What
// happened is appended to events in key order.
void dns__keystate_apply(std::vector<dns_keyrec> &recs, const dns_keyfetched &set, std::uint32_t now,
                         std::vector<dns_keyevent> &events);
// Revoked keys past their remove hold-down go (a refresh that failed still
// ages them); true when one went.
bool dns__keystate_expire(std::vector<dns_keyrec> &recs, std::uint32_t now, std::vector<dns_keyevent> &events);
// Seconds to the next refresh: after an accepted set (success) or not; ttl
// and expiry of the set when one came (known), else the floor.
std::uint32_t dns__keystate_interval(bool success, bool known, std::uint32_t now, std::uint32_t ttl,
                                     std::uint32_t expiry);
