// The DNS library's log categories and modules.
#include <dns/log.h>

// Holds the names the DNS library logs under, as two tables, and the log context in dns_lctx.
// dns_log_init registers the tables with a context and dns_log_setcontext stores one; neither does
// the other's part, so a context meant for both has to be given to both.
qel_log_t *dns_lctx = nullptr;

// Passed on without a count, so the entry with the null name marks the end and new names go before
// it.
qel_logcategory_t dns_categories[] = {
    {"notify", 0},          {"database", 0},        {"security", 0},  {"zoneload", 0},
    {"dnssec", 0},          {"resolver", 0},        {"xfer-in", 0},   {"xfer-out", 0},
    {"dispatch", 0},        {"lame-servers", 0},    {"delegation-only", 0},
    {"edns-disabled", 0},   {"rpz", 0},             {"rate-limit", 0}, {nullptr, 0},
};

qel_logmodule_t dns_modules[] = {
    {"dns/db", 0},        {"dns/rbtdb", 0},     {"dns/rbt", 0},        {"dns/rdata", 0},
    {"dns/master", 0},    {"dns/message", 0},   {"dns/cache", 0},      {"dns/config", 0},
    {"dns/resolver", 0},  {"dns/zone", 0},      {"dns/journal", 0},    {"dns/adb", 0},
    {"dns/slimrd", 0},    {"dns/xfrin", 0},     {"dns/xfrout", 0},     {"dns/acl", 0},
    {"dns/validator", 0}, {"dns/dispatch", 0},  {"dns/request", 0},    {"dns/masterdump", 0},
    {"dns/tsig", 0},      {"dns/tkey", 0},      {"dns/sdb", 0},        {"dns/diff", 0},
    {"dns/hints", 0},     {"dns/acache", 0},    {"dns/dlz", 0},        {"dns/dnssec", 0},
    {"dns/crypto", 0},    {"dns/packets", 0},   {"dns/nta", 0},        {"dns/rrl", 0},
    {nullptr, 0},
};

void dns_log_init(qel_log_t *lctx) {
  // With no context nothing is registered, and dns_lctx stays as it was.
  if (lctx == nullptr) return;
  qel_log_registercategories(lctx, dns_categories);
  qel_log_registermodules(lctx, dns_modules);
}

void dns_log_setcontext(qel_log_t *lctx) { dns_lctx = lctx; }
