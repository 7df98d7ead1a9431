// Negative entries from the authority section of a negative answer.
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <qel/assertions.h>

#include <vector>

// Collects from a negative answer's authority section the sets that prove the denial and hands
// them to dns_ncache_addsets as one negative entry. wanted picks SOA (6), NSEC (47) and NSEC3 (50)
// sets, and RRSIG (46) sets that cover one of these. The collected pointers still belong to the
// message, which has to stay unchanged during the call.
static bool wanted(const dns_rdataset_t *s) {
  auto proof = [](dns_rdatatype_t t) { return t == 6 || t == 47 || t == 50; };
  return proof(s->type) || (s->type == 46 && proof(s->covers));
}

qel_result_t dns_ncache_add(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node, dns_rdatatype_t covers,
                            std::uint32_t now, dns_ttl_t maxttl, dns_rdataset_t *addedrdataset) {
  REQUIRE(message != nullptr && DNS_DB_VALID(cache) && node != nullptr);
  std::vector<const dns_name_t *> owners;
  std::vector<dns_rdataset_t *> sets;
  try {
    for (qel_result_t r = dns_message_firstname(message, DNS_SECTION_AUTHORITY); r == QEL_R_SUCCESS;
         r = dns_message_nextname(message, DNS_SECTION_AUTHORITY)) {
      dns_name_t *name = nullptr;
      dns_message_currentname(message, DNS_SECTION_AUTHORITY, &name);
      for (dns_rdataset_t *s = name->list.head; s != nullptr; s = s->link.next) {
        if (!wanted(s)) continue;
        // owners and sets grow in step: index i in both is one pair, so a name with three wanted
        // sets is listed three times.
        owners.push_back(name);
        sets.push_back(s);
      }
    }
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  // An answer with the authoritative bit set ranks above one without.
  dns_trust_t trust = (message->flags & DNS_MESSAGEFLAG_AA) != 0 ? dns_trust_authanswer : dns_trust_answer;
  // With no wanted set the count is 0, and maxttl is then not lowered by any SOA.
  return dns_ncache_addsets(cache, node, covers, now, maxttl, trust, (unsigned int)owners.size(), owners.data(),
                            sets.data(), addedrdataset);
}
