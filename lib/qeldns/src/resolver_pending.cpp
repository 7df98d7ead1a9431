// Placeholders until the address database and the resolver land: every
// operation refuses with QEL_R_NOTIMPLEMENTED, so callers can link.
#include <dns/adb.h>
#include <dns/resolver.h>
#include <dns/view.h>

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Gives the address database, the resolver and two view lookups bodies that hold no state: nothing
// is allocated, no argument is read and no event is posted. Operations with a result code return
// QEL_R_NOTIMPLEMENTED, void ones return at once, and the remaining ones give null, false or a
// zero value. Output pointers keep what the caller put in them, so a caller has to initialise them
// and test the result before using one.
qel_result_t dns_adb_create(qel_mem_t *mctx, dns_view_t *view, qel_timermgr_t *timermgr, qel_taskmgr_t *taskmgr, dns_adb_t **adbp) { return QEL_R_NOTIMPLEMENTED; }
// Does not write *adbp: a caller that has not set its pointer to null beforehand holds an
// indeterminate value afterwards.
void dns_adb_attach(dns_adb_t *adb, dns_adb_t **adbp) {}
// Leaves *adbp as it was, so a caller cannot take a null pointer as the sign that the detach
// happened.
void dns_adb_detach(dns_adb_t **adbp) {}
void dns_adb_shutdown(dns_adb_t *adb) {}
// No find is stored in *findp and action is not run, so after this result a caller must not wait
// for an address event or destroy a find.
qel_result_t dns_adb_createfind(dns_adb_t *adb, qel_task_t *task, qel_taskaction_t action, void *arg, const dns_name_t *name, const dns_name_t *zone, dns_rdatatype_t qtype, unsigned int options, qel_stdtime_t now, dns_name_t *target, in_port_t port, dns_adbfind_t **findp) { return QEL_R_NOTIMPLEMENTED; }
void dns_adb_cancelfind(dns_adbfind_t *find) {}
void dns_adb_destroyfind(dns_adbfind_t **findp) {}
qel_result_t dns_adb_findaddrinfo(dns_adb_t *adb, const qel_sockaddr_t *sa, dns_adbaddr_t **addrp) { return QEL_R_NOTIMPLEMENTED; }
void dns_adb_freeaddrinfo(dns_adb_t *adb, dns_adbaddr_t **addrp) {}
void dns_adb_noteresponse(dns_adb_t *adb, dns_adbaddr_t *addr, unsigned int rtt) {}
void dns_adb_notetimeout(dns_adb_t *adb, dns_adbaddr_t *addr, unsigned int timeout) {}
void dns_adb_agesrtt(dns_adb_t *adb, dns_adbaddr_t *addr) {}
qel_result_t dns_adb_notelame(dns_adb_t *adb, dns_adbaddr_t *addr, const dns_name_t *zone, qel_stdtime_t expire) { return QEL_R_NOTIMPLEMENTED; }
// False for any address and zone, so a caller that filters on lameness keeps all its servers.
bool dns_adb_islame(dns_adb_t *adb, dns_adbaddr_t *addr, const dns_name_t *zone, qel_stdtime_t now) { return false; }
void dns_adb_noteedns(dns_adb_t *adb, dns_adbaddr_t *addr, bool noedns, qel_stdtime_t until) {}
void dns_adb_setadbsize(dns_adb_t *adb, std::size_t size) {}
void dns_adb_flush(dns_adb_t *adb) {}
void dns_adb_flushname(dns_adb_t *adb, const dns_name_t *name) {}
void dns_adb_dump(dns_adb_t *adb, FILE *f) {}
// *resp stays untouched and no reference is taken on the dispatchers, so the caller still has to
// release what it passed in.
qel_result_t dns_resolver_create(dns_view_t *view, qel_taskmgr_t *taskmgr, unsigned int ntasks, unsigned int ndisp, qel_socketmgr_t *socketmgr, qel_timermgr_t *timermgr, unsigned int options, dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4, dns_dispatch_t *dispatchv6, dns_resolver_t **resp) { return QEL_R_NOTIMPLEMENTED; }
void dns_resolver_attach(dns_resolver_t *source, dns_resolver_t **targetp) {}
void dns_resolver_detach(dns_resolver_t **resp) {}
void dns_resolver_shutdown(dns_resolver_t *res) {}
// Null here means there is no IPv4 dispatcher to use; callers must test for it, as with the two
// accessors below.
dns_dispatch_t * dns_resolver_dispatchv4(dns_resolver_t *res) { return nullptr; }
dns_dispatch_t * dns_resolver_dispatchv6(dns_resolver_t *res) { return nullptr; }
dns_dispatchmgr_t * dns_resolver_dispatchmgr(dns_resolver_t *res) { return nullptr; }
// The refusal is the whole outcome: action is not called later, *fetchp is not set and both
// rdatasets stay as the caller initialised them.
qel_result_t dns_resolver_createfetch2(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type, const dns_name_t *domain, dns_rdataset_t *nameservers, dns_forwarders_t *forwarders, const qel_sockaddr_t *client, dns_messageid_t id, unsigned int options, qel_task_t *task, qel_taskaction_t action, void *arg, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp) { return QEL_R_NOTIMPLEMENTED; }
qel_result_t dns_resolver_createfetch(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type, const dns_name_t *domain, dns_rdataset_t *nameservers, dns_forwarders_t *forwarders, unsigned int options, qel_task_t *task, qel_taskaction_t action, void *arg, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp) { return QEL_R_NOTIMPLEMENTED; }
void dns_resolver_cancelfetch(dns_fetch_t *fetch) {}
void dns_resolver_destroyfetch(dns_fetch_t **fetchp) {}
void dns_resolver_logfetch(dns_fetch_t *fetch, qel_log_t *lctx, qel_logcategory_t *category, qel_logmodule_t *module, int level, bool duplicateok) {}
void dns_resolver_setlamettl(dns_resolver_t *res, unsigned int lame_ttl) {}
// The empty braces value-initialise the result to 0, whatever was passed to
// dns_resolver_setlamettl before.
unsigned int dns_resolver_getlamettl(dns_resolver_t *res) { return {}; }
void dns_resolver_settimeout(dns_resolver_t *res, unsigned int seconds) {}
unsigned int dns_resolver_gettimeout(dns_resolver_t *res) { return {}; }
void dns_resolver_setzeronosoattl(dns_resolver_t *res, bool state) {}
bool dns_resolver_getzeronosoattl(dns_resolver_t *res) { return false; }
void dns_resolver_setudpsize(dns_resolver_t *res, std::uint16_t udpsize) {}
std::uint16_t dns_resolver_getudpsize(dns_resolver_t *res) { return {}; }
void dns_resolver_setclientsperquery(dns_resolver_t *res, std::uint32_t min, std::uint32_t max) {}
// None of the three outputs is written; a caller that prints them sees its own earlier values, so
// they need initialising first.
void dns_resolver_getclientsperquery(dns_resolver_t *res, std::uint32_t *cur, std::uint32_t *min, std::uint32_t *max) {}
qel_result_t dns_resolver_addalternate(dns_resolver_t *res, const qel_sockaddr_t *alt, const dns_name_t *name, in_port_t port) { return QEL_R_NOTIMPLEMENTED; }
void dns_resolver_reset_algorithms(dns_resolver_t *res) {}
qel_result_t dns_resolver_disable_algorithm(dns_resolver_t *res, const dns_name_t *name, unsigned int alg) { return QEL_R_NOTIMPLEMENTED; }
// Reports any algorithm as unsupported, whatever the name and the resolver.
bool dns_resolver_algorithm_supported(dns_resolver_t *res, const dns_name_t *name, unsigned int alg) { return false; }
void dns_resolver_resetmustbesecure(dns_resolver_t *res) {}
qel_result_t dns_resolver_setmustbesecure(dns_resolver_t *res, const dns_name_t *name, bool value) { return QEL_R_NOTIMPLEMENTED; }
bool dns_resolver_getmustbesecure(dns_resolver_t *res, const dns_name_t *name) { return false; }
void dns_resolver_printbadcache(dns_resolver_t *res, FILE *fp) {}
void dns_resolver_flushbadcache(dns_resolver_t *res, const dns_name_t *name) {}
void dns_resolver_setvalidator(dns_resolver_t *res, const dns_validatormethods_t *methods, void *arg) {}
// Returns the zero value of dns_trust_t; neither base nor the validation outcome influences it.
dns_trust_t dns_resolver_trust(dns_trust_t base, dns_valoutcome_t outcome, bool covered_unvalidated) { return {}; }
// The name and rdataset outputs are left alone, so only the result code may be looked at after the
// call.
qel_result_t dns_view_find(dns_view_t *, const dns_name_t *, dns_rdatatype_t, std::uint32_t, unsigned int, bool, dns_name_t *, dns_rdataset_t *, dns_rdataset_t *) { return QEL_R_NOTIMPLEMENTED; }
qel_result_t dns_view_findzonecut(dns_view_t *, const dns_name_t *, dns_name_t *, std::uint32_t, unsigned int, bool, dns_rdataset_t *, dns_rdataset_t *) { return QEL_R_NOTIMPLEMENTED; }
