// The RFC 5011 state machine of managed keys (sections 2.1 to 2.4 and 4).
#include "keyzone_p.h"

#include <qel/region.h>

#include <algorithm>
#include <cstring>

namespace {

// Updates a zone's stored keys from a fetched DNSKEY set and works out when to fetch next.
// dns__keystate_accepts tells whether a trusted stored key signs the set; dns__keystate_apply does
// not ask this itself, so it must be settled first. Applying a set starts, ends or cancels
// hold-downs, marks missing keys, records revocations and reports each change as an event. It
// finishes with dns__keystate_expire, which drops revoked keys whose time is up.
constexpr std::uint32_t kHour = 3600, kDay = 86400;

void put32(std::vector<unsigned char> &b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back((unsigned char)(v >> s));
}
std::uint32_t get32(const unsigned char *p) {
  return (std::uint32_t)p[0] << 24 | (std::uint32_t)p[1] << 16 | (std::uint32_t)p[2] << 8 | p[3];
}

// Serial arithmetic on 32-bit times.
bool reached(std::uint32_t t, std::uint32_t now) { return (std::int32_t)(now - t) >= 0; }

}  // namespace

std::vector<unsigned char> dns_keyrec::dnskey() const {
  std::vector<unsigned char> b{(unsigned char)(flags >> 8), (unsigned char)flags, protocol, algorithm};
  b.insert(b.end(), key.begin(), key.end());
  return b;
}

// Three 32-bit times, 12 bytes in all, go before the DNSKEY form; dns__keyrec_fromkeydata reads
// the same order.
std::vector<unsigned char> dns_keyrec::keydata() const {
  std::vector<unsigned char> b;
  put32(b, refresh);
  put32(b, addhd);
  put32(b, removehd);
  std::vector<unsigned char> k = dnskey();
  b.insert(b.end(), k.begin(), k.end());
  return b;
}

// The flags are part of the input, so setting the revoke bit normally changes the tag.
dns_keytag_t dns_keyrec::tag() const {
  std::vector<unsigned char> k = dnskey();
  qel_region_t r{k.data(), (unsigned int)k.size()};
  return dst_region_computeid(&r, algorithm);
}

// Ignores the revoke bit, so that a key published as revoked (flags 385) still finds its stored
// record (flags 257).
bool dns_keyrec::samekey(const dns_keyrec &o) const {
  return algorithm == o.algorithm && protocol == o.protocol &&
         (flags & ~DNS_KEYFLAG_REVOKE) == (o.flags & ~DNS_KEYFLAG_REVOKE) && key == o.key;
}

bool dns__keyrec_fromdnskey(const unsigned char *p, std::size_t n, dns_keyrec *rec) {
  if (n < 4) return false;
  rec->flags = (std::uint16_t)(p[0] << 8 | p[1]);
  rec->protocol = p[2];
  rec->algorithm = p[3];
  rec->key.assign(p + 4, p + n);
  return true;
}

bool dns__keyrec_fromkeydata(const unsigned char *p, std::size_t n, dns_keyrec *rec) {
  // 12 bytes of times plus the 4 fixed bytes of a DNSKEY.
  if (n < 16) return false;
  rec->refresh = get32(p);
  rec->addhd = get32(p + 4);
  rec->removehd = get32(p + 8);
  return dns__keyrec_fromdnskey(p + 12, n - 12, rec);
}

bool dns__keystate_accepts(const std::vector<dns_keyrec> &recs, const dns_keyfetched &set) {
  for (const auto &e : set.keys) {
    if (!e.signs) continue;
    for (const auto &r : recs)
      if (r.trusted() && r.samekey(e.key)) return true;
  }
  return false;
}

bool dns__keystate_expire(std::vector<dns_keyrec> &recs, std::uint32_t now, std::vector<dns_keyevent> &events) {
  bool any = false;
  for (auto it = recs.begin(); it != recs.end();) {
    // A removehd of 0 means no removal time is set. The comparison survives wrap-around: for t
    // 0xfffffff0 and now 0x10 the difference is 32, so the time is reached.
    if (it->revoked() && it->removehd != 0 && reached(it->removehd, now)) {
      events.push_back({dns_keyevent_removed, it->tag(), it->algorithm, 0});
      it = recs.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

void dns__keystate_apply(std::vector<dns_keyrec> &recs, const dns_keyfetched &set, std::uint32_t now,
                         std::vector<dns_keyevent> &events) {
  std::vector<bool> seen(recs.size(), false);
  // New keys wait here so that recs keeps its size and stays in step with seen. Appended at once,
  // they would have no entry in seen.
  std::vector<dns_keyrec> added;
  for (const auto &e : set.keys) {
    const dns_keyrec &k = e.key;
    // Only secure entry points of the zone become trust anchors.
    if ((k.flags & DNS_KEYOWNER_ZONE) == 0 || (k.flags & DNS_KEYFLAG_KSK) == 0) continue;
    std::size_t i = 0;
    while (i < recs.size() && !recs[i].samekey(k)) i++;
    if (i < recs.size()) seen[i] = true;
    if (k.revoked()) {
      // A revocation counts only when the key itself signs it; one we never
      // knew changes nothing.
      if (!e.signs || i == recs.size() || recs[i].revoked()) continue;
      dns_keyrec &r = recs[i];
      // The flags change before the event is built, so it carries the tag of the revoked form.
      r.flags = k.flags;
      r.addhd = 0;
      r.removehd = now + kKeyHoldDown;
      r.missing = false;
      events.push_back({dns_keyevent_revoked, r.tag(), r.algorithm, 0});
      continue;
    }
    if (i == recs.size()) {
      dns_keyrec r = k;
      // A new key waits for the hold-down or the set's TTL, whichever is longer.
      r.addhd = now + std::max(kKeyHoldDown, set.ttl);
      r.removehd = 0;
      events.push_back({dns_keyevent_pending, r.tag(), r.algorithm, r.addhd});
      added.push_back(std::move(r));
      continue;
    }
    dns_keyrec &r = recs[i];
    if (r.revoked()) continue;  // published again unrevoked: stays revoked
    // Time alone does not make a key trusted: it must also be in a set applied after the hold-down
    // ends.
    if (r.pending() && reached(r.addhd, now)) {
      r.addhd = 0;
      events.push_back({dns_keyevent_trusted, r.tag(), r.algorithm, 0});
    }
    r.missing = false;
  }
  // Runs backwards because erasing shifts only later records, so seen[i] still matches recs[i] for
  // those left.
  for (std::size_t i = recs.size(); i-- > 0;) {
    if (seen[i]) continue;
    dns_keyrec &r = recs[i];
    if (r.pending()) {
      // Gone before its hold-down ended: forgotten.
      events.push_back({dns_keyevent_removed, r.tag(), r.algorithm, 0});
      recs.erase(recs.begin() + (long)i);
    } else if (r.trusted() && !r.missing) {
      r.missing = true;
      events.push_back({dns_keyevent_missing, r.tag(), r.algorithm, 0});
    }
  }
  for (auto &r : added) recs.push_back(std::move(r));
  (void)dns__keystate_expire(recs, now, events);
}

// With a TTL of 2 days and 10 days left to expiry, success gives min(15, 1, 5), one day; failure
// gives a tenth of the TTL, 17280 seconds. The result is never under an hour.
std::uint32_t dns__keystate_interval(bool success, bool known, std::uint32_t now, std::uint32_t ttl,
                                     std::uint32_t expiry) {
  if (!known) return kHour;
  // Once the expiry has passed, the subtraction would wrap to a huge value, so 0 is used and the
  // one-hour minimum applies.
  std::uint32_t left = reached(expiry, now) ? 0 : expiry - now;
  std::uint32_t v = success ? std::min({15 * kDay, ttl / 2, left / 2}) : std::min({kDay, ttl / 10, left / 10});
  return std::max(kHour, v);
}
