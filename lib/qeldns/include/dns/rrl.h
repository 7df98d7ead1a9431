// Response-rate limiting: identical UDP responses to one client network are
// limited to a rate per second. View configuration fills the limiter's
// settings before the view is frozen; every worker then asks `dns_rrl`
// about each response it is about to send, without a lock of its own.
//
//   dns_rrl_t *rrl = nullptr;
//   dns_rrl_init(&rrl, view, 500);          // view->rrl == rrl
//   rrl->responses_per_second.rate = rrl->responses_per_second.scaled = 5;
//   ...
//   switch (dns_rrl(view, &peer, false, dns_rdataclass_in, qtype, qname, result, now, true, buf, sizeof buf)) ...
//
// Accounts are keyed by the client network, the kind of response (answer,
// no data, referral, name error, error), the class, the type (answers and
// no data) and the name counted. Each holds a balance of credits that grows
// by the rate every second, up to the rate, and falls by one per response;
// a negative balance limits the response, and it never falls below
// -(window x rate), so a flood that stops is answered again within `window`
// seconds. `all-per-second` adds one account per network and class that
// every response charges. TCP responses and exempt clients are never limited.
#pragma once

#include <dns/types.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <qel/stdtime.h>

#include <cstdint>

struct dns_acl;
struct dns_view;

// A limit: the configured rate, the rate in force after qps scaling, and the
// option's name for log lines.
struct dns_rrl_rate_t {
  int rate;
  int scaled;
  const char *str;
};

struct dns_rrl_table;

struct dns_rrl {
  qel_mem_t *mctx;
  dns_rrl_rate_t responses_per_second;
  dns_rrl_rate_t referrals_per_second;
  dns_rrl_rate_t nodata_per_second;
  dns_rrl_rate_t nxdomains_per_second;
  dns_rrl_rate_t errors_per_second;
  dns_rrl_rate_t all_per_second;
  dns_rrl_rate_t slip;
  int window;
  double qps_scale;  // 0: rates are never scaled
  double qps;        // the estimate of responses per second, changed under the table's estimate lock
  int ipv4_prefixlen;
  std::uint32_t ipv4_mask;  // host order
  int ipv6_prefixlen;
  std::uint32_t ipv6_mask[4];  // host order, most significant word first
  struct dns_acl *exempt;      // or null
  bool log_only;
  int min_entries;
  int max_entries;

  dns_rrl_table *table;  // the accounts; the library's own
};
using dns_rrl_t = struct dns_rrl;

enum dns_rrl_result_t { DNS_RRL_RESULT_OK = 0, DNS_RRL_RESULT_DROP = 1, DNS_RRL_RESULT_SLIP = 2 };

// The largest rate, slip and window a configuration may give.
#define DNS_RRL_MAX_RATE 1000
#define DNS_RRL_MAX_SLIP 10
#define DNS_RRL_MAX_WINDOW 3600
// A log text buffer large enough for every text the limiter writes.
#define DNS_RRL_LOG_BUF_LEN 1208

// A limiter of `min_entries` accounts for the view, stored as view->rrl:
// settings at their defaults (rates 0, slip 2, window 15, prefixes 24 and 56,
// qps 1.0). QEL_R_NOMEMORY.
[[nodiscard]] qel_result_t dns_rrl_init(dns_rrl_t **rrlp, struct dns_view *view, int min_entries);

// Counts one response: the kind comes from `resp_result` (QEL_R_SUCCESS an
// answer, DNS_R_NXRRSET no data, DNS_R_DELEGATION a referral, DNS_R_NXDOMAIN a
// name error, anything else an error). `qname` may be null (errors). `now`
// is the request time; the limiter reads no clock of its own. When the
// response is limited and `wouldlog` is set, a NUL-terminated text for the
// log goes to log_buf, or an empty one while lines are being held back.
dns_rrl_result_t dns_rrl(struct dns_view *view, const qel_sockaddr_t *client_addr, bool is_tcp,
                         dns_rdataclass_t rdclass, dns_rdatatype_t qtype, const dns_name_t *qname,
                         qel_result_t resp_result, qel_stdtime_t now, bool wouldlog, char *log_buf,
                         unsigned int log_buf_len);

// Frees view->rrl and nulls it; a view without one is left as it is.
void dns_rrl_view_destroy(struct dns_view *view);

// Tests only: every account in one shard, so the reuse order is exact.
void dns_rrl_setoneshard(dns_rrl_t *rrl);
