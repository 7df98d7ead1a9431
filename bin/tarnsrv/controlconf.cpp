// The control channel's listeners, their keys and their connections: the
// controls statements (or the built-in defaults and the control key file)
// become listeners on TCP and UNIX-domain sockets; every accepted connection
// reads signed requests, checks them, runs their command and sends a signed
// reply carrying the connection's nonce. Everything runs on the server task.

#include <tarnsrv/control.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <cfg/grammar.h>
#include <cfg/log.h>
#include <dns/acl.h>
#include <qel/assertions.h>
#include <qel/base64.h>
#include <qel/error.h>
#include <qel/list.h>
#include <qel/net.h>
#include <qel/netaddr.h>
#include <qel/random.h>
#include <qel/socket.h>
#include <qel/stdtime.h>
#include <qel/timer.h>
#include <qelcc/cc.h>
#include <qelcc/ccmsg.h>
#include <qelcc/symtab.h>
#include <tarn9/check.h>

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

// The four-byte length prefix of a reply counts against this too, which leaves 2044 bytes for the
// signed body made by build_reply.
constexpr unsigned int kMaxMessage = 2048;  // requests read and replies sent
// Room for a handler's text. It is half of kMaxMessage, which leaves the other half for the rest
// of the reply's fields and its signature.
constexpr unsigned int kReplyText = 1024;
// Bounds both the decode buffer in set_secret and the copy in control_recvmessage. The two must
// stay equal, or verify_request could copy a longer secret than its caller has room for.
constexpr unsigned int kMaxSecret = 1024;
// Seconds by which a request's _tim may differ from the server's clock, in either direction.
constexpr unsigned int kClockSkew = 300;
constexpr unsigned int kConnectionLife = 60;  // seconds from accept, busy or not
constexpr unsigned int kReplyLife = 60;

// An intrusive list (qel/list.h) of elements linked through `link`.
template <typename T>
struct ctl_list {
  // The list holds bare pointers and has no destructor. Copying it copies head and tail, and both
  // copies then name the same elements; update_listener relies on this to hand a key list over.
  T *head = nullptr;
  T *tail = nullptr;
  bool empty() const { return head == nullptr; }
  void append(T *e) { qel_list_append(*this, e, &T::link); }
  void unlink(T *e) { qel_list_unlink(*this, e, &T::link); }
  // Moves the elements of other to the end of this list, keeping their order. Each is unlinked
  // before it is appended, because an element has a single link and cannot be in two lists. The
  // other list ends empty.
  void appendlist(ctl_list &other) {
    while (T *e = other.head) {
      other.unlink(e);
      append(e);
    }
  }
};

struct control_listener_t;

// A key as one listener holds it. Name and secret are copies in the listener's memory context, so
// they outlive the configuration they came from. The secret is null until set_secret has filled it
// in.
struct controlkey_t {
  char *keyname;
  unsigned char *secret;
  // Also the size of the allocation behind secret, which has to be given back to qel_mem_put.
  unsigned int secretlen;
  QEL_LINK(controlkey_t) link;
};
using controlkeylist_t = ctl_list<controlkey_t>;

// One accepted connection, owned by its listener. It has one operation under way at a time: a
// read, the command, the send of the reply, then the next read. The flags below tell
// maybe_free_connection which of these it would interrupt.
struct control_connection_t {
  qel_socket_t *sock;
  qelcc_ccmsg_t ccmsg;
  // True from qelcc_ccmsg_init until the invalidation, so that the invalidation happens once,
  // whichever path ends the connection.
  bool ccmsg_valid;
  // Set once a reply has been queued and cleared by control_senddone.
  bool sending;
  bool running;  // its command runs now (a reload inside it may stop the listener)
  bool closing;  // a completion that finds this closes instead of going on
  qel_timer_t *timer;
  // Holds the reply while it is being sent, so it has to live here and not on the stack of
  // control_recvmessage. One buffer is enough, since the next request is read only after the send
  // has completed.
  unsigned char buffer[kMaxMessage];
  control_listener_t *listener;
  // Zero means that none has been chosen yet. The first accepted request causes one to be drawn,
  // the replies carry it, and check_request demands it back from later requests on this
  // connection.
  std::uint32_t nonce;
  QEL_LINK(control_connection_t) link;
};

// A listening socket with its keys, access list and connections. shutdown_listener takes it out of
// the controls' list at once, but the record stays until the pending accept and the last
// connection are gone.
struct control_listener_t {
  ns_controls_t *controls;
  qel_mem_t *mctx;
  qel_task_t *task;
  qel_sockaddr_t address;
  qel_socket_t *sock;
  dns_acl_t *acl;
  // True while an accept is pending. The record must not be freed then, because the completion
  // carries a pointer to it.
  bool listening;
  // Set when the listener stops, or when its setup fails, and not cleared again.
  bool exiting;
  controlkeylist_t keys;
  ctl_list<control_connection_t> connections;
  qel_sockettype_t type;
  // The values last applied to the path of a UNIX-domain socket; update_listener compares them
  // with the new statement. They stay zero for TCP.
  std::uint32_t perm, owner, group;
  QEL_LINK(control_listener_t) link;
};

}  // namespace

struct ns_controls {
  ns_server_t *server;
  // The listeners in service. One that is stopping is no longer here, although its record may
  // still wait for completions.
  ctl_list<control_listener_t> listeners;
  bool shuttingdown;
  // Used by check_request to recognise repeated requests. It belongs to the controls and not to a
  // listener, so a request seen on one listener is recognised on another, and the table survives a
  // reconfiguration.
  qelcc_symtab_t *symtab;
};

namespace {

// The attribute lets the compiler check the arguments against fmt, which is parameter 2, with the
// values starting at 3.
void ctl_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ctl_log(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL, level, fmt, ap);
  va_end(ap);
}

// Leaves printable text in buf in every case: a null socket or a peer address that cannot be had
// gives a placeholder, so the error paths can call it without checks of their own.
void peer_text(qel_socket_t *sock, char *buf, unsigned int size) {
  qel_sockaddr_t peer{};
  if (sock != nullptr && qel_socket_getpeername(sock, &peer) == QEL_R_SUCCESS)
    qel_sockaddr_format(&peer, buf, size);
  else
    std::snprintf(buf, size, "%s", "<unknown address>");
}

// ---- keys ----

void free_controlkey(controlkey_t *key, qel_mem_t *mctx) {
  // Either pointer may still be null in a half-built key. The secret is wiped with OPENSSL_cleanse
  // because a plain memset on memory about to be released may be optimised away.
  if (key->keyname != nullptr) qel_mem_free(mctx, key->keyname);
  if (key->secret != nullptr) {
    OPENSSL_cleanse(key->secret, key->secretlen);
    qel_mem_put(mctx, key->secret, key->secretlen);
  }
  qel_mem_put(mctx, key, sizeof(*key));
}

// Leaves the list empty and ready for reuse. The unlinking comes before the freeing because the
// link is inside the key.
void free_controlkeylist(controlkeylist_t *keylist, qel_mem_t *mctx) {
  while (controlkey_t *key = keylist->head) {
    keylist->unlink(key);
    free_controlkey(key, mctx);
  }
}

// Makes a key that has a name but no secret. The memory is raw, so placement new clears it first;
// otherwise free_controlkey could follow a garbage secret pointer. Null is returned if either
// allocation fails, and nothing is left behind.
controlkey_t *new_controlkey(const char *name, qel_mem_t *mctx) {
  auto *key = (controlkey_t *)qel_mem_get(mctx, sizeof(controlkey_t));
  if (key == nullptr) return nullptr;
  new (key) controlkey_t{};
  key->keyname = qel_mem_strdup(mctx, name);
  if (key->keyname == nullptr) {
    qel_mem_put(mctx, key, sizeof(*key));
    return nullptr;
  }
  return key;
}

// The decoded secret into the key's own memory; the decode buffer is wiped.
qel_result_t set_secret(controlkey_t *key, const char *secretstr, qel_mem_t *mctx, bool *nomemory) {
  unsigned char raw[kMaxSecret];
  qel_buffer_t b;
  qel_buffer_init(&b, raw, sizeof(raw));
  *nomemory = false;
  qel_result_t result = qel_base64_decodestring(secretstr, &b);
  if (result == QEL_R_SUCCESS) {
    // The size is that of the decoded bytes, not of the text: 24 base64 characters that encode a
    // 16-byte secret give an allocation of 16.
    key->secret = (unsigned char *)qel_mem_get(mctx, b.used);
    // Reported through nomemory as well as the result, because register_keys then gives up on the
    // remaining keys, whereas an undecodable secret costs only its own key.
    if (key->secret == nullptr) {
      *nomemory = true;
      result = QEL_R_NOMEMORY;
    } else {
      std::memcpy(key->secret, raw, b.used);
      key->secretlen = b.used;
    }
  }
  OPENSSL_cleanse(raw, sizeof(raw));
  return result;
}

const char *keystmt_name(const cfg_obj_t *key) { return cfg_obj_asstring(cfg_map_getname(key)); }

// A field that is not set gives an empty string instead of null, so callers can pass the result on
// or print it without a test. A string that was found belongs to the configuration object.
const char *keystmt_field(const cfg_obj_t *key, const char *field) {
  const cfg_obj_t *obj = nullptr;
  (void)cfg_map_get(key, field, &obj);
  return obj != nullptr ? cfg_obj_asstring(obj) : "";
}

// Asks only whether the algorithm is known; the name and the bits that come with the answer are
// dropped.
bool algorithm_ok(const char *algorithm) {
  const dns_name_t *name = nullptr;
  std::uint16_t bits = 0;
  return ns_config_getkeyalgorithm(algorithm, &name, &bits) == QEL_R_SUCCESS;
}

// Names are compared without regard to case and the first match wins. When there is none, *objp is
// left untouched.
qel_result_t cfgkeylist_find(const cfg_obj_t *keylist, const char *keyname, const cfg_obj_t **objp) {
  for (const cfg_listelt_t *elt = cfg_list_first(keylist); elt != nullptr; elt = cfg_list_next(elt)) {
    const cfg_obj_t *obj = cfg_listelt_value(elt);
    if (strcasecmp(keystmt_name(obj), keyname) == 0) {
      *objp = obj;
      return QEL_R_SUCCESS;
    }
  }
  return QEL_R_NOTFOUND;
}

// The element's key names and the configuration's key statements, when both
// exist; otherwise neither, and the control key file applies. Names listed
// in a configuration without any key statement are reported, since the
// element's keys clause is then not in force.
void get_key_info(const cfg_obj_t *config, const cfg_obj_t *control, const char *socktext,
                  const cfg_obj_t **global_keylistp, const cfg_obj_t **control_keylistp) {
  *global_keylistp = nullptr;
  *control_keylistp = nullptr;
  // The built-in default listeners pass null for both, which selects the control key file.
  if (config == nullptr || control == nullptr) return;
  const cfg_obj_t *names = cfg_tuple_get(control, "keys");
  // A keys clause that is absent, void or empty counts as no list at all, and nothing is logged
  // for it.
  if (names == nullptr || cfg_obj_isvoid(names) || cfg_list_length(names) == 0) return;
  const cfg_obj_t *keys = nullptr;
  if (cfg_map_get(config, "key", &keys) != QEL_R_SUCCESS || keys == nullptr) {
    for (const cfg_listelt_t *elt = cfg_list_first(names); elt != nullptr; elt = cfg_list_next(elt))
      cfg_obj_log(control, ns_g_lctx, QEL_LOG_WARNING, "couldn't find key '%s' for use with command channel %s",
                  cfg_obj_asstring(cfg_listelt_value(elt)), socktext);
    return;
  }
  *global_keylistp = keys;
  *control_keylistp = names;
}

// Turns the listed names into keys without secrets, which register_keys must then fill in. It is
// all or nothing: when memory runs out, the keys made so far are freed and the list is left empty.
qel_result_t controlkeylist_fromcfg(const cfg_obj_t *keylist, qel_mem_t *mctx, controlkeylist_t *keys) {
  for (const cfg_listelt_t *elt = cfg_list_first(keylist); elt != nullptr; elt = cfg_list_next(elt)) {
    controlkey_t *key = new_controlkey(cfg_obj_asstring(cfg_listelt_value(elt)), mctx);
    if (key == nullptr) {
      free_controlkeylist(keys, mctx);
      return QEL_R_NOMEMORY;
    }
    keys->append(key);
  }
  return QEL_R_SUCCESS;
}

// Completes the keys made by controlkeylist_fromcfg and removes those it cannot complete, so that
// each key left has the secret verify_request needs. Problems are only logged, and the caller goes
// on with a list that may be shorter or empty. With names a, b and c and no statement for b, the
// list ends as a and c.
void register_keys(const cfg_obj_t *control, const cfg_obj_t *keylist, controlkeylist_t *keys, qel_mem_t *mctx,
                   const char *socktext) {
  controlkey_t *next = nullptr;
  for (controlkey_t *key = keys->head; key != nullptr; key = next) {
    // Taken before the body, which may free key.
    next = key->link.next;
    const cfg_obj_t *keydef = nullptr;
    if (cfgkeylist_find(keylist, key->keyname, &keydef) != QEL_R_SUCCESS) {
      cfg_obj_log(control, ns_g_lctx, QEL_LOG_WARNING, "couldn't find key '%s' for use with command channel %s",
                  key->keyname, socktext);
      keys->unlink(key);
      free_controlkey(key, mctx);
      continue;
    }
    const char *algorithm = keystmt_field(keydef, "algorithm");
    if (!algorithm_ok(algorithm)) {
      cfg_obj_log(control, ns_g_lctx, QEL_LOG_WARNING,
                  "unsupported algorithm '%s' in key '%s' for use with command channel %s", algorithm, key->keyname,
                  socktext);
      keys->unlink(key);
      free_controlkey(key, mctx);
      continue;
    }
    bool nomemory = false;
    qel_result_t result = set_secret(key, keystmt_field(keydef, "secret"), mctx, &nomemory);
    if (nomemory) {
      cfg_obj_log(keydef, ns_g_lctx, QEL_LOG_WARNING, "couldn't register key '%s': out of memory", key->keyname);
      // The keys from this one on have no secret yet and must not be left for verify_request, so
      // all of them go. The ones before it are complete and stay: with four keys and a failure at
      // the third, two remain.
      for (controlkey_t *k = key; k != nullptr; k = next) {
        next = k->link.next;
        keys->unlink(k);
        free_controlkey(k, mctx);
      }
      return;
    }
    if (result != QEL_R_SUCCESS) {
      cfg_obj_log(keydef, ns_g_lctx, QEL_LOG_WARNING, "secret for key '%s' on command channel %s: %s", key->keyname,
                  socktext, qel_result_totext(result));
      keys->unlink(key);
      free_controlkey(key, mctx);
    }
  }
}

// Reads the one key of the control key file, which serves listeners without a usable key list of
// their own. Success does not promise a key: an unsupported algorithm also returns success and
// adds nothing. Other failures come back as the result.
qel_result_t get_tarnctlkey(qel_mem_t *mctx, controlkeylist_t *keys) {
  // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
  // variable in the same scope. The null values tell the cleanup what has been made.
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *config = nullptr;
  const cfg_obj_t *key = nullptr;
  controlkey_t *keyid = nullptr;
  bool nomemory = false;
  const char *algorithm;
  qel_result_t result = cfg_parser_create(mctx, ns_g_lctx, &parser);
  if (result != QEL_R_SUCCESS) return result;
  result = cfg_parse_file(parser, ns_g_keyfile, &cfg_type_tarnctlkey, &config);
  if (result != QEL_R_SUCCESS) goto cleanup;
  if (cfg_map_get(config, "key", &key) != QEL_R_SUCCESS || key == nullptr) {
    result = QEL_R_NOTFOUND;
    goto cleanup;
  }
  keyid = new_controlkey(keystmt_name(key), mctx);
  if (keyid == nullptr) {
    result = QEL_R_NOMEMORY;
    goto cleanup;
  }
  result = tarn9_check_key(key, ns_g_lctx);
  if (result != QEL_R_SUCCESS) goto cleanup;
  algorithm = keystmt_field(key, "algorithm");
  if (!algorithm_ok(algorithm)) {
    cfg_obj_log(key, ns_g_lctx, QEL_LOG_WARNING, "unsupported algorithm '%s' in key '%s' for use with command channel",
                algorithm, keyid->keyname);
    goto cleanup;  // success, and no key
  }
  result = set_secret(keyid, keystmt_field(key, "secret"), mctx, &nomemory);
  if (nomemory) {
    cfg_obj_log(key, ns_g_lctx, QEL_LOG_WARNING, "couldn't register key '%s': out of memory", keyid->keyname);
  } else if (result != QEL_R_SUCCESS) {
    cfg_obj_log(key, ns_g_lctx, QEL_LOG_WARNING, "secret for key '%s' on command channel: %s", keyid->keyname,
                qel_result_totext(result));
  } else {
    // The list owns the key from here on, so the pointer is cleared to keep the cleanup from
    // freeing it.
    keys->append(keyid);
    keyid = nullptr;
  }
cleanup:
  if (keyid != nullptr) free_controlkey(keyid, mctx);
  // The parsed objects are released through the parser, so the parser goes last. The pointers key
  // and algorithm refer to that configuration and must not be used after this.
  if (config != nullptr) cfg_obj_destroy(parser, &config);
  cfg_parser_destroy(&parser);
  return result;
}

// ---- connections ----

void control_recvmessage(qel_task_t *task, qel_event_t *event);
void control_senddone(qel_task_t *task, qel_event_t *event);
void control_timeout(qel_task_t *task, qel_event_t *event);
void maybe_free_listener(control_listener_t *listener);

void log_invalid(qelcc_ccmsg_t *ccmsg, qel_result_t result) {
  char socktext[QEL_SOCKADDR_FORMATSIZE];
  peer_text(ccmsg->sock, socktext, sizeof(socktext));
  ctl_log(QEL_LOG_ERROR, "invalid command from %s: %s", socktext, qel_result_totext(result));
}

// Frees the record only when nothing is pending on it; otherwise cancels
// what is pending (or, while its command runs, only marks it), and the
// completion that follows closes it for good.
void maybe_free_connection(control_connection_t *conn) {
  control_listener_t *listener = conn->listener;
  // The first call drops the life timer; a later call from a completion finds it null.
  if (conn->timer != nullptr) qel_timer_detach(&conn->timer);
  conn->closing = true;
  // The command was called by control_recvmessage, which still uses conn when it returns. It looks
  // at closing then and ends the connection itself.
  if (conn->running) return;
  // The cancel does not finish the read here. control_recvmessage is still to come; it finds
  // closing set and returns through close_connection. Freeing the record now would leave that
  // completion with a dangling pointer.
  if (conn->ccmsg_valid && conn->ccmsg.reading) {
    qelcc_ccmsg_cancelread(&conn->ccmsg);
    return;
  }
  // The same for a reply under way, whose bytes are still in conn->buffer; control_senddone does
  // the rest.
  if (conn->sending) {
    qel_socket_cancel(conn->sock, listener->task, QEL_SOCKCANCEL_SEND);
    return;
  }
  if (conn->ccmsg_valid) {
    qelcc_ccmsg_invalidate(&conn->ccmsg);
    conn->ccmsg_valid = false;
  }
  if (conn->sock != nullptr) qel_socket_detach(&conn->sock);
  // Only the connection goes here. The callers follow up with maybe_free_listener themselves,
  // because shutdown_listener is still walking this list when it calls.
  listener->connections.unlink(conn);
  qel_mem_put(listener->mctx, conn, sizeof(*conn));
}

// The end of a connection from one of its completions (nothing pending).
void close_connection(control_connection_t *conn) {
  // Kept in a local because conn is gone by the time the listener is looked at.
  control_listener_t *listener = conn->listener;
  // With the ccmsg invalidated, and neither sending nor running set, maybe_free_connection passes
  // its early returns and frees the record. The caller must not touch conn or its listener
  // afterwards.
  if (conn->sock != nullptr) qel_socket_detach(&conn->sock);
  if (conn->ccmsg_valid) {
    qelcc_ccmsg_invalidate(&conn->ccmsg);
    conn->ccmsg_valid = false;
  }
  maybe_free_connection(conn);
  maybe_free_listener(listener);
}

// The completion gets conn as its argument, so the record has to stay allocated until
// control_recvmessage has run.
qel_result_t start_read(control_connection_t *conn) {
  return qelcc_ccmsg_readmessage(&conn->ccmsg, conn->listener->task, control_recvmessage, conn);
}

void reply_failed(control_connection_t *conn, qel_result_t result) {
  char socktext[QEL_SOCKADDR_FORMATSIZE];
  peer_text(conn->sock, socktext, sizeof(socktext));
  ctl_log(QEL_LOG_WARNING, "error sending command response to %s: %s", socktext, qel_result_totext(result));
}

// Verifies the request with the listener's keys in order; on success the
// secret of the key that verified it is copied to secret (*secretlen bytes).
qel_result_t verify_request(control_connection_t *conn, qelcc_sexpr_t **requestp, unsigned char *secret,
                            unsigned int *secretlen) {
  // Only an authentication failure moves on to the next key; another error ends the search with
  // that error. An empty key list refuses every request.
  for (controlkey_t *key = conn->listener->keys.head; key != nullptr; key = key->link.next) {
    qelcc_region_t source;
    // Set up again for each key, because qelcc_cc_fromwire receives a pointer to the region and
    // may move its start.
    qelcc_ccmsg_toregion(&conn->ccmsg, &source);
    qelcc_region_t keyregion = {key->secret, key->secret + key->secretlen};
    qel_result_t result = qelcc_cc_fromwire(&source, requestp, &keyregion);
    if (result == QELCC_R_AUTHFAIL) continue;
    if (result == QEL_R_SUCCESS) {
      // Copied, not pointed to, because the command may be a reload, in which update_listener
      // frees the listener's keys before the reply is signed. The caller's array has kMaxSecret
      // bytes, the same bound as in set_secret.
      std::memcpy(secret, key->secret, key->secretlen);
      *secretlen = key->secretlen;
    }
    return result;
  }
  return QELCC_R_AUTHFAIL;
}

// The checks of a verified request before its command may run.
qel_result_t check_request(control_connection_t *conn, qelcc_sexpr_t *request, std::uint32_t now) {
  // A reply is signed with the same key as a request and would verify too, so it is turned away
  // before it can be taken for a command.
  if (qelcc_cc_isreply(request)) return QEL_R_FAILURE;
  qelcc_sexpr_t *ctrl = qelcc_alist_lookup(request, "_ctrl");
  if (ctrl == nullptr) return QEL_R_FAILURE;
  std::uint32_t sent = 0, exp = 0, nonce = 0;
  if (qelcc_cc_lookupuint32(ctrl, "_tim", &sent) != QEL_R_SUCCESS) return QEL_R_FAILURE;
  // Both ends of the window are accepted. With now at 10000, a request sent at 9700 or 10300
  // passes, while 9699 and 10301 are refused.
  if (sent + kClockSkew < now || sent - kClockSkew > now) return QELCC_R_TIMESKEW;
  // The field is optional. A request is still good in the very second it names and is refused from
  // the next one on.
  if (qelcc_cc_lookupuint32(ctrl, "_exp", &exp) == QEL_R_SUCCESS && now > exp) return QELCC_R_EXPIRED;
  qelcc_symtab_t *symtab = conn->listener->controls->symtab;
  // Outdated entries are cleared before the lookup, which keeps the table from growing with each
  // request.
  qelcc_cc_cleansymtab(symtab, now);
  qel_result_t result = qelcc_cc_checkdup(symtab, request, now);
  if (result == QEL_R_EXISTS) return QELCC_R_REPLAY;
  if (result != QEL_R_SUCCESS) return result;
  // The first request on a connection is exempt, because the client learns the nonce only from the
  // first reply.
  if (conn->nonce != 0 &&
      (qelcc_cc_lookupuint32(ctrl, "_nonce", &nonce) != QEL_R_SUCCESS || nonce != conn->nonce))
    return QELCC_R_AUTHFAIL;
  return QEL_R_SUCCESS;
}

// The signed reply, with its length prefix, in the connection's buffer.
qel_result_t build_reply(control_connection_t *conn, qelcc_sexpr_t *request, std::uint32_t now,
                         qel_result_t eresult, const char *text, const qelcc_region_t *secret,
                         unsigned int *lengthp) {
  qelcc_sexpr_t *response = nullptr;
  qel_result_t result = qelcc_cc_createresponse(request, now, now + kReplyLife, &response);
  if (result != QEL_R_SUCCESS) return result;
  qelcc_sexpr_t *data = qelcc_alist_lookup(response, "_data");
  qelcc_sexpr_t *ctrl = qelcc_alist_lookup(response, "_ctrl");
  // The body starts behind four bytes kept free for its length, which is known only once the body
  // has been written.
  qelcc_region_t r = {conn->buffer + 4, conn->buffer + sizeof(conn->buffer)};
  // These tests do the work: each one adds its entry, and the chain goes on to the next test as
  // long as that succeeds. A failed command that also produced text thus gets both err and text.
  // The signing stands last because it has to cover all of the entries.
  if (eresult != QEL_R_SUCCESS && data != nullptr &&
      qelcc_cc_definestring(data, "err", qel_result_totext(eresult)) == nullptr)
    result = QEL_R_NOMEMORY;
  else if (text[0] != '\0' && data != nullptr && qelcc_cc_definestring(data, "text", text) == nullptr)
    result = QEL_R_NOMEMORY;
  else if (ctrl == nullptr)
    result = QEL_R_FAILURE;
  else if (qelcc_cc_defineuint32(ctrl, "_nonce", conn->nonce) == nullptr)
    result = QEL_R_NOMEMORY;
  else
    result = qelcc_cc_towire(response, &r, secret);
  qelcc_sexpr_free(&response);
  if (result != QEL_R_SUCCESS) return result;
  // By now qelcc_cc_towire has moved r.start to the end of the body. A body of 300 bytes gives the
  // prefix 0, 0, 1, 44, most significant byte first, and a total of 304 to send.
  std::uint32_t len = (std::uint32_t)(r.start - (conn->buffer + 4));
  conn->buffer[0] = (unsigned char)(len >> 24);
  conn->buffer[1] = (unsigned char)(len >> 16);
  conn->buffer[2] = (unsigned char)(len >> 8);
  conn->buffer[3] = (unsigned char)len;
  *lengthp = len + 4;
  return QEL_R_SUCCESS;
}

// Takes one request from the completed read to the queued reply. A read, verification or check
// that fails ends the connection without a reply; only a failure of the command itself is sent
// back, as err. After a queued reply, control_senddone carries on.
void control_recvmessage(qel_task_t *task, qel_event_t *event) {
  auto *conn = (control_connection_t *)event->ev_arg;
  control_listener_t *listener = conn->listener;
  qelcc_sexpr_t *request = nullptr;
  unsigned char secret[kMaxSecret];
  unsigned int secretlen = 0;
  qel_result_t result = conn->ccmsg.result;
  qel_event_free(&event);

  // Tested before the result, so a message that arrived just as the connection was being closed is
  // dropped without running its command.
  if (listener->controls->shuttingdown || conn->closing) goto cleanup;
  if (result != QEL_R_SUCCESS) {
    // A peer that goes away, even inside a message, is no invalid command.
    if (result != QEL_R_EOF && result != QEL_R_CANCELED && result != QEL_R_UNEXPECTEDEND)
      log_invalid(&conn->ccmsg, result);
    goto cleanup;
  }
  result = verify_request(conn, &request, secret, &secretlen);
  if (result != QEL_R_SUCCESS) {
    log_invalid(&conn->ccmsg, result);
    goto cleanup;
  }
  {
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    result = check_request(conn, request, now);
    if (result != QEL_R_SUCCESS) {
      log_invalid(&conn->ccmsg, result);
      goto cleanup;
    }
    while (conn->nonce == 0) conn->nonce = qel_random_get();

    // One byte beyond the handlers' room keeps the text terminated.
    char textarray[kReplyText + 1] = {};
    qel_buffer_t text;
    qel_buffer_init(&text, textarray, kReplyText);
    // While this is set, maybe_free_connection only marks the record, even if the command stops
    // this very listener. The listener survives as well, because this connection is still in its
    // list.
    conn->running = true;
    qel_result_t eresult = ns_control_docommand(request, &text);
    conn->running = false;
    if (conn->closing) goto cleanup;  // its listener stopped while the command ran
    // build_reply goes by the first character and not by the count, so text that a handler wrote
    // and then discarded must be cut off here.
    if (text.used == 0) textarray[0] = '\0';

    qelcc_region_t secretregion = {secret, secret + secretlen};
    unsigned int length = 0;
    result = build_reply(conn, request, now, eresult, textarray, &secretregion, &length);
    if (result == QEL_R_SUCCESS) {
      qel_region_t region = {conn->buffer, length};
      result = qel_socket_send(conn->sock, &region, task, control_senddone, conn);
    }
    if (result != QEL_R_SUCCESS) {
      reply_failed(conn, result);
      goto cleanup;
    }
    // Set only when a send has really been queued. On the failure path it must stay false, or
    // close_connection would wait for a completion that does not come. control_senddone runs on
    // this same task, so it cannot get in before this line.
    conn->sending = true;
  }
  qelcc_sexpr_free(&request);
  OPENSSL_cleanse(secret, sizeof(secret));
  return;

cleanup:
  qelcc_sexpr_free(&request);
  OPENSSL_cleanse(secret, sizeof(secret));
  close_connection(conn);
}

// Keeps the connection in use for further requests: when the reply is out, the next read starts,
// until the peer leaves, something fails or the life timer fires. A failed send is logged, and the
// read is tried all the same.
void control_senddone(qel_task_t *, qel_event_t *event) {
  auto *sevent = (qel_socketevent_t *)event;
  auto *conn = (control_connection_t *)event->ev_arg;
  qel_result_t result = sevent->result;
  INSIST(conn->sending);
  conn->sending = false;
  qel_event_free(&event);
  if (result == QEL_R_CANCELED || conn->closing || conn->listener->controls->shuttingdown) {
    close_connection(conn);
    return;
  }
  if (result != QEL_R_SUCCESS) reply_failed(conn, result);
  if (start_read(conn) != QEL_R_SUCCESS) close_connection(conn);
}

// Fires once, whether the connection is then reading or sending. It cannot interrupt a command,
// since both run on the server task. The listener is fetched first because conn may be freed by
// the first of the two calls.
void control_timeout(qel_task_t *, qel_event_t *event) {
  auto *conn = (control_connection_t *)event->ev_arg;
  control_listener_t *listener = conn->listener;
  qel_event_free(&event);
  maybe_free_connection(conn);
  maybe_free_listener(listener);
}

// Takes over sock only on success. On failure the caller still owns it and has to detach it.
qel_result_t newconnection(control_listener_t *listener, qel_socket_t *sock) {
  auto *conn = (control_connection_t *)qel_mem_get(listener->mctx, sizeof(control_connection_t));
  if (conn == nullptr) return QEL_R_NOMEMORY;
  new (conn) control_connection_t{};
  conn->sock = sock;
  qelcc_ccmsg_init(listener->mctx, sock, &conn->ccmsg);
  conn->ccmsg_valid = true;
  conn->listener = listener;

  qel_interval_t interval;
  qel_interval_set(&interval, kConnectionLife, 0);
  qel_result_t result = qel_timer_create(ns_g_timermgr, qel_timertype_once, nullptr, &interval, listener->task,
                                         control_timeout, conn, &conn->timer);
  if (result == QEL_R_SUCCESS) result = start_read(conn);
  if (result != QEL_R_SUCCESS) {
    // The record is not in the connections list yet and no read is pending, so it is released
    // directly. maybe_free_connection would unlink it and would also detach the socket that the
    // caller is about to detach.
    qelcc_ccmsg_invalidate(&conn->ccmsg);
    if (conn->timer != nullptr) qel_timer_detach(&conn->timer);
    qel_mem_put(listener->mctx, conn, sizeof(*conn));
    return result;
  }
  qelcc_ccmsg_setmaxsize(&conn->ccmsg, kMaxMessage);
  listener->connections.append(conn);
  return QEL_R_SUCCESS;
}

// ---- listeners ----

void shutdown_listener(control_listener_t *listener);
void control_newconn(qel_task_t *task, qel_event_t *event);

// Queues a single accept; control_newconn queues the next one. The flag is set only on success,
// because the shutdown waits for a completion whenever it is set.
qel_result_t control_accept(control_listener_t *listener) {
  qel_result_t result = qel_socket_accept(listener->sock, listener->task, control_newconn, listener);
  if (result != QEL_R_SUCCESS)
    qel_error_unexpected(__FILE__, __LINE__, "qel_socket_accept() failed: %s", qel_result_totext(result));
  else
    listener->listening = true;
  return result;
}

qel_result_t control_listen(control_listener_t *listener) {
  qel_result_t result = qel_socket_listen(listener->sock, 0);
  if (result != QEL_R_SUCCESS)
    qel_error_unexpected(__FILE__, __LINE__, "qel_socket_listen() failed: %s", qel_result_totext(result));
  return result;
}

// Only a positive match admits the peer. No match (0), a negative match and a failed lookup all
// refuse it.
bool address_ok(const qel_sockaddr_t *sockaddr, const control_listener_t *listener) {
  qel_netaddr_t netaddr;
  qel_netaddr_fromsockaddr(&netaddr, sockaddr);
  int match = 0;
  qel_result_t result = dns_acl_match(&netaddr, nullptr, listener->acl, &listener->controls->server->aclenv, &match, nullptr);
  return result == QEL_R_SUCCESS && match > 0;
}

void control_newconn(qel_task_t *, qel_event_t *event) {
  auto *nevent = (qel_socketevent_t *)event;
  auto *listener = (control_listener_t *)event->ev_arg;
  // This accept is over, whatever its outcome. Were the flag left set, maybe_free_listener would
  // hold the record for a completion that has already come.
  listener->listening = false;
  qel_result_t result = nevent->result;
  qel_socket_t *sock = result == QEL_R_SUCCESS ? nevent->newsocket : nullptr;
  qel_event_free(&event);

  if (listener->exiting || result == QEL_R_CANCELED) {
    // An accept that completed just before its cancel brings a peer that
    // the stopping listener no longer serves.
    if (sock != nullptr) qel_socket_detach(&sock);
    shutdown_listener(listener);
    return;
  }
  if (result == QEL_R_SUCCESS) {
    qel_socket_setname(sock, "control", nullptr);
    qel_sockaddr_t peer{};
    (void)qel_socket_getpeername(sock, &peer);
    char socktext[QEL_SOCKADDR_FORMATSIZE];
    qel_sockaddr_format(&peer, socktext, sizeof(socktext));
    // The access list applies to TCP only. A UNIX-domain peer has no network address to match, and
    // access to it is governed by the path's owner, group and mode.
    if (listener->type == qel_sockettype_tcp && !address_ok(&peer, listener)) {
      ctl_log(QEL_LOG_WARNING, "rejected command channel message from %s", socktext);
      qel_socket_detach(&sock);
    } else {
      result = newconnection(listener, sock);
      if (result != QEL_R_SUCCESS) {
        ctl_log(QEL_LOG_WARNING, "dropped command channel from %s: %s", socktext, qel_result_totext(result));
        qel_socket_detach(&sock);
      }
    }
  }
  (void)control_accept(listener);
}

void free_listener(control_listener_t *listener) {
  REQUIRE(listener->exiting && !listener->listening && listener->connections.empty());
  // The null tests are there for add_listener, which comes here with a listener whose setup
  // stopped halfway.
  if (listener->sock != nullptr) qel_socket_detach(&listener->sock);
  free_controlkeylist(&listener->keys, listener->mctx);
  if (listener->acl != nullptr) dns_acl_detach(&listener->acl);
  if (listener->task != nullptr) qel_task_detach(&listener->task);
  qel_mem_t *mctx = listener->mctx;  // not inside the record being freed
  qel_mem_putanddetach(&mctx, listener, sizeof(*listener));
}

// Called wherever the accept or a connection may just have ended, so whichever ends last frees the
// listener. A caller must not use the listener afterwards.
void maybe_free_listener(control_listener_t *listener) {
  if (listener->exiting && !listener->listening && listener->connections.empty()) free_listener(listener);
}

void shutdown_listener(control_listener_t *listener) {
  // This part runs once. A later call comes from control_newconn when the cancelled accept
  // completes, and by then the listener is already out of the controls' list.
  if (!listener->exiting) {
    char socktext[QEL_SOCKADDR_FORMATSIZE];
    listener->controls->listeners.unlink(listener);
    qel_sockaddr_format(&listener->address, socktext, sizeof(socktext));
    ctl_log(QEL_LOG_NOTICE, "stopping command channel on %s", socktext);
    if (listener->type == qel_sockettype_unix) qel_socket_cleanunix(&listener->address, true);
    listener->exiting = true;
  }
  control_connection_t *next = nullptr;
  for (control_connection_t *conn = listener->connections.head; conn != nullptr; conn = next) {
    // Taken first, because an idle connection record may be freed by the next call. One with a
    // read or a send pending, or with its command running, stays until that has finished.
    next = conn->link.next;
    maybe_free_connection(conn);
  }
  // Only asks for the end of the accept. The flag stays true, so the record outlives this call and
  // control_newconn comes back here to finish.
  if (listener->listening) qel_socket_cancel(listener->sock, listener->task, QEL_SOCKCANCEL_ACCEPT);
  maybe_free_listener(listener);
}

void controls_shutdown(ns_controls_t *controls) {
  control_listener_t *next = nullptr;
  for (control_listener_t *listener = controls->listeners.head; listener != nullptr; listener = next) {
    // Taken first, because shutdown_listener unlinks the listener and may free it.
    next = listener->link.next;
    shutdown_listener(listener);
  }
}

void log_listener(const cfg_obj_t *control, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A listener made from a statement reports through that statement; the built-in defaults have none
// and go straight to the control module's log.
void log_listener(const cfg_obj_t *control, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (control != nullptr)
    cfg_obj_vlog(control, ns_g_lctx, level, fmt, ap);
  else
    qel_log_vwrite(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL, level, fmt, ap);
  va_end(ap);
}

// The allow list of an inet element; every address for the others.
qel_result_t listener_acl(control_listener_t *listener, const cfg_obj_t *control, const cfg_obj_t *config,
                          cfg_aclconfctx_t *aclconfctx, dns_acl_t **aclp) {
  // The other listeners still get a list of their own, because update_listener detaches
  // listener->acl without a null test.
  if (control != nullptr && listener->type == qel_sockettype_tcp)
    return cfg_acl_fromconfig(cfg_tuple_get(control, "allow"), config, ns_g_lctx, aclconfctx, listener->mctx, 0,
                              aclp);
  return dns_acl_any(listener->mctx, aclp);
}

void unix_perms(const cfg_obj_t *control, std::uint32_t *perm, std::uint32_t *owner, std::uint32_t *group) {
  *perm = cfg_obj_asuint32(cfg_tuple_get(control, "perm"));
  *owner = cfg_obj_asuint32(cfg_tuple_get(control, "owner"));
  *group = cfg_obj_asuint32(cfg_tuple_get(control, "group"));
}

void update_listener(ns_controls_t *controls, control_listener_t **listenerp, const cfg_obj_t *control,
                     const cfg_obj_t *config, const qel_sockaddr_t *addr, cfg_aclconfctx_t *aclconfctx,
                     const char *socktext) {
  // The search goes by address alone. A listener that is found is changed in place, so its socket
  // and its connections carry on, and problems with its keys, access list or permissions are
  // logged without taking it out of service.
  control_listener_t *listener = controls->listeners.head;
  while (listener != nullptr && !qel_sockaddr_equal(addr, &listener->address)) listener = listener->link.next;
  *listenerp = listener;
  if (listener == nullptr) return;

  const cfg_obj_t *global_keylist = nullptr, *control_keylist = nullptr;
  get_key_info(config, control, socktext, &global_keylist, &control_keylist);
  if (control_keylist != nullptr) {
    // Built aside first, so the old keys stay in force if memory runs out.
    controlkeylist_t keys;
    qel_result_t result = controlkeylist_fromcfg(control_keylist, listener->mctx, &keys);
    if (result == QEL_R_SUCCESS) {
      free_controlkeylist(&listener->keys, listener->mctx);
      // Hands over the elements themselves. The local list must not be freed after this, as that
      // would destroy the keys just installed.
      listener->keys = keys;
      register_keys(control, global_keylist, &listener->keys, listener->mctx, socktext);
    } else {
      log_listener(control, QEL_LOG_WARNING, "couldn't install new keys for command channel %s: %s", socktext,
                   qel_result_totext(result));
    }
  } else {
    // The old keys go before the file is read. If that read fails, the list stays empty and
    // verify_request refuses every request on this listener.
    free_controlkeylist(&listener->keys, listener->mctx);
    (void)get_tarnctlkey(listener->mctx, &listener->keys);
  }

  // Made first and swapped in only on success, so the listener is not left without an access list.
  // On failure the old one remains, and the permissions below are not looked at either.
  dns_acl_t *new_acl = nullptr;
  qel_result_t result = listener_acl(listener, control, config, aclconfctx, &new_acl);
  if (result != QEL_R_SUCCESS) {
    log_listener(control, QEL_LOG_WARNING, "couldn't install new acl for command channel %s: %s", socktext,
                 qel_result_totext(result));
    return;
  }
  dns_acl_detach(&listener->acl);
  listener->acl = new_acl;

  if (control != nullptr && listener->type == qel_sockettype_unix) {
    std::uint32_t perm, owner, group;
    unix_perms(control, &perm, &owner, &group);
    if (perm != listener->perm || owner != listener->owner || group != listener->group) {
      // The new values are recorded only when they have been applied, so a change that failed is
      // tried again at the next configuration.
      if (qel_socket_permunix(&listener->address, perm, owner, group) == QEL_R_SUCCESS) {
        listener->perm = perm;
        listener->owner = owner;
        listener->group = group;
      } else {
        log_listener(control, QEL_LOG_WARNING, "couldn't update ownership/permission for command channel %s",
                     socktext);
      }
    }
  }
}

// A probe error of whatever kind is reported as an unsupported family, and so is a family other
// than these three.
qel_result_t family_ok(int pf) {
  qel_result_t result = QEL_R_FAMILYNOSUPPORT;
  if (pf == AF_INET) result = qel_net_probeipv4();
  if (pf == AF_INET6) result = qel_net_probeipv6();
  if (pf == AF_UNIX) result = qel_net_probeunix();
  return result == QEL_R_SUCCESS ? QEL_R_SUCCESS : QEL_R_FAMILYNOSUPPORT;
}

// Sets up a new listener in steps that run only while result is success, so the first failure
// skips the rest and ends in the one cleanup. *listenerp then stays null, and the configuration
// goes on without this listener.
void add_listener(ns_controls_t *controls, control_listener_t **listenerp, const cfg_obj_t *control,
                  const cfg_obj_t *config, const qel_sockaddr_t *addr, cfg_aclconfctx_t *aclconfctx,
                  const char *socktext, qel_sockettype_t type) {
  ns_server_t *server = controls->server;
  *listenerp = nullptr;
  auto *listener = (control_listener_t *)qel_mem_get(server->mctx, sizeof(control_listener_t));
  if (listener == nullptr) {
    log_listener(control, control != nullptr ? QEL_LOG_WARNING : QEL_LOG_NOTICE,
                 "couldn't add command channel %s: %s", socktext, qel_result_totext(QEL_R_NOMEMORY));
    return;
  }
  new (listener) control_listener_t{};
  // The listener holds its own references to the memory context and the task, because it may have
  // to outlast its place in the controls while completions are pending. free_listener gives them
  // back.
  qel_mem_attach(server->mctx, &listener->mctx);
  qel_task_attach(server->task, &listener->task);
  listener->controls = controls;
  listener->address = *addr;
  listener->type = type;

  qel_result_t result = listener_acl(listener, control, config, aclconfctx, &listener->acl);
  if (result == QEL_R_SUCCESS) {
    const cfg_obj_t *global_keylist = nullptr, *control_keylist = nullptr;
    get_key_info(config, control, socktext, &global_keylist, &control_keylist);
    if (control_keylist != nullptr) {
      result = controlkeylist_fromcfg(control_keylist, listener->mctx, &listener->keys);
      if (result == QEL_R_SUCCESS)
        register_keys(control, global_keylist, &listener->keys, listener->mctx, socktext);
    } else {
      // Unlike in update_listener, a failure counts here: without a readable key file the new
      // listener is not opened.
      result = get_tarnctlkey(listener->mctx, &listener->keys);
    }
    if (result != QEL_R_SUCCESS && control != nullptr)
      cfg_obj_log(control, ns_g_lctx, QEL_LOG_WARNING, "couldn't install keys for command channel %s: %s",
                  socktext, qel_result_totext(result));
  }
  int pf = addr->type.sa.sa_family;
  if (result == QEL_R_SUCCESS) result = family_ok(pf);
  // A bind to a path that already exists fails, so the path is dealt with before the socket is
  // bound.
  if (result == QEL_R_SUCCESS && type == qel_sockettype_unix) qel_socket_cleanunix(addr, false);
  if (result == QEL_R_SUCCESS) result = qel_socket_create(ns_g_socketmgr, pf, type, &listener->sock);
  if (result == QEL_R_SUCCESS) {
    qel_socket_setname(listener->sock, "control", nullptr);
    // Keeps an IPv6 listener off IPv4 traffic, so that both families can have their own listener
    // on the same port.
    qel_socket_ipv6only(listener->sock, true);
    result = qel_socket_bind(listener->sock, addr, QEL_SOCKET_REUSEADDRESS);
  }
  if (result == QEL_R_SUCCESS && type == qel_sockettype_unix) {
    // A statement is certain to exist here, since the built-in defaults are TCP only. The
    // permissions are applied before control_listen, so no client can connect while the path still
    // has those it was created with.
    unix_perms(control, &listener->perm, &listener->owner, &listener->group);
    result = qel_socket_permunix(addr, listener->perm, listener->owner, listener->group);
  }
  if (result == QEL_R_SUCCESS) result = control_listen(listener);
  if (result == QEL_R_SUCCESS) result = control_accept(listener);
  if (result != QEL_R_SUCCESS) {
    // control_accept is the last step, so on every failure no accept is pending and no connection
    // exists. With exiting set by hand, the precondition of free_listener holds.
    listener->exiting = true;
    free_listener(listener);
    log_listener(control, control != nullptr ? QEL_LOG_WARNING : QEL_LOG_NOTICE,
                 "couldn't add command channel %s: %s", socktext, qel_result_totext(result));
    return;
  }
  ctl_log(QEL_LOG_NOTICE, "command channel listening on %s", socktext);
  *listenerp = listener;
}

// One listener of the new configuration: the old one kept, or a new one.
void configure_listener(ns_controls_t *controls, ctl_list<control_listener_t> *new_listeners,
                        const cfg_obj_t *control, const cfg_obj_t *config, const qel_sockaddr_t *addr,
                        cfg_aclconfctx_t *aclconfctx, const char *socktext, qel_sockettype_t type) {
  control_listener_t *listener = nullptr;
  // A listener that is kept leaves the old list, so that what remains there at the end is what
  // ns_controls_configure has to stop. A listener that could not be added is simply left out.
  update_listener(controls, &listener, control, config, addr, aclconfctx, socktext);
  if (listener != nullptr)
    controls->listeners.unlink(listener);
  else
    add_listener(controls, &listener, control, config, addr, aclconfctx, socktext, type);
  if (listener != nullptr) new_listeners->append(listener);
}

}  // namespace

qel_result_t ns_controls_create(ns_server_t *server, ns_controls_t **ctrlsp) {
  REQUIRE(ctrlsp != nullptr && *ctrlsp == nullptr);
  auto *controls = (ns_controls_t *)qel_mem_get(server->mctx, sizeof(ns_controls_t));
  if (controls == nullptr) return QEL_R_NOMEMORY;
  new (controls) ns_controls{};
  controls->server = server;
  // If this fails, the record is given back and *ctrlsp stays null.
  qel_result_t result = qelcc_cc_createsymtab(&controls->symtab);
  if (result != QEL_R_SUCCESS) {
    qel_mem_put(server->mctx, controls, sizeof(*controls));
    return result;
  }
  *ctrlsp = controls;
  return QEL_R_SUCCESS;
}

qel_result_t ns_controls_configure(ns_controls_t *controls, const cfg_obj_t *config, cfg_aclconfctx_t *aclconfctx) {
  // Collects the listeners of the new configuration while controls->listeners shrinks to the
  // unwanted ones. These are stopped only after the new ones are open. An element that fails is
  // logged and skipped, so the function returns success regardless.
  ctl_list<control_listener_t> new_listeners;
  const cfg_obj_t *controlslist = nullptr;
  char socktext[QEL_SOCKADDR_FORMATSIZE];
  (void)cfg_map_get(config, "controls", &controlslist);

  if (controlslist != nullptr) {
    for (const cfg_listelt_t *e = cfg_list_first(controlslist); e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *inet = nullptr;
      (void)cfg_map_get(cfg_listelt_value(e), "inet", &inet);
      for (const cfg_listelt_t *i = cfg_list_first(inet); i != nullptr; i = cfg_list_next(i)) {
        const cfg_obj_t *control = cfg_listelt_value(i);
        // A copy, because the port may be filled in below and the parsed statement is not to be
        // changed.
        qel_sockaddr_t addr = *cfg_obj_assockaddr(cfg_tuple_get(control, "address"));
        // Done before the comparison in update_listener, so a statement without a port finds the
        // listener that is already open on NS_CONTROL_PORT.
        if (qel_sockaddr_getport(&addr) == 0) qel_sockaddr_setport(&addr, NS_CONTROL_PORT);
        qel_sockaddr_format(&addr, socktext, sizeof(socktext));
        ctl_log(QEL_LOG_DEBUG(9), "processing control channel %s", socktext);
        configure_listener(controls, &new_listeners, control, config, &addr, aclconfctx, socktext,
                           qel_sockettype_tcp);
      }
    }
    for (const cfg_listelt_t *e = cfg_list_first(controlslist); e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *unixctl = nullptr;
      (void)cfg_map_get(cfg_listelt_value(e), "unix", &unixctl);
      for (const cfg_listelt_t *u = cfg_list_first(unixctl); u != nullptr; u = cfg_list_next(u)) {
        const cfg_obj_t *control = cfg_listelt_value(u);
        const char *path = cfg_obj_asstring(cfg_tuple_get(control, "path"));
        qel_sockaddr_t addr{};
        qel_result_t result = qel_sockaddr_frompath(&addr, path);
        if (result != QEL_R_SUCCESS) {
          ctl_log(QEL_LOG_DEBUG(9), "control channel '%s': %s", path, qel_result_totext(result));
          continue;
        }
        ctl_log(QEL_LOG_DEBUG(9), "processing control channel '%s'", path);
        configure_listener(controls, &new_listeners, control, config, &addr, aclconfctx, path,
                           qel_sockettype_unix);
      }
    }
  } else {
    // Without a controls statement, the channel is offered on the loopback addresses alone.
    static const struct {
      int pf;
      const char *text;
    } defaults[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
    for (const auto &d : defaults) {
      // A host that lacks one of the two families is normal, so that default is skipped without a
      // message.
      if ((d.pf == AF_INET ? qel_net_probeipv4() : qel_net_probeipv6()) != QEL_R_SUCCESS) continue;
      qel_sockaddr_t addr{};
      if (qel_sockaddr_fromtext(&addr, d.text, NS_CONTROL_PORT) != QEL_R_SUCCESS) continue;
      qel_sockaddr_format(&addr, socktext, sizeof(socktext));
      ctl_log(QEL_LOG_DEBUG(9), "processing control channel %s", socktext);
      // The null statement and configuration lead to the control key file and to an access list
      // that admits every address; on a loopback address only local clients can connect.
      configure_listener(controls, &new_listeners, nullptr, nullptr, &addr, nullptr, socktext, qel_sockettype_tcp);
    }
  }

  // What is left of the old list is no longer configured.
  controls_shutdown(controls);
  // The old list is empty by now, because shutdown_listener unlinks each listener, so the result
  // is exactly the new set in the order it was configured.
  controls->listeners.appendlist(new_listeners);
  return QEL_R_SUCCESS;
}

void ns_controls_shutdown(ns_controls_t *controls) {
  controls_shutdown(controls);
  // Meant for the completions still to come. They run later on the same task, find the flag and
  // close their connection instead of starting another step.
  controls->shuttingdown = true;
}

void ns_controls_destroy(ns_controls_t **ctrlsp) {
  ns_controls_t *controls = *ctrlsp;
  // Call ns_controls_shutdown first. The test sees only listeners in service; one that is still
  // waiting for completions has left the list but keeps its pointer to controls, so the controls
  // must outlive those completions.
  REQUIRE(controls->listeners.empty());
  qelcc_symtab_destroy(&controls->symtab);
  qel_mem_put(controls->server->mctx, controls, sizeof(*controls));
  *ctrlsp = nullptr;
}
