// Lightweight resolver service: managers and listeners built from the
// "slimr" statements at every load, the protocol library's memory hooks, and
// the configuration text that slimr-only mode makes from the resolver file.
//
// A listener whose address stays configured hands its socket to its
// replacement, so a reload never closes a socket that remains in use.

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include <cfg/grammar.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/log.h>
#include <qel/magic.h>
#include <qel/net.h>
#include <qel/result.h>
#include <slimr/conf.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/slimaddr.h>
#include <tarnsrv/slimd.h>
#include <tarnsrv/zavade.h>

namespace {

// Keeps a global list of slimr listeners in step with the configuration. For each statement
// ns_zavade_configure makes a manager and then one listener per address, which takes its own
// manager reference, gets a socket and starts client managers. The listeners gather on a new list
// that joins the global one at the end, all under listeners_lock. Managers and listeners are
// reference counted, each under its own lock, and freed by the detach that drops the last
// reference. On a separate path, ns_zavade_parseeresolvconf writes the resolver settings out as
// configuration text and parses that.
constexpr const char msg_noview[] = "couldn't find view %s";
constexpr const char msg_nosearchlist[] = "couldn't create searchlist";
constexpr const char msg_badsearch[] = "invalid name %s in searchlist";
constexpr const char msg_searchupdate[] = "couldn't update searchlist";
constexpr const char msg_socketcreate[] = "failed to create slimr socket: %s";
constexpr const char msg_socketbind[] = "failed to add slimr socket: %s: %s";
constexpr const char msg_configure[] = "slimr failed to configure %s: %s";
constexpr const char msg_start[] = "slimr: failed to start %s: %s";
constexpr const char msg_listening[] = "slimr listening on %s";
constexpr const char msg_nolonger[] = "slimr no longer listening on %s";
constexpr const char msg_badmask[] = "processing sortlist: '%s' is not a valid netmask";

constexpr std::uint16_t default_slimr_port = 921;
// Bounds the whole generated text. A piece that does not fit makes the build fail rather than be
// cut short.
constexpr unsigned int conftext_size = 4096;

using listenerlist_t = QEL_LIST(ns_slimrlistener_t);

// Guarded by listeners_lock. Each entry stands for one reference to its listener, which whoever
// unlinks the entry must detach.
listenerlist_t listeners = {nullptr, nullptr};
qel_mutex_t listeners_lock;
// Configure and shutdown both go through this, so whichever runs first sets up the mutex and it is
// set up once.
pthread_once_t once = PTHREAD_ONCE_INIT;

void initialize_mutex() { RUNTIME_CHECK(qel_mutex_init(&listeners_lock) == QEL_R_SUCCESS); }

// Lets the compiler check the arguments against the format: fmt is parameter 2 and the variable
// part starts at 3.
void zavade_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zavade_log(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_ZAVADE, level, fmt, ap);
  va_end(ap);
}

// A zavade_g_listenport of 0 counts as unset and gives the default.
std::uint16_t listen_port() { return zavade_g_listenport != 0 ? zavade_g_listenport : default_slimr_port; }

// ---- the resolver-derived configuration ----

// A piece of text goes in only when it leaves the last free byte unused.
qel_result_t buffer_putstr(qel_buffer_t *b, const char *str) {
  unsigned int len = (unsigned int)std::strlen(str);
  // With 10 bytes free, 9 characters go in and 10 are refused. The test comes before the copy, so
  // a refused piece leaves the buffer unchanged.
  if (len >= qel_buffer_availablelength(b)) return QEL_R_NOSPACE;
  qel_buffer_putmem(b, str, len);
  return QEL_R_SUCCESS;
}

// The port passes only through the socket address. The conversion to a plain network address drops
// it, so the text holds the address alone, whatever port is given.
qel_result_t put_address(qel_buffer_t *b, const slimr_addr_t *addr, in_port_t port) {
  qel_sockaddr_t sa;
  qel_result_t result = slimaddr_sockaddr_fromslimraddr(&sa, addr, port);
  if (result != QEL_R_SUCCESS) return result;
  qel_netaddr_t na;
  qel_netaddr_fromsockaddr(&na, &sa);
  return qel_netaddr_totext(&na, b);
}

// Only plain host names reach the text, so a resolver file cannot add
// statements of its own through a quoted search name.
bool safe_search_name(const char *text) {
  if (*text == '\0') return false;
  for (const char *p = text; *p != '\0'; p++) {
    // isalnum is undefined for negative values other than EOF, so a byte above 127 has to go
    // through unsigned char.
    unsigned char c = (unsigned char)*p;
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  qel_buffer_t src;
  qel_buffer_init(&src, (void *)text, (unsigned int)std::strlen(text));
  // The characters are already in place; the add only marks them as used, so that the name parser
  // has something to read.
  qel_buffer_add(&src, (unsigned int)std::strlen(text));
  // The character test alone would admit an empty label, as in two dots in a row, or an overlong
  // one. The name parser turns those down.
  return dns_name_fromtext(name, &src, dns_rootname, 0, nullptr) == QEL_R_SUCCESS;
}

// Needs a local named result and returns straight from the enclosing function, so it suits only
// places with nothing left to release. The do-while form keeps it a single statement, which its
// use after a plain if relies on.
#define CHECK(op)                                 \
  do {                                            \
    result = (op);                                \
    if (result != QEL_R_SUCCESS) return result;   \
  } while (0)

}  // namespace

// The arg is the memory context that was handed to slimr_context_create.
void *ns__zavade_memalloc(void *arg, size_t size) { return qel_mem_get((qel_mem_t *)arg, size); }

// The context needs the size back along with the block, so the caller must pass the same size it
// allocated.
void ns__zavade_memfree(void *arg, void *mem, size_t size) { qel_mem_put((qel_mem_t *)arg, mem, size); }

// Appends an options block and a slimr block to b. Both are always written, while the sections
// inside them appear only when there are entries to fill them. An error returns at once and leaves
// partial text in b, which the caller must not parse.
qel_result_t ns_zavade_conftext(const slimr_conf_t *conf, qel_buffer_t *b) {
  qel_result_t result;
  // Room for the largest 32-bit number, 10 digits, and its terminator.
  char text[16];

  CHECK(buffer_putstr(b, "options {\n"));
  if (conf->nscount > 0) {
    CHECK(buffer_putstr(b, "\tforwarders {\n"));
    for (unsigned int i = 0; i < conf->nscount; i++) {
      CHECK(buffer_putstr(b, "\t\t"));
      CHECK(put_address(b, &conf->nameservers[i], ns_g_port));
      CHECK(buffer_putstr(b, ";\n"));
    }
    CHECK(buffer_putstr(b, "\t};\n"));
  }
  if (conf->sortlistcount > 0) {
    CHECK(buffer_putstr(b, "\tsortlist {\n"));
    // The whole list becomes one sortlist element: any, followed by a nested list of the networks
    // in the order the resolver file gave them.
    CHECK(buffer_putstr(b, "\t\t{\n"));
    CHECK(buffer_putstr(b, "\t\t\tany;\n"));
    CHECK(buffer_putstr(b, "\t\t\t{\n"));
    for (unsigned int i = 0; i < conf->sortlistcount; i++) {
      qel_sockaddr_t sa;
      CHECK(slimaddr_sockaddr_fromslimraddr(&sa, &conf->sortlist[i].mask, 0));
      qel_netaddr_t mask;
      qel_netaddr_fromsockaddr(&mask, &sa);
      unsigned int prefixlen = 0;
      // The grammar wants a prefix length, not a mask: 24 leading one bits become /24. A mask that
      // has no such form fails the whole conversion instead of losing just its entry.
      result = qel_netaddr_masktoprefixlen(&mask, &prefixlen);
      if (result != QEL_R_SUCCESS) {
        char masktext[57];
        qel_netaddr_format(&mask, masktext, sizeof(masktext));
        zavade_log(QEL_LOG_ERROR, msg_badmask, masktext);
        return result;
      }
      CHECK(buffer_putstr(b, "\t\t\t\t"));
      CHECK(put_address(b, &conf->sortlist[i].addr, 0));
      CHECK(buffer_putstr(b, "/"));
      std::snprintf(text, sizeof(text), "%u", prefixlen);
      CHECK(buffer_putstr(b, text));
      CHECK(buffer_putstr(b, ";\n"));
    }
    CHECK(buffer_putstr(b, "\t\t\t};\n"));
    CHECK(buffer_putstr(b, "\t\t};\n"));
    CHECK(buffer_putstr(b, "\t};\n"));
  }
  CHECK(buffer_putstr(b, "};\n\n"));
  CHECK(buffer_putstr(b, "slimr {\n"));
  unsigned int nsearch = 0;
  for (unsigned int i = 0; i < conf->searchcount; i++) {
    if (!safe_search_name(conf->search[i])) continue;
    // The section opens at the first accepted name, not at the first name. If two names are
    // refused and the third passes, nsearch goes from 0 to 1 at the third and the heading is
    // written there; if all are refused, there is no search section.
    if (nsearch++ == 0) CHECK(buffer_putstr(b, "\tsearch {\n"));
    CHECK(buffer_putstr(b, "\t\t\""));
    CHECK(buffer_putstr(b, conf->search[i]));
    CHECK(buffer_putstr(b, "\";\n"));
  }
  if (nsearch > 0) CHECK(buffer_putstr(b, "\t};\n"));
  // The value 1 can be left out because ns_slimdmanager_create assumes 1 when ndots is missing.
  if (conf->ndots != 1) {
    CHECK(buffer_putstr(b, "\tndots "));
    std::snprintf(text, sizeof(text), "%u", (unsigned int)conf->ndots);
    CHECK(buffer_putstr(b, text));
    CHECK(buffer_putstr(b, ";\n"));
  }
  // Without entries no listen-on is written, and ns_zavade_configure then falls back to the
  // loopback address.
  if (conf->slimrcount > 0) {
    CHECK(buffer_putstr(b, "\tlisten-on {\n"));
    for (unsigned int i = 0; i < conf->slimrcount; i++) {
      CHECK(buffer_putstr(b, "\t\t"));
      CHECK(put_address(b, &conf->slimrservers[i], 0));
      CHECK(buffer_putstr(b, ";\n"));
    }
    CHECK(buffer_putstr(b, "\t};\n"));
  }
  CHECK(buffer_putstr(b, "};\n"));
  return QEL_R_SUCCESS;
}

// Going through text puts the resolver settings under the same grammar as an ordinary
// configuration. The final result, and *configp, come from the parser.
qel_result_t ns_zavade_parseeresolvconf(qel_mem_t *mctx, cfg_parser_t *pctx, cfg_obj_t **configp) {
  slimr_context_t *sctx = nullptr;
  if (slimr_context_create(&sctx, mctx, ns__zavade_memalloc, ns__zavade_memfree, SLIMR_CONTEXT_SERVERMODE) != 0)
    return QEL_R_NOMEMORY;
  if (slimr_conf_parse(sctx, zavade_g_resolvconffile) != 0) {
    slimr_context_destroy(&sctx);
    return DNS_R_SYNTAX;
  }
  slimr_conf_t *conf = slimr_conf_get(sctx);
  INSIST(conf != nullptr);

  char text[conftext_size];
  qel_buffer_t b;
  qel_buffer_init(&b, text, sizeof(text));
  // The conf pointer came from the context, so the text is completed before the context is torn
  // down. The result is tested only after that, so the context is released whether or not the text
  // fitted.
  qel_result_t result = ns_zavade_conftext(conf, &b);
  slimr_conf_clear(sctx);
  slimr_context_destroy(&sctx);
  if (result != QEL_R_SUCCESS) return result;
  return cfg_parse_buffer(pctx, &b, &cfg_type_tarnsrvconf, configp);
}

// ---- managers ----

qel_result_t ns_slimdmanager_create(qel_mem_t *mctx, const cfg_obj_t *slimr, ns_slimdmanager_t **managerp) {
  REQUIRE(managerp != nullptr && *managerp == nullptr);
  // This is raw memory and no constructor runs, so each field is set by hand. The view and search
  // pointers are nulled early because the fail path tests them.
  auto *mgr = (ns_slimdmanager_t *)qel_mem_get(mctx, sizeof(ns_slimdmanager_t));
  if (mgr == nullptr) return QEL_R_NOMEMORY;
  mgr->mctx = nullptr;
  qel_mem_attach(mctx, &mgr->mctx);
  mgr->view = nullptr;
  mgr->search = nullptr;
  // This one reference is the caller's, handed over through managerp.
  mgr->refs = 1;

  const cfg_obj_t *obj = nullptr;
  mgr->ndots = cfg_map_get(slimr, "ndots", &obj) == QEL_R_SUCCESS ? cfg_obj_asuint32(obj) : 1;
  RUNTIME_CHECK(qel_mutex_init(&mgr->lock) == QEL_R_SUCCESS);

  // Undoes a partly built manager. The ordinary detach cannot do it, since magic is not set yet
  // and its check would trip. The context pointer is copied before the memory that holds it is
  // given back.
  auto fail = [&](qel_result_t result) {
    if (mgr->view != nullptr) dns_view_detach(&mgr->view);
    if (mgr->search != nullptr) ns_slimsearchlist_detach(&mgr->search);
    (void)qel_mutex_destroy(&mgr->lock);
    qel_mem_t *m = mgr->mctx;
    qel_mem_put(m, mgr, sizeof(*mgr));
    qel_mem_detach(&m);
    return result;
  };

  // Without a view clause the view _default in class IN is looked up. The view must already be on
  // the server's list, so views have to be set up before this runs.
  const char *viewname = "_default";
  dns_rdataclass_t viewclass = dns_rdataclass_in;
  obj = nullptr;
  if (cfg_map_get(slimr, "view", &obj) == QEL_R_SUCCESS) {
    viewname = cfg_obj_asstring(cfg_tuple_get(obj, "name"));
    qel_result_t result = ns_config_getclass(cfg_tuple_get(obj, "class"), dns_rdataclass_in, &viewclass);
    if (result != QEL_R_SUCCESS) return fail(result);
  }
  qel_result_t result = dns_viewlist_find(&ns_g_server->viewlist, viewname, viewclass, &mgr->view);
  if (result != QEL_R_SUCCESS) {
    zavade_log(QEL_LOG_WARNING, msg_noview, viewname);
    return fail(result);
  }

  obj = nullptr;
  if (cfg_map_get(slimr, "search", &obj) == QEL_R_SUCCESS) {
    result = ns_slimsearchlist_create(mctx, &mgr->search);
    if (result != QEL_R_SUCCESS) {
      zavade_log(QEL_LOG_WARNING, "%s", msg_nosearchlist);
      return fail(result);
    }
    // A name that does not parse costs a warning and that one entry, while a failed append
    // abandons the whole manager.
    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
      const char *text = cfg_obj_asstring(cfg_listelt_value(e));
      unsigned int len = (unsigned int)std::strlen(text);
      qel_buffer_t src;
      qel_buffer_init(&src, (void *)text, len);
      qel_buffer_add(&src, len);
      // A domain name in wire form is at most 255 bytes long.
      unsigned char data[255];
      qel_buffer_t target;
      qel_buffer_init(&target, data, sizeof(data));
      dns_name_t name;
      dns_name_init(&name, nullptr);
      if (dns_name_fromtext(&name, &src, dns_rootname, 0, &target) != QEL_R_SUCCESS) {
        zavade_log(QEL_LOG_WARNING, msg_badsearch, text);
        continue;
      }
      result = ns_slimsearchlist_append(mgr->search, &name);
      if (result != QEL_R_SUCCESS) {
        zavade_log(QEL_LOG_WARNING, "%s", msg_searchupdate);
        return fail(result);
      }
    }
  }
  // Set last, so that only a fully built manager passes the checks in attach and detach.
  mgr->magic = NS_SLIMDMANAGER_MAGIC;
  *managerp = mgr;
  return QEL_R_SUCCESS;
}

// The caller must already hold a reference or otherwise keep source alive, because the count can
// be raised only while the object still exists.
void ns_slimdmanager_attach(ns_slimdmanager_t *source, ns_slimdmanager_t **targetp) {
  REQUIRE(QEL_MAGIC_VALID(source, NS_SLIMDMANAGER_MAGIC));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  QEL_LOCK(&source->lock);
  INSIST(source->refs > 0);
  source->refs++;
  QEL_UNLOCK(&source->lock);
  *targetp = source;
}

void ns_slimdmanager_detach(ns_slimdmanager_t **managerp) {
  REQUIRE(managerp != nullptr);
  ns_slimdmanager_t *mgr = *managerp;
  *managerp = nullptr;
  REQUIRE(QEL_MAGIC_VALID(mgr, NS_SLIMDMANAGER_MAGIC));
  QEL_LOCK(&mgr->lock);
  INSIST(mgr->refs > 0);
  // The decision is made under the lock and acted on after the unlock, since the mutex itself is
  // destroyed below. With refs at 2, the first detach gets false and returns, and the second gets
  // true and frees.
  bool last = --mgr->refs == 0;
  QEL_UNLOCK(&mgr->lock);
  if (!last) return;
  mgr->magic = 0;
  // No null test is needed: creation fails when no view is found.
  dns_view_detach(&mgr->view);
  if (mgr->search != nullptr) ns_slimsearchlist_detach(&mgr->search);
  (void)qel_mutex_destroy(&mgr->lock);
  qel_mem_t *mctx = mgr->mctx;
  qel_mem_put(mctx, mgr, sizeof(*mgr));
  qel_mem_detach(&mctx);
}

// ---- listeners ----

void ns_slimrlistener_attach(ns_slimrlistener_t *source, ns_slimrlistener_t **targetp) {
  REQUIRE(QEL_MAGIC_VALID(source, NS_SLIMRLISTENER_MAGIC));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  QEL_LOCK(&source->lock);
  INSIST(source->refs > 0);
  source->refs++;
  QEL_UNLOCK(&source->lock);
  *targetp = source;
}

void ns_slimrlistener_detach(ns_slimrlistener_t **listenerp) {
  REQUIRE(listenerp != nullptr);
  ns_slimrlistener_t *l = *listenerp;
  *listenerp = nullptr;
  REQUIRE(QEL_MAGIC_VALID(l, NS_SLIMRLISTENER_MAGIC));
  QEL_LOCK(&l->lock);
  INSIST(l->refs > 0);
  bool last = --l->refs == 0;
  QEL_UNLOCK(&l->lock);
  if (!last) return;
  l->magic = 0;
  // Gives back the reference taken in listener_create. If it was the last one, the manager goes as
  // well.
  ns_slimdmanager_detach(&l->manager);
  // The socket can be null when binding failed. For a listener that was replaced, this drops only
  // its own reference and the replacement keeps the socket open.
  if (l->sock != nullptr) qel_socket_detach(&l->sock);
  (void)qel_mutex_destroy(&l->lock);
  qel_mem_t *mctx = l->mctx;
  qel_mem_put(mctx, l, sizeof(*l));
  qel_mem_detach(&mctx);
}

void ns_slimrlistener_linkcm(ns_slimrlistener_t *listener, ns_slimdclientmgr_t *cm) {
  REQUIRE(QEL_MAGIC_VALID(listener, NS_SLIMRLISTENER_MAGIC));
  qel_list_append(listener->cmgrs, cm, &ns_slimdclientmgr_t::link);
}

void ns_slimrlistener_unlinkcm(ns_slimrlistener_t *listener, ns_slimdclientmgr_t *cm) {
  REQUIRE(QEL_MAGIC_VALID(listener, NS_SLIMRLISTENER_MAGIC));
  // listener_shutdown walks the same list under this lock, so an unlink from another thread waits
  // until that walk is over.
  QEL_LOCK(&listener->lock);
  qel_list_unlink(listener->cmgrs, cm, &ns_slimdclientmgr_t::link);
  QEL_UNLOCK(&listener->lock);
}

namespace {

// The result has one reference, the caller's, and holds one on mgr. It has no socket yet and a
// zeroed address; listener_bind or listener_copysock must fill both before clients start.
qel_result_t listener_create(qel_mem_t *mctx, ns_slimdmanager_t *mgr, ns_slimrlistener_t **listenerp) {
  auto *l = (ns_slimrlistener_t *)qel_mem_get(mctx, sizeof(ns_slimrlistener_t));
  if (l == nullptr) return QEL_R_NOMEMORY;
  RUNTIME_CHECK(qel_mutex_init(&l->lock) == QEL_R_SUCCESS);
  l->mctx = nullptr;
  qel_mem_attach(mctx, &l->mctx);
  std::memset(&l->address, 0, sizeof(l->address));
  // Cleared first because ns_slimdmanager_attach insists on a null target.
  l->manager = nullptr;
  ns_slimdmanager_attach(mgr, &l->manager);
  l->sock = nullptr;
  l->refs = 1;
  l->link.prev = l->link.next = nullptr;
  l->cmgrs.head = l->cmgrs.tail = nullptr;
  l->magic = NS_SLIMRLISTENER_MAGIC;
  *listenerp = l;
  return QEL_R_SUCCESS;
}

qel_result_t listener_bind(ns_slimrlistener_t *l, const qel_sockaddr_t *address) {
  int pf = qel_sockaddr_pf(address);
  // A family the host lacks, or one that is neither IPv4 nor IPv6, is refused before a socket is
  // made and without a log line.
  if ((pf == PF_INET && qel_net_probeipv4() != QEL_R_SUCCESS) ||
      (pf == PF_INET6 && qel_net_probeipv6() != QEL_R_SUCCESS) || (pf != PF_INET && pf != PF_INET6))
    return QEL_R_FAMILYNOSUPPORT;
  l->address = *address;
  // Port 0 is replaced in the stored copy, so the bind, the log lines and later lookups by
  // find_listener all work with the final port.
  if (qel_sockaddr_getport(&l->address) == 0) qel_sockaddr_setport(&l->address, listen_port());
  qel_result_t result = qel_socket_create(ns_g_socketmgr, pf, qel_sockettype_udp, &l->sock);
  if (result != QEL_R_SUCCESS) {
    zavade_log(QEL_LOG_WARNING, msg_socketcreate, qel_result_totext(result));
    return result;
  }
  result = qel_socket_bind(l->sock, &l->address, QEL_SOCKET_REUSEADDRESS);
  if (result != QEL_R_SUCCESS) {
    char text[QEL_SOCKADDR_FORMATSIZE];
    qel_sockaddr_format(&l->address, text, sizeof(text));
    qel_socket_detach(&l->sock);
    zavade_log(QEL_LOG_WARNING, msg_socketbind, text, qel_result_totext(result));
    return result;
  }
  return QEL_R_SUCCESS;
}

// Both listeners then share one socket with a reference each. This has to happen before the old
// listener is detached, or the socket could close in between.
void listener_copysock(ns_slimrlistener_t *oldl, ns_slimrlistener_t *newl) {
  newl->address = oldl->address;
  qel_socket_attach(oldl->sock, &newl->sock);
}

// Tries to make two client managers, but one is enough: if the second create fails, the listener
// runs with the first, and only made == 0 counts as failure. A receive that cannot be started is
// logged and does not change the result.
qel_result_t listener_startclients(ns_slimrlistener_t *l) {
  qel_result_t result = QEL_R_SUCCESS;
  unsigned int made = 0;
  while (made < 2) {
    result = ns_slimdclientmgr_create(l, 2, ns_g_taskmgr);
    if (result != QEL_R_SUCCESS) break;
    made++;
  }
  if (made == 0) return result;
  QEL_LOCK(&l->lock);
  for (ns_slimdclientmgr_t *cm = l->cmgrs.head; cm != nullptr; cm = cm->link.next) {
    result = ns_slimdclient_startrecv(cm);
    if (result != QEL_R_SUCCESS)
      zavade_log(QEL_LOG_ERROR, "could not start slimr client handler: %s", qel_result_totext(result));
  }
  QEL_UNLOCK(&l->lock);
  return QEL_R_SUCCESS;
}

// Only asks the client managers' tasks to shut down. The caller's reference to the listener stays
// and has to be detached separately.
void listener_shutdown(ns_slimrlistener_t *l) {
  QEL_LOCK(&l->lock);
  for (ns_slimdclientmgr_t *cm = l->cmgrs.head; cm != nullptr; cm = cm->link.next) qel_task_shutdown(cm->task);
  QEL_UNLOCK(&l->lock);
}

// The caller must hold listeners_lock. The listener found is borrowed, with no reference added,
// and *listenerp is left untouched when there is no match.
qel_result_t find_listener(const qel_sockaddr_t *address, ns_slimrlistener_t **listenerp) {
  for (ns_slimrlistener_t *l = listeners.head; l != nullptr; l = l->link.next) {
    if (qel_sockaddr_equal(&l->address, address)) {
      *listenerp = l;
      return QEL_R_SUCCESS;
    }
  }
  return QEL_R_NOTFOUND;
}

// Reports an error only when the listener cannot be created. If binding or starting clients fails,
// the new listener is dropped and success is returned, so one unusable address does not stop the
// rest of the load.
qel_result_t configure_listener(const qel_sockaddr_t *address, ns_slimdmanager_t *mgr, qel_mem_t *mctx,
                                listenerlist_t *newlist) {
  char text[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(address, text, sizeof(text));
  ns_slimrlistener_t *oldl = nullptr;
  (void)find_listener(address, &oldl);
  ns_slimrlistener_t *l = nullptr;
  qel_result_t result = listener_create(mctx, mgr, &l);
  if (result != QEL_R_SUCCESS) {
    zavade_log(QEL_LOG_WARNING, msg_configure, text, qel_result_totext(result));
    return result;
  }
  if (oldl != nullptr) {
    listener_copysock(oldl, l);
  } else if (listener_bind(l, address) != QEL_R_SUCCESS) {
    ns_slimrlistener_detach(&l);
    return QEL_R_SUCCESS;
  }
  result = listener_startclients(l);
  if (result != QEL_R_SUCCESS) {
    zavade_log(QEL_LOG_WARNING, msg_start, text, qel_result_totext(result));
    ns_slimrlistener_detach(&l);
    return QEL_R_SUCCESS;
  }
  // The old listener is retired only once its replacement has started clients. Unlinking it here
  // also keeps it out of the final sweep in ns_zavade_configure, which would report the address as
  // no longer in use.
  if (oldl != nullptr) {
    qel_list_unlink(listeners, oldl, &ns_slimrlistener_t::link);
    listener_shutdown(oldl);
    ns_slimrlistener_detach(&oldl);
  } else {
    // Formatted again because listener_bind may have put the default port in place of 0.
    qel_sockaddr_format(&l->address, text, sizeof(text));
    zavade_log(QEL_LOG_NOTICE, msg_listening, text);
  }
  qel_list_append(*newlist, l, &ns_slimrlistener_t::link);
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t ns_zavade_configure(qel_mem_t *mctx, const cfg_obj_t *config) {
  REQUIRE(mctx != nullptr && config != nullptr);
  RUNTIME_CHECK(pthread_once(&once, initialize_mutex) == 0);
  listenerlist_t newlist = {nullptr, nullptr};

  const cfg_obj_t *slimrs = nullptr;
  if (cfg_map_get(config, "slimr", &slimrs) != QEL_R_SUCCESS) return QEL_R_SUCCESS;

  qel_result_t result = QEL_R_SUCCESS;
  ns_slimdmanager_t *mgr = nullptr;
  qel_sockaddr_t *addrs = nullptr;
  std::uint32_t count = 0;
  QEL_LOCK(&listeners_lock);
  for (const cfg_listelt_t *e = cfg_list_first(slimrs); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *slimr = cfg_listelt_value(e);
    // The mgr pointer must be null on entry to the create call; the detach at the end of each
    // round sees to that.
    result = ns_slimdmanager_create(mctx, slimr, &mgr);
    if (result != QEL_R_SUCCESS) break;
    const cfg_obj_t *listenon = nullptr;
    if (cfg_map_get(slimr, "listen-on", &listenon) == QEL_R_SUCCESS) {
      result = ns_config_getiplist(config, listenon, listen_port(), mctx, &addrs, &count);
      if (result != QEL_R_SUCCESS) break;
      for (std::uint32_t i = 0; i < count && result == QEL_R_SUCCESS; i++)
        result = configure_listener(&addrs[i], mgr, mctx, &newlist);
      // Released before the result is acted on, so that a failed address does not leak the list.
      if (addrs != nullptr) ns_config_putiplist(mctx, &addrs, count);
      if (result != QEL_R_SUCCESS) break;
    } else {
      // With no listen-on, the statement gets a single listener on the IPv4 loopback address.
      struct in_addr loopback;
      loopback.s_addr = htonl(INADDR_LOOPBACK);
      qel_sockaddr_t sa;
      qel_sockaddr_fromin(&sa, &loopback, listen_port());
      result = configure_listener(&sa, mgr, mctx, &newlist);
      if (result != QEL_R_SUCCESS) break;
    }
    // Listeners made in this round hold their own references, so this one can go. If none was
    // made, the manager is freed here.
    ns_slimdmanager_detach(&mgr);
  }

  if (result == QEL_R_SUCCESS) {
    // What is still on the list found no replacement, since configure_listener unlinks each
    // listener it replaces. With A and B running and B and C configured, B has moved over, C is
    // newly bound, and A is left to be closed here. After an error this sweep is skipped and the
    // old listeners not yet replaced stay.
    while (listeners.head != nullptr) {
      ns_slimrlistener_t *l = listeners.head;
      qel_list_unlink(listeners, l, &ns_slimrlistener_t::link);
      char text[QEL_SOCKADDR_FORMATSIZE];
      // The text is made before the detach, which may free the listener together with its address.
      qel_sockaddr_format(&l->address, text, sizeof(text));
      listener_shutdown(l);
      ns_slimrlistener_detach(&l);
      zavade_log(QEL_LOG_NOTICE, msg_nolonger, text);
    }
  }
  // Runs after an error too, so listeners that were already started stay on the global list, where
  // the next load and shutdown can find them.
  while (newlist.head != nullptr) {
    ns_slimrlistener_t *l = newlist.head;
    qel_list_unlink(newlist, l, &ns_slimrlistener_t::link);
    qel_list_append(listeners, l, &ns_slimrlistener_t::link);
  }
  // Non-null only when a break left the loop before the detach at its end.
  if (mgr != nullptr) ns_slimdmanager_detach(&mgr);
  QEL_UNLOCK(&listeners_lock);
  return result;
}

void ns_zavade_shutdown(void) {
  // Shutdown can come without an earlier configure, so the mutex must be set up here as well.
  RUNTIME_CHECK(pthread_once(&once, initialize_mutex) == 0);
  QEL_LOCK(&listeners_lock);
  while (listeners.head != nullptr) {
    ns_slimrlistener_t *l = listeners.head;
    qel_list_unlink(listeners, l, &ns_slimrlistener_t::link);
    // Drops the list's reference only. A listener that is still referenced elsewhere lives on
    // until that reference is detached too.
    ns_slimrlistener_detach(&l);
  }
  QEL_UNLOCK(&listeners_lock);
}
