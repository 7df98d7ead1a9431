// The server object, the run loop's server task, reload, shutdown, the
// configuration load with the global options, the session key, and the
// loading of zones.

#include <tarnsrv/server.h>

#include <tarnsrv/builtin.h>
#include <tarnsrv/config.h>
#include <tarnsrv/control.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/log.h>
#include <tarnsrv/main.h>
#include <tarnsrv/newzone.h>
#include <tarnsrv/os.h>
#include <tarnsrv/statschannel.h>
#include <tarnsrv/tkeyconf.h>
#include <tarnsrv/viewconf.h>
#include <tarnsrv/zavade.h>

#include "runsteps_p.h"

#include <cfg/grammar.h>
#include <cfg/log.h>
#include <dns/fixedname.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/statscounter.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <dst/dst.h>
#include <qel/app.h>
#include <qel/assertions.h>
#include <qel/base64.h>
#include <qel/dir.h>
#include <qel/file.h>
#include <qel/hash.h>
#include <qel/list.h>
#include <qel/net.h>
#include <qel/portset.h>
#include <qel/resource.h>
#include <qel/result.h>
#include <qel/safefile.h>
#include <qel/stdtime.h>
#include <qel/strerror.h>
#include <qel/thread_annotations.h>
#include <tarn9/check.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

// Ends the process with status 1 after two critical log lines, and does not return. ns_g_server
// may still be null here, because ns_server_create hands its object out in its last step, so an
// early failure there has no key file to look for.
[[noreturn]] void fatal(const char *msg, qel_result_t result) {
  qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, QEL_LOG_CRITICAL, "%s: %s", msg,
                qel_result_totext(result));
  qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, QEL_LOG_CRITICAL,
                "exiting (due to fatal error)");
  // A daemon that gives up (a failed first load) leaves neither its session
  // key nor its pid file behind.
  if (ns_g_server != nullptr && ns_g_server->session_keyfile != nullptr)
    (void)qel_file_remove(ns_g_server->session_keyfile);
  ns_os_shutdown();
  std::exit(1);
}

// Evaluates op once and keeps its result in r_, so a call with side effects can be passed
// directly. The do/while shape makes the macro a single statement, usable in an if without braces.
// Code after a use can rely on op having succeeded.
#define CHECKFATAL(op, msg)                    \
  do {                                         \
    qel_result_t r_ = (op);                    \
    if (r_ != QEL_R_SUCCESS) fatal((msg), r_); \
  } while (0)

// ---- identity and file-name options ----

qel_result_t setstring(ns_server_t *server, char **field, const char *value) {
  // The copy is made before the old string is freed, so when memory runs out the field still holds
  // its previous value. A null value takes no copy and simply clears the field. The field owns its
  // string, which must come from server->mctx, because the next call frees it there.
  char *copy = nullptr;
  if (value != nullptr) {
    copy = qel_mem_strdup(server->mctx, value);
    if (copy == nullptr) return QEL_R_NOMEMORY;
  }
  if (*field != nullptr) qel_mem_free(server->mctx, *field);
  *field = copy;
  return QEL_R_SUCCESS;
}

qel_result_t setoptstring(ns_server_t *server, char **field, const cfg_obj_t *obj) {
  // A void object, the form that stands for "none", clears the field. The caller records
  // separately that the option was present, as configure_identity does with version_set.
  if (cfg_obj_isvoid(obj)) return setstring(server, field, nullptr);
  return setstring(server, field, cfg_obj_asstring(obj));
}

unsigned int count_zones(const cfg_obj_t *conf) {
  REQUIRE(conf != nullptr);
  // A map without zone statements leaves zonelist null, and the null list is passed on to be
  // counted. That is why the lookup result can be ignored.
  const cfg_obj_t *zonelist = nullptr;
  (void)cfg_map_get(conf, "zone", &zonelist);
  return (unsigned int)ns_config_listcount(zonelist);
}

// ---- session key ----

void cleanup_session_key(ns_server_t *server, qel_mem_t *mctx) {
  // The file is removed through the stored name, so that name must be freed after the removal. A
  // caller that must leave the file on disk clears session_keyfile first, as the failure path of
  // configure_session_key does.
  if (server->session_keyfile != nullptr) {
    (void)qel_file_remove(server->session_keyfile);
    qel_mem_free(mctx, server->session_keyfile);
    server->session_keyfile = nullptr;
  }
  if (server->session_keyname != nullptr) {
    // A name that was initialized but not yet duplicated owns no storage and lacks the dynamic
    // attribute. The test lets this function clean up after a dns_name_dup that failed as well as
    // after a complete key. The name structure itself is returned in both cases.
    if ((server->session_keyname->attributes & DNS_NAMEATTR_DYNAMIC) != 0) dns_name_free(server->session_keyname, mctx);
    qel_mem_put(mctx, server->session_keyname, sizeof(dns_name_t));
    server->session_keyname = nullptr;
  }
  if (server->sessionkey != nullptr) dns_tsigkey_detach(&server->sessionkey);
  // Algorithm and size go back to zero with the pointers, because configure_session_key asserts
  // that all five fields are clear before it makes a new key.
  server->session_keyalg = 0;
  server->session_keybits = 0;
}

// Makes a random key, turns its secret into base64, wraps the key for TSIG and writes it to the
// file as a key statement. The caller's pointer is set only after the file has been committed, so
// on failure it is untouched and the error path releases both key objects.
qel_result_t generate_session_key(const char *filename, const char *keynamestr, const dns_name_t *keyname,
                                  const char *algstr, const dns_name_t *algname, unsigned int algtype,
                                  std::uint16_t bits, qel_mem_t *mctx, dns_tsigkey_t **tsigkeyp) {
  dst_key_t *key = nullptr;
  dns_tsigkey_t *tsigkey = nullptr;
  // Base64 turns each 3 bytes into 4 characters, rounding up. A full 64-byte secret takes 22
  // groups, or 88 characters, so the 256-byte text buffer has ample room.
  unsigned char key_rawsecret[64];
  char key_txtsecret[256];
  qel_buffer_t key_rawbuffer, key_txtbuffer;
  qel_region_t key_rawregion;
  qel_safefile_t sf;
  std::FILE *fp = nullptr;

  ns_server_log(QEL_LOG_INFO, "generating session key for dynamic DNS");
  qel_result_t result = dst_key_generate(keyname, algtype, bits, 1, 0, 255 /* DNS_KEYPROTO_ANY */,
                                         dns_rdataclass_in, mctx, &key);
  if (result != QEL_R_SUCCESS) goto cleanup;

  qel_buffer_init(&key_rawbuffer, key_rawsecret, sizeof(key_rawsecret));
  result = dst_key_tobuffer(key, &key_rawbuffer);
  if (result != QEL_R_SUCCESS) goto cleanup;
  qel_buffer_usedregion(&key_rawbuffer, &key_rawregion);
  qel_buffer_init(&key_txtbuffer, key_txtsecret, sizeof(key_txtsecret));
  result = qel_base64_totext(&key_rawregion, -1, "", &key_txtbuffer);
  if (result != QEL_R_SUCCESS) goto cleanup;

  {
    // The TSIG key is built before the file is opened. A failure here therefore needs no file
    // cleanup, and a key file on disk implies that the server holds the matching key.
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    result = dns_tsigkey_createfromkey(keyname, algname, key, false, nullptr, now, now, mctx, nullptr, &tsigkey);
    if (result != QEL_R_SUCCESS) goto cleanup;
  }

  // The secret is written to a private temporary file that replaces the
  // key file only when everything is on disk: a full disk leaves no partial
  // key behind.
  result = ns_os_opensafefile(filename, true, &sf);
  // Whatever kept the file from opening is reported to the caller as a permission error. The log
  // line before it carries the file name, which the result code cannot.
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, "could not create %s", filename);
    result = QEL_R_NOPERM;
    goto cleanup;
  }
  fp = sf.fp;
  // The base64 text is printed with an explicit length because the buffer counts its bytes and
  // adds no terminator. fprintf may only fill the stdio buffer, so a full disk can first show up
  // in fflush; both are checked before the commit.
  if (std::fprintf(fp, "key \"%s\" {\n\talgorithm %s;\n\tsecret \"%.*s\";\n};\n", keynamestr, algstr,
                   (int)qel_buffer_usedlength(&key_txtbuffer), key_txtsecret) < 0 ||
      std::fflush(fp) != 0) {
    qel_safefile_abort(&sf);
    result = QEL_R_IOERROR;
    goto cleanup;
  }
  result = qel_safefile_commit(&sf);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // The load's own hold on the raw key ends here, and the TSIG key goes to the caller, who
  // detaches it through cleanup_session_key.
  dst_key_free(&key);
  *tsigkeyp = tsigkey;
  std::memset(key_rawsecret, 0, sizeof(key_rawsecret));
  std::memset(key_txtsecret, 0, sizeof(key_txtsecret));
  return QEL_R_SUCCESS;

cleanup:
  ns_server_log(QEL_LOG_ERROR, "failed to generate session key for dynamic DNS: %s", qel_result_totext(result));
  if (tsigkey != nullptr) dns_tsigkey_detach(&tsigkey);
  if (key != nullptr) dst_key_free(&key);
  std::memset(key_rawsecret, 0, sizeof(key_rawsecret));
  std::memset(key_txtsecret, 0, sizeof(key_txtsecret));
  return result;
}

// Compares the session key the configuration asks for with the one the server holds, and keeps,
// replaces, drops or creates it. File name, key name, algorithm and size must all match for the
// key to survive a reload. Clients that have read the key file can then go on using it.
qel_result_t configure_session_key(const cfg_obj_t **maps, ns_server_t *server, qel_mem_t *mctx) {
  const char *keyfile = ns_g_defaultsessionkeyfile;
  const cfg_obj_t *obj = nullptr;
  // Three cases are told apart: an absent option leaves the built-in file name, a void value means
  // no session key at all, and a string names the file.
  if (ns_config_get(maps, "session-keyfile", &obj) == QEL_R_SUCCESS)
    keyfile = cfg_obj_isvoid(obj) ? nullptr : cfg_obj_asstring(obj);

  obj = nullptr;
  qel_result_t result = ns_config_get(maps, "session-keyname", &obj);
  // The key name and the algorithm have values in the built-in defaults, so a lookup that fails
  // here means broken defaults and not a user error. It stops the server by assertion. Removing
  // either default would trip this.
  INSIST(result == QEL_R_SUCCESS);
  const char *keynamestr = cfg_obj_asstring(obj);
  dns_fixedname_t fname;
  dns_name_t *keyname = dns_fixedname_initname(&fname);
  qel_buffer_t buffer;
  // The const is cast away because the buffer type takes a plain pointer; the text is only read.
  // Adding the length marks the characters as used, which makes them available to the name parser.
  qel_buffer_init(&buffer, (void *)keynamestr, (unsigned int)std::strlen(keynamestr));
  qel_buffer_add(&buffer, (unsigned int)std::strlen(keynamestr));
  result = dns_name_fromtext(keyname, &buffer, dns_rootname, 0, nullptr);
  if (result != QEL_R_SUCCESS) return result;

  obj = nullptr;
  result = ns_config_get(maps, "session-keyalg", &obj);
  INSIST(result == QEL_R_SUCCESS);
  const char *algstr = cfg_obj_asstring(obj);
  const dns_name_t *algname = nullptr;
  unsigned int algtype = 0;
  std::uint16_t bits = 0;
  // The algorithm is resolved before anything is deleted. A misspelled session-keyalg on reload
  // therefore returns with the old key and its file still in use, which is what the log suffix
  // tells the operator.
  result = ns_config_getkeyalgorithm2(algstr, &algname, &algtype, &bits);
  if (result != QEL_R_SUCCESS) {
    const char *s = server->session_keyfile != nullptr ? " (keeping current key)" : "";
    cfg_obj_log(obj, ns_g_lctx, QEL_LOG_ERROR, "session-keyalg: unsupported or unknown algorithm '%s'%s", algstr,
                s);
    return result;
  }

  // Unchanged settings leave both flags false and the key stays. With no current key only creation
  // is needed; with a changed setting, both. Changing the file option to none gives deletion
  // alone. For example, the same file and name with another algorithm sets both flags.
  bool need_deleteold = false, need_createnew = false;
  if (keyfile != nullptr) {
    if (server->session_keyfile == nullptr) {
      need_createnew = true;
    } else if (std::strcmp(keyfile, server->session_keyfile) != 0 ||
               !dns_name_equal(server->session_keyname, keyname) || server->session_keyalg != algtype ||
               server->session_keybits != bits) {
      need_deleteold = true;
      need_createnew = true;
    }
  } else if (server->session_keyfile != nullptr) {
    need_deleteold = true;
  }

  if (need_deleteold) {
    INSIST(server->session_keyfile != nullptr && server->session_keyname != nullptr &&
           server->sessionkey != nullptr);
    // The old key goes before the new one is written, since both may use the same file name when
    // only the algorithm or the name changed. In the opposite order the removal would delete the
    // new file.
    cleanup_session_key(server, mctx);
  }
  if (!need_createnew) return QEL_R_SUCCESS;

  INSIST(server->sessionkey == nullptr && server->session_keyfile == nullptr &&
         server->session_keyname == nullptr && server->session_keyalg == 0 && server->session_keybits == 0);
  server->session_keyname = (dns_name_t *)qel_mem_get(mctx, sizeof(dns_name_t));
  if (server->session_keyname == nullptr) {
    result = QEL_R_NOMEMORY;
    goto cleanup;
  }
  // The name is put into a valid empty state before the duplication, so that the cleanup path can
  // examine its attributes if dns_name_dup fails.
  dns_name_init(server->session_keyname, nullptr);
  result = dns_name_dup(keyname, mctx, server->session_keyname);
  if (result != QEL_R_SUCCESS) goto cleanup;
  // The server keeps its own copies of the file name and key name. The strings read above belong
  // to the configuration tree, which the load destroys when it ends.
  server->session_keyfile = qel_mem_strdup(mctx, keyfile);
  if (server->session_keyfile == nullptr) {
    result = QEL_R_NOMEMORY;
    goto cleanup;
  }
  server->session_keyalg = algtype;
  server->session_keybits = bits;
  result = generate_session_key(keyfile, keynamestr, keyname, algstr, algname, algtype, bits, mctx,
                                &server->sessionkey);
  if (result != QEL_R_SUCCESS) goto cleanup;
  return QEL_R_SUCCESS;

cleanup:
  // A key that could not be made leaves no trace: all five fields clear,
  // and no file (the temporary was removed; the old key file is not ours).
  if (server->session_keyfile != nullptr) {
    // The file name is dropped first so that cleanup_session_key, which removes the file it finds
    // named there, skips the removal and clears only the remaining fields.
    qel_mem_free(mctx, server->session_keyfile);
    server->session_keyfile = nullptr;
  }
  cleanup_session_key(server, mctx);
  return result;
}

// ---- global options ----

void set_limit(const cfg_obj_t **maps, const char *configname, const char *description, qel_resource_t resourceid,
               qel_resourcevalue_t defaultvalue) {
  // An option that is absent leaves the process limit as it is. A limit the system refuses is
  // logged as a warning and does not fail the load, which is why this returns nothing.
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, configname, &obj) != QEL_R_SUCCESS) return;
  qel_resourcevalue_t value;
  // The value is either a word or a number. The word "unlimited", in either case, becomes the
  // largest value by inverting zero; another word selects the default passed in; a number is used
  // as given.
  if (cfg_obj_isstring(obj) && strcasecmp(cfg_obj_asstring(obj), "unlimited") == 0)
    value = ~(qel_resourcevalue_t)0;
  else if (cfg_obj_isstring(obj))  // "default"
    value = defaultvalue;
  else
    value = cfg_obj_asuint64(obj);
  qel_result_t result = qel_resource_setlimit(resourceid, value);
  ns_server_log(result == QEL_R_SUCCESS ? QEL_LOG_DEBUG(3) : QEL_LOG_WARNING, "set maximum %s to %llu: %s",
                description, (unsigned long long)value, qel_result_totext(result));
}

void set_limits(const cfg_obj_t **maps) {
  // The defaults are the values kept in the ns_g_init globals and not the current limits. Going
  // back to "default" on a reload therefore does not depend on what an earlier load had set.
  set_limit(maps, "stacksize", "stack size", qel_resource_stacksize, ns_g_initstacksize);
  set_limit(maps, "datasize", "data size", qel_resource_datasize, ns_g_initdatasize);
  set_limit(maps, "coresize", "core size", qel_resource_coresize, ns_g_initcoresize);
  set_limit(maps, "files", "open files", qel_resource_openfiles, ns_g_initopenfiles);
}

// Sets the maximum of an existing quota in place, so the quota object stays the same across
// reloads. The option must have a built-in default, since a failed lookup is an assertion.
void configure_server_quota(const cfg_obj_t **maps, const char *name, qel_quota_t *quota) {
  const cfg_obj_t *obj = nullptr;
  qel_result_t result = ns_config_get(maps, name, &obj);
  INSIST(result == QEL_R_SUCCESS);
  qel_quota_max(quota, cfg_obj_asuint32(obj));
}

// Applies a port list to an existing set, adding when positive is true and removing when it is
// false. An element is a single number or a tuple with a low and a high port. Calling it first
// with the allowed list and then with the avoided one gives the difference of the two.
void portset_fromconf(qel_portset_t *portset, const cfg_obj_t *ports, bool positive) {
  for (const cfg_listelt_t *e = cfg_list_first(ports); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *obj = cfg_listelt_value(e);
    if (cfg_obj_isuint32(obj)) {
      in_port_t port = (in_port_t)cfg_obj_asuint32(obj);
      if (positive)
        qel_portset_add(portset, port);
      else
        qel_portset_remove(portset, port);
    } else {
      in_port_t lo = (in_port_t)cfg_obj_asuint32(cfg_tuple_get(obj, "loport"));
      in_port_t hi = (in_port_t)cfg_obj_asuint32(cfg_tuple_get(obj, "hiport"));
      if (positive)
        qel_portset_addrange(portset, lo, hi);
      else
        qel_portset_removerange(portset, lo, hi);
    }
  }
}

// Success is the only value this returns, because a missing option trips the assertion. Callers
// can therefore discard the result and still rely on value having been written. Use it only for
// options that have a built-in default.
qel_result_t get_uint32(const cfg_obj_t **maps, const char *name, std::uint32_t *value) {
  const cfg_obj_t *obj = nullptr;
  qel_result_t result = ns_config_get(maps, name, &obj);
  INSIST(result == QEL_R_SUCCESS);
  *value = cfg_obj_asuint32(obj);
  return QEL_R_SUCCESS;
}

// An interval timer is reset only when its period changed, so a reload does
// not restart a running rescan or heartbeat.
}  // namespace

// With 60 minutes the first call computes 3600 seconds, starts the ticker and stores 3600; a
// reload with 60 finds the same number and leaves the timer running. Zero minutes makes the timer
// inactive without looking at the stored value. The product fits 32 bits up to 71582788 minutes.
qel_result_t ns_server_resetintervaltimer(qel_timer_t *timer, std::uint32_t minutes, std::uint32_t *kept) {
  std::uint32_t seconds = minutes * 60;
  qel_result_t result = QEL_R_SUCCESS;
  if (seconds == 0) {
    result = qel_timer_reset(timer, qel_timertype_inactive, nullptr, nullptr, true);
  } else if (*kept != seconds) {
    qel_interval_t interval;
    qel_interval_set(&interval, seconds, 0);
    result = qel_timer_reset(timer, qel_timertype_ticker, nullptr, &interval, false);
  }
  *kept = seconds;
  return result;
}

// Caps the reserved count so that 128 sockets stay free for UDP, then raises it to at least 128.
// With 4096 sockets a request for 512 stays 512. With 200 it is cut to 72, raised to 128, and warn
// is set because 128 + 128 exceeds 200. A maximum of 0 means unknown: no cap and no warning.
std::uint32_t ns_server_reservedsockets(unsigned int maxsocks, std::uint32_t reserved, bool *warn) {
  if (maxsocks != 0) {
    // Below 128 the subtraction in the other branch would wrap round to a huge unsigned number and
    // the cap would have no effect, so this case is handled apart.
    if (maxsocks < 128U)
      reserved = 0;
    else if (reserved > maxsocks - 128U)
      reserved = maxsocks - 128;
  }
  if (reserved < 128U) reserved = 128;
  *warn = maxsocks != 0 && reserved + 128U > maxsocks;
  return reserved;
}

// Keeps the size within 512 to 4096: 100 becomes 512, 1232 stays and 65535 becomes 4096. The
// narrowing to 16 bits is done after the clamp, so it cannot lose bits.
std::uint16_t ns_server_clampudpsize(std::uint32_t size) {
  if (size < 512) size = 512;
  if (size > 4096) size = 4096;
  return (std::uint16_t)size;
}

// Small positive values are raised to 10, so 3 becomes 10 while 25 stays. A value above the signed
// range reads as negative in the first test and is returned unchanged.
unsigned int ns_server_clamplisten(std::uint32_t listen) {
  // Signed on purpose: 0 stays 0 (the system's default backlog).
  if ((int)listen > 0 && listen < 10) listen = 10;
  return listen;
}

// Large quotas get a soft limit 100 below the hard one: 1100 gives 1000. At 1000 or below the
// result is 0, so 1001 gives 901 but 1000 gives 0.
unsigned int ns_server_recursionsoft(unsigned int hard) { return hard > 1000 ? hard - 100 : 0; }

namespace {

void set_reserved_sockets(const cfg_obj_t **maps) {
  unsigned int maxsocks = 0;
  // If the socket manager cannot tell its maximum, 0 stands for unknown. That switches off both
  // the comparison with the open-file limit and the cap in ns_server_reservedsockets.
  if (qel_socketmgr_getmaxsockets(ns_g_socketmgr, &maxsocks) != QEL_R_SUCCESS) maxsocks = 0;
  qel_resourcevalue_t nfiles;
  // This comparison must follow set_limits, which may have changed the open-file limit moments
  // before. It only warns; neither number is adjusted.
  if (qel_resource_getcurlimit(qel_resource_openfiles, &nfiles) == QEL_R_SUCCESS && maxsocks > nfiles)
    ns_server_log(QEL_LOG_WARNING, "max open files (%llu) is smaller than max sockets (%u)",
                  (unsigned long long)nfiles, maxsocks);
  std::uint32_t reserved = 0;
  (void)get_uint32(maps, "reserved-sockets", &reserved);
  bool warn = false;
  reserved = ns_server_reservedsockets(maxsocks, reserved, &warn);
  if (warn)
    ns_server_log(QEL_LOG_WARNING, "less than 128 UDP sockets available after applying 'reserved-sockets' and "
                                   "'maxsockets'");
  qel_socketmgr_setreserved(ns_g_socketmgr, reserved);
}

// ---- the reload event and the loop start ----

void ns_server_reload(qel_task_t *task, qel_event_t *event);

// Results of a zone or view load that count as success.
bool load_ok(qel_result_t r) { return r == QEL_R_SUCCESS || r == DNS_R_CONTINUE || r == DNS_R_UPTODATE; }

// Counts the views whose zones are still loading, plus one for the loader
// itself while it starts them. Whoever drops the last reference frees it and,
// unless a start failed, completes the load.
struct ns_zoneload_t {
  ns_server_t *server;
  qel::mutex lock;
  // The count and the failed flag are both read and changed under the lock, since the completions
  // of views and the loader may touch them from different threads.
  unsigned int references;
  bool failed;  // a view's load could not be started
};

// Runs once per load that fully started, either from the last view's completion or from load_zones
// itself when nothing is outstanding. That holds for a reload too, so the two notices appear again
// then. A failure to force maintenance ends the process.
void zones_loaded(ns_server_t *server) {
  ns_server_log(QEL_LOG_NOTICE, "all zones loaded");
  CHECKFATAL(dns_zonemgr_forcemaint(server->zonemgr), "forcing zone maintenance");
  ns_os_started();
  ns_server_log(QEL_LOG_NOTICE, "running");
}

// Drops one reference; true when it was the last (the tracker is freed then).
bool zoneload_release(ns_zoneload_t *zl, bool *failed) {
  bool last;
  {
    // The lock is part of the tracker, so its guard must go out of scope before the tracker is
    // freed below. The failed flag is copied out under the same lock because the caller cannot
    // read it from the tracker afterwards.
    qel::lock_guard guard(zl->lock);
    INSIST(zl->references > 0);
    last = --zl->references == 0;
    *failed = zl->failed;
  }
  if (last) qel_mem_delete(zl->server->mctx, zl);
  return last;
}

// Completion callback for one view's asynchronous load. The server pointer is taken before the
// release, since the release may free the tracker. The result of the individual zones is not
// passed in here, so a zone that failed to load does not hold back the "all zones loaded" notice.
qel_result_t view_loaded(void *arg) {
  auto *zl = (ns_zoneload_t *)arg;
  ns_server_t *server = zl->server;
  bool failed;
  if (zoneload_release(zl, &failed) && !failed) zones_loaded(server);
  return QEL_R_SUCCESS;
}

// Starts the load of every view and returns without waiting for the zones. Success therefore means
// that the loads were started, not that they are finished. Views started before a failure go on
// loading, and their callbacks still release the tracker.
qel_result_t load_zones(ns_server_t *server, bool first_time) {
  auto *zl = qel_mem_new<ns_zoneload_t>(server->mctx);
  if (zl == nullptr) return QEL_R_NOMEMORY;
  zl->server = server;
  zl->failed = false;

  // The view list is walked in exclusive mode, so no other task can change it or see it half
  // processed. Each way out of the loop goes on to the matching end call.
  qel_result_t result = qel_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == QEL_R_SUCCESS);
  // The loader's own reference keeps the count above zero while views are still being started.
  // With two views it goes from 1 to 3; if both complete early it drops back to 1, and the release
  // after the loop takes it to 0 and completes the load here.
  zl->references = 1;
  result = QEL_R_SUCCESS;
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    if (dns_view_managedkeyszone(view) != nullptr) {
      // The managed-keys and redirect zones are loaded by separate calls alongside the view's
      // asynchronous load. A result of "continue" or "up to date" is as good as success here;
      // another result stops the start of further views.
      result = dns_zone_load(dns_view_managedkeyszone(view));
      if (!load_ok(result)) break;
    }
    if (dns_view_redirectzone(view) != nullptr) {
      result = dns_zone_load(dns_view_redirectzone(view));
      if (!load_ok(result)) break;
    }
    {
      qel::lock_guard guard(zl->lock);
      // The reference is taken before the load is started, because the callback may run before
      // dns_view_asyncload returns. Counting afterwards could let that callback drop a reference
      // that belongs to someone else.
      zl->references++;
    }
    result = dns_view_asyncload(view, view_loaded, zl);
    if (result != QEL_R_SUCCESS) {
      // No completion will come for this view: its reference goes now.
      qel::lock_guard guard(zl->lock);
      zl->references--;
      break;
    }
  }
  if (load_ok(result)) {
    result = QEL_R_SUCCESS;
  } else {
    qel::lock_guard guard(zl->lock);
    // The flag is set while the loader still holds its reference, so whoever drops the last one
    // sees it. Without it, the views already started would end by announcing a complete load.
    zl->failed = true;
  }
  bool failed;
  if (zoneload_release(zl, &failed)) {
    if (!failed) zones_loaded(server);
  } else if (first_time) {
    // Privileged mode is entered only while loads are outstanding on the first start, and before
    // exclusive mode ends, so ordinary tasks get no turn in between. A reload skips it, since the
    // server is already answering then.
    qel_taskmgr_setmode(ns_g_taskmgr, QEL_TASKMGRMODE_PRIVILEGED);
  }
  qel_task_endexclusive(server->task);
  return result;
}

// Loads only zones that are new to the configuration, view by view, including the two special
// zones of each view. The first failure ends the walk, and transfers are resumed only when every
// view succeeded. Unlike load_zones it keeps no tracker and does not announce a completed load.
qel_result_t load_new_zones(ns_server_t *server, bool stop) {
  qel_result_t result = qel_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == QEL_R_SUCCESS);
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    result = dns_view_loadnew(view, stop);
    if (result == QEL_R_SUCCESS && dns_view_managedkeyszone(view) != nullptr)
      result = dns_zone_loadnew(dns_view_managedkeyszone(view));
    if (result == QEL_R_SUCCESS && dns_view_redirectzone(view) != nullptr)
      result = dns_zone_loadnew(dns_view_redirectzone(view));
    if (result != QEL_R_SUCCESS) break;
  }
  if (result == QEL_R_SUCCESS) dns_zonemgr_resumexfrs(server->zonemgr);
  qel_task_endexclusive(server->task);
  return result;
}

qel_result_t removed(dns_zone_t *zone, void *uap) {
  // A zone that a new view took over now points to that view and not to the old one passed as uap.
  // It is still served, so it is passed over silently and only the zones left behind are logged.
  if (dns_zone_getview(zone) != (dns_view_t *)uap) return QEL_R_SUCCESS;
  const char *type;
  switch (dns_zone_gettype(zone)) {
    case 1: type = "master"; break;
    case 2: type = "slave"; break;
    case 3: type = "stub"; break;
    case 7: type = "redirect"; break;
    default: type = "other"; break;
  }
  dns_zone_log(zone, QEL_LOG_INFO, "(%s) removed", type);
  return QEL_R_SUCCESS;
}

qel_result_t directory_callback(const char *clausename, const cfg_obj_t *obj, void *) {
  REQUIRE(strcasecmp("directory", clausename) == 0);
  const char *directory = cfg_obj_asstring(obj);
  if (!qel_file_isabsolute(directory))
    cfg_obj_log(obj, ns_g_lctx, QEL_LOG_WARNING, "option 'directory' contains relative path '%s'", directory);
  // The change takes effect during parsing, so relative names used later in the load, such as
  // those of the key file or the pid file, are resolved against the new directory. A failure is
  // returned to the parser; a relative path is only warned about.
  qel_result_t result = qel_dir_chdir(directory);
  if (result != QEL_R_SUCCESS) {
    cfg_obj_log(obj, ns_g_lctx, QEL_LOG_ERROR, "change directory to '%s' failed: %s", directory,
                qel_result_totext(result));
    return result;
  }
  return QEL_R_SUCCESS;
}

qel_result_t load_configuration(const char *filename, ns_server_t *server, bool first_time);

// Begins a new generation. If the number goes from 4 to 5, a dispatch that is asked for again
// during the load is marked 5, and one still at 4 after a successful load is no longer wanted.
void start_reserved_dispatches(ns_server_t *server) { server->dispatchgen++; }

void end_reserved_dispatches(ns_server_t *server, bool all) {
  // Walks with a pointer to the link and not to the element, so removing the head and removing
  // from the middle are the same assignment. The link advances only past an element that is kept.
  ns_reserveddispatch_t **pp = &server->dispatches;
  while (*pp != nullptr) {
    ns_reserveddispatch_t *d = *pp;
    if (d->gen == server->dispatchgen && !all) {
      pp = &d->next;
      continue;
    }
    *pp = d->next;
    if (d->dispatch != nullptr) dns_dispatch_detach(&d->dispatch);
    qel_mem_put(server->mctx, d, sizeof(*d));
  }
}

// First event of the server task once the application runs: it creates the managers and timers
// that need a running loop, loads the configuration and starts the zones. Each step that fails is
// fatal. The order matters, since the load uses the dispatch manager, the interface manager, the
// timers and the parser made here.
void run_server(qel_task_t *task, qel_event_t *event) {
  auto *server = (ns_server_t *)event->ev_arg;
  INSIST(task == server->task);
  qel_event_free(&event);

  CHECKFATAL(dns_dispatchmgr_create(ns_g_mctx, ns_g_entropy, &ns_g_dispatchmgr), "creating dispatch manager");
  dns_dispatchmgr_setstats(ns_g_dispatchmgr, server->resolverstats);
  CHECKFATAL(ns_interfacemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_socketmgr, ns_g_dispatchmgr,
                                    &server->interfacemgr),
             "creating interface manager");
  // The timers are created inactive, because their periods are not known until configure_timers
  // reads them.
  CHECKFATAL(qel_timer_create(ns_g_timermgr, qel_timertype_inactive, nullptr, nullptr, server->task,
                              [](qel_task_t *t, qel_event_t *ev) {
                                auto *srv = (ns_server_t *)ev->ev_arg;
                                INSIST(t == srv->task);
                                qel_event_free(&ev);
                                // A rescan may change the interfaces other tasks are using, so the
                                // tick takes exclusive mode round it. The heartbeat tick below
                                // only walks the views and does not.
                                qel_result_t r = qel_task_beginexclusive(srv->task);
                                RUNTIME_CHECK(r == QEL_R_SUCCESS);
                                scan_interfaces(srv, false);
                                qel_task_endexclusive(srv->task);
                              },
                              server, &server->interface_timer),
             "creating interface timer");
  CHECKFATAL(qel_timer_create(ns_g_timermgr, qel_timertype_inactive, nullptr, nullptr, server->task,
                              [](qel_task_t *, qel_event_t *ev) {
                                auto *srv = (ns_server_t *)ev->ev_arg;
                                qel_event_free(&ev);
                                for (dns_view_t *v = srv->viewlist.head; v != nullptr; v = v->link.next)
                                  dns_view_dialup(v);
                              },
                              server, &server->heartbeat_timer),
             "creating heartbeat timer");
  CHECKFATAL(qel_timer_create(ns_g_timermgr, qel_timertype_inactive, nullptr, nullptr, server->task,
                              pps_timer_tick, server, &server->pps_timer),
             "creating pps timer");
  CHECKFATAL(cfg_parser_create(ns_g_mctx, nullptr, &ns_g_parser), "creating default configuration parser");

  // The first load passes true, which makes it parse the built-in defaults, check for a second
  // daemon, open the entropy source and change user. Later loads come through loadconfig and skip
  // these.
  CHECKFATAL(load_configuration(ns_g_slimrdonly ? zavade_g_conffile : ns_g_conffile, server, true),
             "loading configuration");
  qel_hash_init();
  CHECKFATAL(load_zones(server, true), "loading zones");
}

// Runs when the server task is shut down and releases what the running server holds, in exclusive
// mode from start to end. The server object itself survives for ns_server_destroy, which asserts
// that the view and cache lists were emptied here.
void shutdown_server(qel_task_t *task, qel_event_t *event) {
  auto *server = (ns_server_t *)event->ev_arg;
  // Read once at the start; it decides for every view whether changes are flushed before the view
  // is let go.
  bool flush = server->flushonshutdown;
  INSIST(task == server->task);
  qel_result_t result = qel_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == QEL_R_SUCCESS);

  ns_server_log(QEL_LOG_INFO, "shutting down%s", flush ? ": flushing changes" : "");
  // The outside entry points, statistics and control channels, are closed first, so no new command
  // arrives while the views are being taken down.
  ns_statschannels_shutdown(server);
  ns_controls_shutdown(server->controls);
  end_reserved_dispatches(server, true);
  cleanup_session_key(server, server->mctx);

  if (ns_g_aclconfctx != nullptr) cfg_aclconfctx_detach(&ns_g_aclconfctx);
  // The tree is destroyed with the parser that made it, so it must go first. ns_g_defaults points
  // into that tree and owns nothing, and is therefore only cleared.
  if (ns_g_config != nullptr) cfg_obj_destroy(ns_g_parser, &ns_g_config);
  ns_g_defaults = nullptr;
  if (ns_g_parser != nullptr) cfg_parser_destroy(&ns_g_parser);

  // The interface manager lets go of its views before the server's list drops its own references
  // to them.
  if (server->interfacemgr != nullptr) ns_interfacemgr_releaseviews(server->interfacemgr);
  while (server->viewlist.head != nullptr) {
    dns_view_t *view = server->viewlist.head;
    // The view is unlinked before the detach, since it may be freed by the detach and its link
    // could then no longer be read.
    dns_viewlist_unlink(&server->viewlist, view);
    if (flush)
      dns_view_flushanddetach(&view);
    else
      dns_view_detach(&view);
  }
  ns_cachelist_free(&server->cachelist);

  if (server->interface_timer != nullptr) qel_timer_detach(&server->interface_timer);
  if (server->heartbeat_timer != nullptr) qel_timer_detach(&server->heartbeat_timer);
  if (server->pps_timer != nullptr) qel_timer_detach(&server->pps_timer);

  if (server->interfacemgr != nullptr) {
    ns_interfacemgr_shutdown(server->interfacemgr);
    ns_interfacemgr_detach(&server->interfacemgr);
  }
  if (ns_g_dispatchmgr != nullptr) dns_dispatchmgr_destroy(&ns_g_dispatchmgr);
  dns_zonemgr_shutdown(server->zonemgr);

  if (server->blackholeacl != nullptr) dns_acl_detach(&server->blackholeacl);
  if (server->in_roothints != nullptr) dns_db_detach(&server->in_roothints);

  qel_task_endexclusive(server->task);
  // The task reference is dropped only after exclusive mode has ended, because ending it needs the
  // task.
  qel_task_detach(&server->task);
  qel_event_free(&event);
}

// Reloads the configuration without loading zones. Old reserved dispatches are swept only after
// success: a failed load may have stopped before asking for them again, so their old generation
// would not show that they are unused.
qel_result_t loadconfig(ns_server_t *server) {
  start_reserved_dispatches(server);
  qel_result_t result = load_configuration(ns_g_slimrdonly ? zavade_g_conffile : ns_g_conffile, server, false);
  if (result == QEL_R_SUCCESS) {
    end_reserved_dispatches(server, false);
    ns_server_log(QEL_LOG_INFO, "reloading configuration succeeded");
  } else {
    ns_server_log(QEL_LOG_ERROR, "reloading configuration failed: %s", qel_result_totext(result));
  }
  return result;
}

// Loads the configuration and then all zones. A configuration that fails stops the reload before
// the zones are touched.
qel_result_t reload(ns_server_t *server) {
  qel_result_t result = loadconfig(server);
  if (result != QEL_R_SUCCESS) return result;
  result = load_zones(server, false);
  if (result == QEL_R_SUCCESS)
    ns_server_log(QEL_LOG_INFO, "reloading zones succeeded");
  else
    ns_server_log(QEL_LOG_ERROR, "reloading zones failed: %s", qel_result_totext(result));
  return result;
}

// Differs from reload in its second half: it loads only zones that are not loaded yet. Changed
// files of existing zones are not picked up this way. Both failures are logged and not returned.
void reconfig(ns_server_t *server) {
  if (loadconfig(server) != QEL_R_SUCCESS) return;
  qel_result_t result = load_new_zones(server, false);
  if (result == QEL_R_SUCCESS)
    ns_server_log(QEL_LOG_INFO, "any newly configured zones are now loaded");
  else
    ns_server_log(QEL_LOG_ERROR, "loading new zones failed: %s", qel_result_totext(result));
}

void ns_server_reload(qel_task_t *, qel_event_t *event) {
  // The event is not freed but handed back to the server, so the same one serves each later
  // signal. It is returned after the reload has finished, and the assertion checks that no second
  // event was put there meanwhile.
  auto *server = (ns_server_t *)event->ev_arg;
  ns_server_log(QEL_LOG_INFO, "received SIGHUP signal to reload zones");
  (void)reload(server);
  qel::lock_guard guard(server->reload_event_lock);
  INSIST(server->reload_event == nullptr);
  server->reload_event = event;
}

}  // namespace

// Unsigned subtraction gives the right difference even when the counter has wrapped. With last at
// 4294967290 and now at 1190 the difference is 1196, which is then divided by the length of the
// interval in seconds.
std::uint32_t ns_server_ppsvalue(std::uint32_t now, std::uint32_t last) { return (now - last) / NS_PPS_INTERVAL; }

void pps_timer_tick(qel_task_t *, qel_event_t *event) {
  auto *server = (ns_server_t *)event->ev_arg;
  // The count wraps at 32 bits, as the differences taken of it do.
  auto requests = ns_client_requests != nullptr ? static_cast<std::uint32_t>(qel_stats_get(ns_client_requests, 0)) : 0u;
  // The event may go now, since the server pointer was taken from it above. The count is stored
  // below as the starting point for the next tick; the first tick measures from 0.
  qel_event_free(&event);
  dns_pps = ns_server_ppsvalue(requests, server->pps_last);
  server->pps_last = requests;
}

// These three give the rest of the program access to the functions above. They differ in what
// follows the configuration load: nothing, a load of all zones, or a load of the new ones only.
qel_result_t ns_server_loadconfig(ns_server_t *server) { return loadconfig(server); }
qel_result_t ns_server_reloadall(ns_server_t *server) { return reload(server); }
void ns_server_reconfig(ns_server_t *server) { reconfig(server); }

void ns_add_reserved_dispatch(ns_server_t *server, const qel_sockaddr_t *addr) {
  REQUIRE(server != nullptr && server->magic == NS_SERVER_MAGIC);
  in_port_t port = qel_sockaddr_getport(addr);
  // Only ports 1 to 1023 are kept open here. Port 0 means no fixed port was asked for, and higher
  // ports are ignored without a message.
  if (port == 0 || port >= 1024) return;
  for (ns_reserveddispatch_t *d = server->dispatches; d != nullptr; d = d->next) {
    // An address already in the list gets the current generation and keeps its open dispatch. This
    // is how a port survives a reload without being closed and reopened.
    if (qel_sockaddr_equal(&d->addr, addr)) {
      d->gen = server->dispatchgen;
      return;
    }
  }
  auto *dispatch = (ns_reserveddispatch_t *)qel_mem_get(server->mctx, sizeof(ns_reserveddispatch_t));
  qel_result_t result = QEL_R_NOMEMORY;
  if (dispatch != nullptr) {
    // The entry is filled in but joins the list only after its dispatch exists. On failure it can
    // thus simply be returned to the memory context, and the sweep does not meet a half-made
    // entry.
    dispatch->addr = *addr;
    dispatch->gen = server->dispatchgen;
    dispatch->dispatch = nullptr;
    unsigned int attrs = 4;  // UDP
    switch (qel_sockaddr_pf(addr)) {
      case AF_INET: attrs |= 8; result = QEL_R_SUCCESS; break;
      case AF_INET6: attrs |= 16; result = QEL_R_SUCCESS; break;
      // An address family other than IPv4 or IPv6 is not tried at all and ends in the warning
      // below with its own result code. Failure to open a reserved port does not fail the caller.
      default: result = QEL_R_NOTIMPLEMENTED; break;
    }
    if (result == QEL_R_SUCCESS)
      result = dns_dispatch_getudp(ns_g_dispatchmgr, ns_g_socketmgr, ns_g_taskmgr, addr, 4096, 1000, 32768, 16411,
                                   16433, attrs, 30, &dispatch->dispatch);
    if (result == QEL_R_SUCCESS) {
      dispatch->next = server->dispatches;
      server->dispatches = dispatch;
      return;
    }
    qel_mem_put(server->mctx, dispatch, sizeof(*dispatch));
  }
  char addrbuf[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(addr, addrbuf, sizeof(addrbuf));
  ns_server_log(QEL_LOG_WARNING, "unable to create dispatch for reserved port %s: %s", addrbuf,
                qel_result_totext(result));
}

// Requests a reload through the single preallocated event, so nothing has to be allocated at this
// point. Sending takes the event out of the server; while it is out, a further request finds null
// and adds nothing. ns_server_reload puts it back under the same lock.
void ns_server_reloadwanted(ns_server_t *server) {
  qel::lock_guard guard(server->reload_event_lock);
  if (server->reload_event != nullptr) qel_task_send(server->task, &server->reload_event);
}

void ns_server_flushonshutdown(ns_server_t *server, bool flush) {
  REQUIRE(server != nullptr && server->magic == NS_SERVER_MAGIC);
  server->flushonshutdown = flush;
}

// Builds the server with provisional values and registers its task for start and shutdown. A
// failure at any step is fatal, so there is no cleanup path. Settings such as quotas and file
// names are replaced by the first configuration load.
void ns_server_create(qel_mem_t *mctx, ns_server_t **serverp) {
  ns_server_t *server = qel_mem_new<ns_server_t>(mctx);
  if (server == nullptr) fatal("allocating server object", QEL_R_NOMEMORY);
  server->mctx = mctx;
  // The pointer is null until the task is created further down; the reload event is made before
  // that, but it is sent only through ns_server_reloadwanted.
  server->task = nullptr;

  RUNTIME_CHECK(qel_quota_init(&server->xfroutquota, 10) == QEL_R_SUCCESS);
  RUNTIME_CHECK(qel_quota_init(&server->tcpquota, 10) == QEL_R_SUCCESS);
  RUNTIME_CHECK(qel_quota_init(&server->recursionquota, 100) == QEL_R_SUCCESS);
  RUNTIME_CHECK(dns_aclenv_init(mctx, &server->aclenv) == QEL_R_SUCCESS);

  server->zonemgr = nullptr;
  server->interfacemgr = nullptr;
  dns_viewlist_init(&server->viewlist);
  ns_cachelist_init(&server->cachelist);
  server->blackholeacl = nullptr;
  server->in_roothints = nullptr;
  CHECKFATAL(dns_rootns_create(mctx, dns_rdataclass_in, nullptr, &server->in_roothints), "setting up root hints");

  server->reload_event = qel_event_allocate(ns_g_mctx, server, NS_EVENT_RELOAD, ns_server_reload, server,
                                            sizeof(qel_event_t));
  if (server->reload_event == nullptr) fatal("allocating reload event", QEL_R_NOMEMORY);

  CHECKFATAL(dst_lib_init2(ns_g_mctx, ns_g_entropy, ns_g_engine, 1), "initializing DST");
  server->tkeyctx = nullptr;
  CHECKFATAL(dns_tkeyctx_create(ns_g_mctx, ns_g_entropy, &server->tkeyctx), "creating TKEY context");

  CHECKFATAL(qel_task_create(ns_g_taskmgr, 0, &server->task), "creating server task");
  qel_task_setname(server->task, "server", server);
  // The load, the interface timer and shutdown take exclusive mode with this task, so it is
  // registered as the exclusive task before any of them can run.
  qel_taskmgr_setexcltask(ns_g_taskmgr, server->task);
  CHECKFATAL(qel_task_onshutdown(server->task, shutdown_server, server), "qel_task_onshutdown");
  CHECKFATAL(qel_app_onrun(ns_g_mctx, server->task, run_server, server), "qel_app_onrun");

  server->interface_timer = server->heartbeat_timer = server->pps_timer = nullptr;
  // A kept interval of 0 differs from every nonzero period, so the first load that asks for one
  // starts the timer.
  server->interface_interval = server->heartbeat_interval = 0;

  CHECKFATAL(dns_zonemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_timermgr, ns_g_socketmgr, &server->zonemgr), "dns_zonemgr_create");
  CHECKFATAL(dns_zonemgr_setsize(server->zonemgr, 1000), "dns_zonemgr_setsize");

  server->statsfile = qel_mem_strdup(server->mctx, "tarnsrv.stats");
  if (server->statsfile == nullptr) fatal("qel_mem_strdup", QEL_R_NOMEMORY);
  server->nsstats = nullptr;
  server->rcvquerystats = nullptr;
  server->opcodestats = nullptr;
  server->zonestats = server->resolverstats = server->sockstats = nullptr;
  CHECKFATAL(qel_stats_create(server->mctx, &server->sockstats, qel_sockstatscounter_max), "qel_stats_create");
  qel_socketmgr_setstats(ns_g_socketmgr, server->sockstats);
  server->tarnkeysfile = qel_mem_strdup(server->mctx, "/usr/local/etc/tarn.keys");
  if (server->tarnkeysfile == nullptr) fatal("qel_mem_strdup", QEL_R_NOMEMORY);
  server->dumpfile = qel_mem_strdup(server->mctx, "tarnsrv_dump.db");
  if (server->dumpfile == nullptr) fatal("qel_mem_strdup", QEL_R_NOMEMORY);
  server->secrootsfile = qel_mem_strdup(server->mctx, "tarnsrv.secroots");
  if (server->secrootsfile == nullptr) fatal("qel_mem_strdup", QEL_R_NOMEMORY);
  server->recfile = qel_mem_strdup(server->mctx, "tarnsrv.recursing");
  if (server->recfile == nullptr) fatal("qel_mem_strdup", QEL_R_NOMEMORY);

  server->hostname_set = false;
  server->hostname = nullptr;
  server->version_set = false;
  server->version = nullptr;
  server->server_usehostname = false;
  server->server_id = nullptr;

  CHECKFATAL(qel_stats_create(ns_g_mctx, &server->nsstats, ns_statscounter_max), "dns_stats_create (server)");
  CHECKFATAL(dns_rdatatypestats_create(ns_g_mctx, &server->rcvquerystats), "dns_stats_create (rcvquery)");
  CHECKFATAL(dns_opcodestats_create(ns_g_mctx, &server->opcodestats), "dns_stats_create (opcode)");
  CHECKFATAL(qel_stats_create(ns_g_mctx, &server->zonestats, dns_zonestatscounter_max), "dns_stats_create (zone)");
  CHECKFATAL(qel_stats_create(ns_g_mctx, &server->resolverstats, dns_resstatscounter_max), "dns_stats_create (resolver)");

  server->flushonshutdown = false;
  server->log_queries = false;
  server->controls = nullptr;
  CHECKFATAL(ns_controls_create(server, &server->controls), "ns_controls_create");

  server->dispatchgen = 0;
  server->dispatches = nullptr;
  qel_list_init(server->statschannels);
  server->sessionkey = nullptr;
  server->session_keyfile = nullptr;
  server->session_keyname = nullptr;
  server->session_keyalg = 0;
  server->session_keybits = 0;
  server->pps_last = 0;
  // The magic number is written last, when all fields have a value. Functions that require it
  // therefore accept only a completely built server, and ns_server_destroy clears it again.
  server->magic = NS_SERVER_MAGIC;
  *serverp = server;
}

// Frees what shutdown_server leaves behind: statistics, strings, quotas and the contexts. It must
// run after that function, as the assertions on the two lists show. Members that shutdown has
// already released are tested for null first.
void ns_server_destroy(ns_server_t **serverp) {
  ns_server_t *server = *serverp;
  REQUIRE(server != nullptr && server->magic == NS_SERVER_MAGIC);
  ns_controls_destroy(&server->controls);
  qel_stats_detach(&server->nsstats);
  dns_stats_detach(&server->rcvquerystats);
  dns_stats_detach(&server->opcodestats);
  qel_stats_detach(&server->zonestats);
  qel_stats_detach(&server->resolverstats);
  qel_stats_detach(&server->sockstats);
  qel_mem_free(server->mctx, server->statsfile);
  qel_mem_free(server->mctx, server->dumpfile);
  qel_mem_free(server->mctx, server->secrootsfile);
  qel_mem_free(server->mctx, server->tarnkeysfile);
  qel_mem_free(server->mctx, server->recfile);
  if (server->version != nullptr) qel_mem_free(server->mctx, server->version);
  if (server->hostname != nullptr) qel_mem_free(server->mctx, server->hostname);
  if (server->server_id != nullptr) qel_mem_free(server->mctx, server->server_id);
  if (server->zonemgr != nullptr) dns_zonemgr_detach(&server->zonemgr);
  if (server->tkeyctx != nullptr) dns_tkeyctx_destroy(&server->tkeyctx);
  if (server->in_roothints != nullptr) dns_db_detach(&server->in_roothints);
  if (server->blackholeacl != nullptr) dns_acl_detach(&server->blackholeacl);
  dst_lib_destroy();
  qel_event_free(&server->reload_event);
  INSIST(server->viewlist.head == nullptr);
  INSIST(server->cachelist.head == nullptr);
  dns_aclenv_destroy(&server->aclenv);
  qel_quota_destroy(&server->recursionquota);
  qel_quota_destroy(&server->tcpquota);
  qel_quota_destroy(&server->xfroutquota);
  server->magic = 0;
  // The memory context is read from the server for this last call, so every member must have been
  // released before it.
  qel_mem_delete(server->mctx, server);
  *serverp = nullptr;
}

namespace {

// ---- the configuration load ----

// The pid file the configuration names (null for none).
const char *pidfile_name(const cfg_obj_t **maps) {
  // A void value gives null, meaning no pid file. Only when no map has the option does the name
  // depend on which daemon this is. The string belongs to the configuration tree and is valid only
  // while the load keeps that tree.
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, "pid-file", &obj) == QEL_R_SUCCESS) return cfg_obj_isvoid(obj) ? nullptr : cfg_obj_asstring(obj);
  return ns_g_slimrdonly ? zavade_g_defaultpidfile : ns_g_defaultpidfile;
}

// One load of the configuration. The members own what the load makes (the
// parsers and their trees, the port sets, the new view and cache lists, the
// logging configuration); the destructor releases them and, after a failed
// load, puts back what the load had changed. The steps run in order and the
// first that fails ends the load.
class config_load {
 public:
  config_load(const char *filename, ns_server_t *server, bool first_time)
      : filename_(filename), server_(server), first_time_(first_time),
        // A `directory` clause changes directory while the file is parsed; a
        // load that fails goes back to where it started.
        startdir_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  config_load(const config_load &) = delete;
  config_load &operator=(const config_load &) = delete;
  ~config_load();

  [[nodiscard]] qel_result_t run();

 private:
  qel_result_t parse();
  qel_result_t read_tarnkeys();
  qel_result_t configure_globals();
  qel_result_t configure_udp_ports();
  qel_result_t configure_listening();
  qel_result_t configure_timers();
  qel_result_t create_views();
  qel_result_t configure_views();
  qel_result_t configure_builtin_views();
  qel_result_t swap_views();
  qel_result_t configure_tkey();
  qel_result_t configure_channels();
  qel_result_t start_first_time();
  qel_result_t configure_logging();
  qel_result_t configure_memstatistics();
  qel_result_t configure_files();
  qel_result_t configure_identity();
  qel_result_t configure_shutdown();

  const char *filename_;
  ns_server_t *server_;
  bool first_time_;
  // A descriptor and not a path is kept, so the way back works even if the directory is renamed
  // meanwhile. It is -1 if the open failed, and the destructor then leaves the working directory
  // alone.
  int startdir_;
  // Starts as failure, so a load object destroyed without having run is treated like a failed
  // load.
  qel_result_t result_ = QEL_R_FAILURE;
  cfg_parser_t *conf_parser_ = nullptr, *tarnkeys_parser_ = nullptr;
  cfg_obj_t *config_ = nullptr, *tarnkeys_ = nullptr;
  const cfg_obj_t *options_ = nullptr, *views_ = nullptr;
  // Lookup order for options: the file's options block if there is one, then the defaults, then a
  // null that ends the list. Three slots are exactly enough. The pointers are borrowed from the
  // trees.
  const cfg_obj_t *maps_[3] = {};
  qel_logconfig_t *logc_ = nullptr;
  qel_portset_t *v4portset_ = nullptr, *v6portset_ = nullptr;
  // Before the swap viewlist_ holds the new views and afterwards the old ones; cachelist_ changes
  // in the same way. The destructor releases whichever is left here.
  dns_viewlist_t viewlist_{}, builtin_viewlist_{};
  ns_cachelist_t cachelist_{};
  // The view a step is working on. It is a member so that a step can return early on an error and
  // leave the reference for the destructor to drop. Steps detach it after each view, which also
  // clears it for the next one.
  dns_view_t *view_ = nullptr;
  bool exclusive_ = false, swapped_ = false;
  unsigned int num_zones_ = 0;
  std::uint16_t listen_port_ = 0;
};

qel_result_t config_load::run() {
  using step = qel_result_t (config_load::*)();
  // The order carries dependencies: parse fills maps_ for all later steps, configure_globals
  // enters exclusive mode, and create_views sizes the zone pool before configure_views uses it.
  // Everything that can reject a view comes before swap_views. Moving a step means checking what
  // it reads and what the destructor would undo.
  static constexpr step steps[] = {
      &config_load::parse,
      &config_load::read_tarnkeys,
      &config_load::configure_globals,
      &config_load::configure_udp_ports,
      &config_load::configure_listening,
      &config_load::configure_timers,
      &config_load::create_views,
      &config_load::configure_views,
      &config_load::configure_builtin_views,
      &config_load::swap_views,
      &config_load::configure_tkey,
      &config_load::configure_channels,
      &config_load::start_first_time,
      &config_load::configure_logging,
      &config_load::configure_memstatistics,
      &config_load::configure_files,
      &config_load::configure_identity,
      &config_load::configure_shutdown,
  };
  result_ = ns_runsteps(this, steps);
  return result_;
}

// The parser context, the defaults, the file (or resolv.conf for the
// lightweight resolver alone) and its checks.
qel_result_t config_load::parse() {
  // Each load starts with a fresh context, so address lists cached from the previous configuration
  // are not applied to the new one.
  if (ns_g_aclconfctx != nullptr) cfg_aclconfctx_detach(&ns_g_aclconfctx);
  qel_result_t result = cfg_aclconfctx_create(ns_g_mctx, &ns_g_aclconfctx);
  if (result != QEL_R_SUCCESS) return result;

  // The defaults are parsed once and kept in globals for the life of the server, separate from the
  // file's tree, which lasts only for one load. ns_g_defaults is the options block inside them.
  if (first_time_) {
    result = ns_config_parsedefaults(ns_g_parser, &ns_g_config);
    if (result != QEL_R_SUCCESS) return result;
    result = cfg_map_get(ns_g_config, "options", &ns_g_defaults);
    RUNTIME_CHECK(result == QEL_R_SUCCESS);
  }

  if (!(ns_g_slimrdonly && zavade_g_useresolvconf)) {
    qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, QEL_LOG_INFO,
                  "loading configuration from '%s'", filename_);
    result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &conf_parser_);
    if (result != QEL_R_SUCCESS) return result;
    // The callback must be registered before the file is parsed, since the directory change
    // happens at the moment the clause is read.
    cfg_parser_setcallback(conf_parser_, directory_callback, nullptr);
    result = cfg_parse_file(conf_parser_, filename_, &cfg_type_tarnsrvconf, &config_);
  }
  // The fallback applies only to the lightweight resolver: either it was told to use resolv.conf,
  // or its default configuration file does not exist and none was named explicitly. A named file
  // that is missing stays an error, as does a file with syntax errors.
  if (ns_g_slimrdonly && (zavade_g_useresolvconf || (!ns_g_conffileset && result == QEL_R_FILENOTFOUND))) {
    qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, QEL_LOG_INFO,
                  "loading configuration from '%s'", zavade_g_resolvconffile);
    if (conf_parser_ != nullptr) cfg_parser_destroy(&conf_parser_);
    result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &conf_parser_);
    if (result != QEL_R_SUCCESS) return result;
    result = ns_zavade_parseeresolvconf(ns_g_mctx, conf_parser_, &config_);
  }
  if (result != QEL_R_SUCCESS) return result;

  // The semantic checks run before any server state is changed, so a file that fails them costs
  // the running server nothing beyond the new address list context.
  result = tarn9_check_tarnsrvconf(config_, ns_g_lctx, ns_g_mctx);
  if (result != QEL_R_SUCCESS) return result;

  int i = 0;
  options_ = nullptr;
  // With an options block the array becomes options, defaults, null; without one it is defaults,
  // null. Values from the file are thus met before the built-in ones.
  if (cfg_map_get(config_, "options", &options_) == QEL_R_SUCCESS) maps_[i++] = options_;
  maps_[i++] = ns_g_defaults;
  maps_[i] = nullptr;
  // A second daemon on the same files stops before it touches any of them.
  if (first_time_) ns_os_checkpidfile(pidfile_name(maps_), ns_g_slimrdonly ? "zavade" : "tarnsrv");
  return QEL_R_SUCCESS;
}

qel_result_t config_load::read_tarnkeys() {
  const cfg_obj_t *obj = nullptr;
  qel_result_t result = ns_config_get(maps_, "tarnkeys-file", &obj);
  INSIST(result == QEL_R_SUCCESS);
  result = setstring(server_, &server_->tarnkeysfile, cfg_obj_asstring(obj));
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, "%s: %s", "strdup", qel_result_totext(result));
    return result;
  }
  // The file is optional: if it cannot be read, tarnkeys_ stays null and the views are configured
  // without it. If it can be read but not parsed, the load fails.
  if (access(server_->tarnkeysfile, R_OK) == 0) {
    ns_server_log(QEL_LOG_INFO, "reading built-in trusted keys from file '%s'", server_->tarnkeysfile);
    result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &tarnkeys_parser_);
    if (result != QEL_R_SUCCESS) return result;
    result = cfg_parse_file(tarnkeys_parser_, server_->tarnkeysfile, &cfg_type_tarnkeys, &tarnkeys_);
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

// From here to the end the load runs exclusive: limits, quotas, the
// blackhole, address matching and the statistics channels.
qel_result_t config_load::configure_globals() {
  qel_result_t result = qel_task_beginexclusive(server_->task);
  RUNTIME_CHECK(result == QEL_R_SUCCESS);
  // Set only once exclusive mode has been entered, because the destructor uses it to decide
  // whether to leave that mode. Steps before this one can fail without it.
  exclusive_ = true;

  set_limits(maps_);
  set_reserved_sockets(maps_);
  configure_server_quota(maps_, "transfers-out", &server_->xfroutquota);
  configure_server_quota(maps_, "tcp-clients", &server_->tcpquota);
  configure_server_quota(maps_, "recursive-clients", &server_->recursionquota);
  // The soft limit is derived from the hard one, so it must follow the quota call above that sets
  // the new maximum.
  qel_quota_soft(&server_->recursionquota, ns_server_recursionsoft(qel_quota_getmax(&server_->recursionquota)));

  result = configure_view_acl(nullptr, config_, "blackhole", nullptr, ns_g_aclconfctx, ns_g_mctx,
                              &server_->blackholeacl);
  if (result != QEL_R_SUCCESS) return result;
  if (server_->blackholeacl != nullptr) dns_dispatchmgr_setblackhole(ns_g_dispatchmgr, server_->blackholeacl);

  const cfg_obj_t *obj = nullptr;
  result = ns_config_get(maps_, "match-mapped-addresses", &obj);
  INSIST(result == QEL_R_SUCCESS);
  server_->aclenv.match_mapped = cfg_obj_asboolean(obj);

  result = ns_statschannels_configure(ns_g_server, config_, ns_g_aclconfctx);
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, "%s: %s", "configuring statistics server(s)", qel_result_totext(result));
    return result;
  }
  return QEL_R_SUCCESS;
}

// The UDP ports the resolver's queries may come from.
qel_result_t config_load::configure_udp_ports() {
  qel_result_t result = qel_portset_create(ns_g_mctx, &v4portset_);
  if (result == QEL_R_SUCCESS) result = qel_portset_create(ns_g_mctx, &v6portset_);
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, "%s: %s", "creating UDP port set", qel_result_totext(result));
    return result;
  }
  for (int af = 0; af < 2; af++) {
    qel_portset_t *set = af == 0 ? v4portset_ : v6portset_;
    const cfg_obj_t *usev = nullptr, *avoidv = nullptr;
    (void)ns_config_get(maps_, af == 0 ? "use-v4-udp-ports" : "use-v6-udp-ports", &usev);
    if (usev != nullptr) {
      portset_fromconf(set, usev, true);
    } else {
      in_port_t lo, hi;
      result = qel_net_getudpportrange(af == 0 ? AF_INET : AF_INET6, &lo, &hi);
      if (result != QEL_R_SUCCESS) {
        ns_server_log(QEL_LOG_ERROR, "%s: %s",
                      af == 0 ? "get the default UDP/IPv4 port range" : "get the default UDP/IPv6 port range",
                      qel_result_totext(result));
        return result;
      }
      // A range of one port is added as a single port; the wider case hands both ends over.
      if (lo == hi)
        qel_portset_add(set, lo);
      else
        qel_portset_addrange(set, lo, hi);
      ns_server_log(QEL_LOG_INFO, af == 0 ? "using default UDP/IPv4 port range: [%d, %d]"
                                          : "using default UDP/IPv6 port range: [%d, %d]",
                    lo, hi);
    }
    (void)ns_config_get(maps_, af == 0 ? "avoid-v4-udp-ports" : "avoid-v6-udp-ports", &avoidv);
    // Removal comes after the set is filled, so an avoided port wins over an allowed one. Allowing
    // 1024 to 65535 and avoiding 5353 leaves every port of that range but 5353.
    if (avoidv != nullptr) portset_fromconf(set, avoidv, false);
  }
  (void)dns_dispatchmgr_setavailports(ns_g_dispatchmgr, v4portset_, v6portset_);
  return QEL_R_SUCCESS;
}

// Message sizes, transfer limits, the port, the listen-on lists and the
// interface scan.
qel_result_t config_load::configure_listening() {
  // Both are left uninitialized on purpose: get_uint32 either writes the value or stops the server
  // by assertion.
  std::uint32_t udpsize, listen;
  (void)get_uint32(maps_, "edns-udp-size", &udpsize);
  ns_g_udpsize = ns_server_clampudpsize(udpsize);
  {
    std::uint32_t value;
    (void)get_uint32(maps_, "transfers-in", &value);
    dns_zonemgr_settransfersin(server_->zonemgr, value);
    (void)get_uint32(maps_, "transfers-per-ns", &value);
    dns_zonemgr_settransfersperns(server_->zonemgr, value);
    (void)get_uint32(maps_, "serial-query-rate", &value);
    dns_zonemgr_setserialqueryrate(server_->zonemgr, value);
  }

  qel_result_t result;
  // A port set outside the configuration, in ns_g_port, wins over the file's. Zero means that none
  // was set.
  if (ns_g_port != 0) {
    listen_port_ = ns_g_port;
  } else {
    result = ns_config_getport(config_, &listen_port_);
    if (result != QEL_R_SUCCESS) {
      ns_server_log(QEL_LOG_ERROR, "%s: %s", "port", qel_result_totext(result));
      return result;
    }
  }

  (void)get_uint32(maps_, "tcp-listen-queue", &listen);
  ns_g_listen = ns_server_clamplisten(listen);

  for (int af = 0; af < 2; af++) {
    const cfg_obj_t *clistenon = nullptr;
    ns_listenlist_t *listenon = nullptr;
    qel_result_t lr = QEL_R_SUCCESS;
    // The list is looked up in the file's options alone and not in the defaults, because an absent
    // list is handled by the branch below, which builds one with the port chosen above.
    if (options_ != nullptr) (void)cfg_map_get(options_, af == 0 ? "listen-on" : "listen-on-v6", &clistenon);
    if (clistenon != nullptr) {
      // A bad element is logged where it is; the previous list stays.
      lr = ns_listenlist_fromconfig(clistenon, config_, ns_g_aclconfctx, ns_g_mctx, &listenon);
    } else if (!ns_g_slimrdonly) {
      // Without a listen-on list the server listens on IPv4. For IPv6 the default list is enabled
      // only if the IPv4 probe fails, so a host with both needs listen-on-v6 to be reached over
      // IPv6.
      bool enabled = af == 0 ? true : qel_net_probeipv4() != QEL_R_SUCCESS;
      result = ns_listenlist_default(ns_g_mctx, listen_port_, enabled, &listenon);
      if (result != QEL_R_SUCCESS) return result;
    }
    if (lr == QEL_R_SUCCESS && listenon != nullptr) {
      if (af == 0)
        ns_interfacemgr_setlistenon4(server_->interfacemgr, listenon);
      else
        ns_interfacemgr_setlistenon6(server_->interfacemgr, listenon);
      // The load drops its own reference once the interface manager has been given the list.
      ns_listenlist_detach(&listenon);
    }
  }

  // The scan comes after both lists have been installed, so that it opens and closes sockets by
  // the new lists.
  scan_interfaces(server_, true);
  return QEL_R_SUCCESS;
}

// The periodic timers, then the pid file and the session key.
qel_result_t config_load::configure_timers() {
  std::uint32_t interface_interval, heartbeat_interval;
  (void)get_uint32(maps_, "interface-interval", &interface_interval);
  qel_result_t result =
      ns_server_resetintervaltimer(server_->interface_timer, interface_interval, &server_->interface_interval);
  if (result != QEL_R_SUCCESS) return result;
  (void)get_uint32(maps_, "heartbeat-interval", &heartbeat_interval);
  result = ns_server_resetintervaltimer(server_->heartbeat_timer, heartbeat_interval, &server_->heartbeat_interval);
  if (result != QEL_R_SUCCESS) return result;
  {
    qel_interval_t interval;
    qel_interval_set(&interval, NS_PPS_INTERVAL, 0);
    // This period is a constant, so unlike the two timers above it is reset on every load without
    // a comparison.
    result = qel_timer_reset(server_->pps_timer, qel_timertype_ticker, nullptr, &interval, false);
    if (result != QEL_R_SUCCESS) return result;
  }

  // On the first load this still runs as the starting user, since the user is changed in a later
  // step. The result of the session key set-up below is ignored on purpose: the server can run
  // without the key, and its failure has been logged.
  ns_os_writepidfile(pidfile_name(maps_), first_time_);

  (void)configure_session_key(maps_, server_, ns_g_mctx);
  return QEL_R_SUCCESS;
}

// Every view of the file (or the one default view), with its zones counted
// so that the zone task pool fits them.
qel_result_t config_load::create_views() {
  // Creation and configuration are two passes, because the zone total must be known before zones
  // are configured. Two views with 3 and 5 zones plus 2 zones added at run time give a pool sized
  // for 10.
  qel_result_t result;
  views_ = nullptr;
  (void)cfg_map_get(config_, "view", &views_);
  for (const cfg_listelt_t *e = cfg_list_first(views_); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *vconfig = cfg_listelt_value(e);
    result = create_view(vconfig, &viewlist_, &view_);
    if (result != QEL_R_SUCCESS) return result;
    INSIST(view_ != nullptr);
    num_zones_ += count_zones(cfg_tuple_get(vconfig, "options"));
    result = setup_newzones(view_, config_, vconfig, conf_parser_, ns_g_aclconfctx);
    num_zones_ += (unsigned int)ns_config_listcount(ns_newzone_zones(view_));
    // The reference is dropped before the result is examined, so both outcomes leave view_ null.
    // The view itself lives on in viewlist_.
    dns_view_detach(&view_);
    if (result != QEL_R_SUCCESS) return result;
  }
  if (views_ == nullptr) {
    result = create_view(nullptr, &viewlist_, &view_);
    if (result != QEL_R_SUCCESS) return result;
    INSIST(view_ != nullptr);
    // Without view statements the zones stand at the top level of the file, so the whole
    // configuration is counted and not a view's options.
    num_zones_ = count_zones(config_);
    result = setup_newzones(view_, config_, nullptr, conf_parser_, ns_g_aclconfctx);
    num_zones_ += (unsigned int)ns_config_listcount(ns_newzone_zones(view_));
    dns_view_detach(&view_);
    if (result != QEL_R_SUCCESS) return result;
  }

  ns_server_log(QEL_LOG_INFO, "sizing zone task pool based on %d zones", (int)num_zones_);
  return dns_zonemgr_setsize(server_->zonemgr, (int)num_zones_);
}

qel_result_t config_load::configure_views() {
  // The loop has no condition because it serves two cases. With view statements it ends when the
  // list does; without them it runs once with a null vconfig for the default view and leaves at
  // the bottom.
  for (const cfg_listelt_t *e = cfg_list_first(views_);; e = cfg_list_next(e)) {
    const cfg_obj_t *vconfig = nullptr;
    if (views_ != nullptr) {
      if (e == nullptr) break;
      vconfig = cfg_listelt_value(e);
    }
    qel_result_t result = find_view(vconfig, &viewlist_, &view_);
    if (result != QEL_R_SUCCESS) return result;
    result = configure_view(view_, config_, vconfig, &cachelist_, tarnkeys_, ns_g_mctx, ns_g_aclconfctx, true);
    if (result != QEL_R_SUCCESS) return result;
    // The view is frozen once it is fully configured and before the swap makes it visible to
    // queries. Further settings belong before this call.
    dns_view_freeze(view_);
    dns_view_detach(&view_);
    if (views_ == nullptr) break;
  }
  return QEL_R_SUCCESS;
}

// The server's own views come after the file's.
qel_result_t config_load::configure_builtin_views() {
  const cfg_obj_t *builtin_views = nullptr;
  RUNTIME_CHECK(cfg_map_get(ns_g_config, "view", &builtin_views) == QEL_R_SUCCESS);
  for (const cfg_listelt_t *e = cfg_list_first(builtin_views); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *vconfig = cfg_listelt_value(e);
    qel_result_t result = create_view(vconfig, &builtin_viewlist_, &view_);
    if (result != QEL_R_SUCCESS) return result;
    result = configure_view(view_, config_, vconfig, &cachelist_, nullptr, ns_g_mctx, ns_g_aclconfctx, false);
    if (result != QEL_R_SUCCESS) return result;
    dns_view_freeze(view_);
    dns_view_detach(&view_);
  }
  // The built-in views are gathered in a list of their own and moved over only when all are ready.
  // Appending puts them behind the file's views. Each is unlinked before it is appended, since
  // both lists use the same link.
  while (builtin_viewlist_.head != nullptr) {
    dns_view_t *v = builtin_viewlist_.head;
    dns_viewlist_unlink(&builtin_viewlist_, v);
    dns_viewlist_append(&viewlist_, v);
  }
  return QEL_R_SUCCESS;
}

// The swap: from here on the new views answer.
qel_result_t config_load::swap_views() {
  // Exchanging the lists takes no allocation and cannot fail. Since the load is exclusive, other
  // tasks see either the old set or the new one. With swapped_ set, a later step that fails ends
  // the load with an error, but the new views stay in service.
  std::swap(server_->viewlist, viewlist_);
  std::swap(server_->cachelist, cachelist_);
  swapped_ = true;
  return QEL_R_SUCCESS;
}

qel_result_t config_load::configure_tkey() {
  if (options_ != nullptr) {
    dns_tkeyctx_t *t = nullptr;
    // The new context is complete before the old one is destroyed, so an error leaves the server
    // with the one it had. A file without an options block keeps the existing context.
    qel_result_t result = ns_tkeyctx_fromconfig(options_, ns_g_mctx, ns_g_entropy, &t);
    if (result != QEL_R_SUCCESS) {
      ns_server_log(QEL_LOG_ERROR, "%s: %s", "configuring TKEY", qel_result_totext(result));
      return result;
    }
    if (server_->tkeyctx != nullptr) dns_tkeyctx_destroy(&server_->tkeyctx);
    server_->tkeyctx = t;
  }
  return QEL_R_SUCCESS;
}

// The control channels and the lightweight resolver's ports.
qel_result_t config_load::configure_channels() {
  qel_result_t result = ns_controls_configure(ns_g_server->controls, config_, ns_g_aclconfctx);
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, "%s: %s", "binding control channel(s)", qel_result_totext(result));
    return result;
  }
  result = ns_zavade_configure(ns_g_mctx, config_);
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, "%s: %s", "binding lightweight resolver ports", qel_result_totext(result));
    return result;
  }
  return QEL_R_SUCCESS;
}

// At start-up only: the entropy source, then the user the server runs as.
qel_result_t config_load::start_first_time() {
  if (first_time_) {
    const cfg_obj_t *obj = nullptr;
    if (ns_config_get(maps_, "random-device", &obj) != QEL_R_SUCCESS) {
      ns_server_log(QEL_LOG_INFO, "no source of entropy found");
    } else {
      const char *randomdev = cfg_obj_asstring(obj);
      // The device is opened before the change of user below, while the starting privileges still
      // apply. A device that cannot be opened is logged and does not stop the load.
      qel_result_t er = qel_entropy_createfilesource(ns_g_entropy, randomdev);
      if (er != QEL_R_SUCCESS)
        ns_server_log(QEL_LOG_INFO, "could not open entropy source %s: %s", randomdev, qel_result_totext(er));
      if (ns_g_fallbackentropy != nullptr) {
        if (er != QEL_R_SUCCESS) {
          ns_server_log(QEL_LOG_INFO, "using pre-chroot entropy source %s", "/dev/random");
          // When the configured device failed, the global entropy pointer is switched to the
          // fallback. The fallback's own reference is dropped in both cases, so afterwards
          // ns_g_entropy is the only one of the two in use.
          qel_entropy_detach(&ns_g_entropy);
          qel_entropy_attach(ns_g_fallbackentropy, &ns_g_entropy);
        }
        qel_entropy_detach(&ns_g_fallbackentropy);
      }
    }
    ns_os_changeuser();
  }

  // Tested on every load and after the user change, so it reflects the user that will write the
  // files. An unwritable directory is reported but does not fail the load.
  if (access(".", W_OK) != 0) ns_server_log(QEL_LOG_ERROR, "the working directory is not writable");
  return QEL_R_SUCCESS;
}

// The logging statement (checked only, under -g), and at start-up whether
// queries are logged.
qel_result_t config_load::configure_logging() {
  qel_result_t result;
  const cfg_obj_t *logobj = nullptr;
  (void)cfg_map_get(config_, "logging", &logobj);
  if (ns_g_logstderr) {
    ns_server_log(QEL_LOG_INFO, "not using config file logging statement for logging due to -g option");
    if (logobj != nullptr) {
      // A null logging configuration makes this a check: errors in the statement still fail the
      // load, but nothing is installed and output stays on standard error.
      result = ns_log_configure(nullptr, logobj);
      if (result != QEL_R_SUCCESS) {
        ns_server_log(QEL_LOG_ERROR, "checking logging configuration failed: %s", qel_result_totext(result));
        return result;
      }
    }
  } else {
    // Names the stage being tried, so that the single error report at the end can say which one
    // failed. Each later stage is entered only if the one before it succeeded.
    const char *what = "creating new logging configuration";
    result = qel_logconfig_create(ns_g_lctx, &logc_);
    if (result == QEL_R_SUCCESS) {
      if (logobj != nullptr) {
        what = "configuring logging";
        result = ns_log_configure(logc_, logobj);
      } else {
        what = "setting up default logging channels";
        result = ns_log_setdefaultchannels(logc_);
        if (result == QEL_R_SUCCESS) {
          what = "setting up default 'category unmatched'";
          result = ns_log_setunmatchedcategory(logc_);
        }
        if (result == QEL_R_SUCCESS) {
          what = "setting up default 'category default'";
          result = ns_log_setdefaultcategory(logc_);
        }
      }
    }
    if (result == QEL_R_SUCCESS) {
      what = "installing logging configuration";
      result = qel_logconfig_use(ns_g_lctx, logc_);
      // Once installed, the configuration belongs to the logging context. Clearing the pointer
      // keeps the destructor from destroying it; if any stage fails, the pointer stays and the
      // destructor does free it.
      if (result == QEL_R_SUCCESS) logc_ = nullptr;
    }
    if (result != QEL_R_SUCCESS) {
      ns_server_log(QEL_LOG_ERROR, "%s: %s", what, qel_result_totext(result));
      return result;
    }
    ns_server_log(QEL_LOG_DEBUG(1), "now using logging configuration from config file");
  }

  // A reload leaves query logging as it is. At start-up the querylog option decides if present,
  // even when it says no; otherwise a "queries" category in the logging statement turns it on.
  if (first_time_) {
    const cfg_obj_t *obj = nullptr;
    if (options_ != nullptr && cfg_map_get(options_, "querylog", &obj) == QEL_R_SUCCESS) {
      server_->log_queries = cfg_obj_asboolean(obj);
    } else if (logobj != nullptr) {
      const cfg_obj_t *categories = nullptr;
      (void)cfg_map_get(logobj, "category", &categories);
      for (const cfg_listelt_t *e = cfg_list_first(categories); e != nullptr; e = cfg_list_next(e)) {
        const char *name = cfg_obj_asstring(cfg_tuple_get(cfg_listelt_value(e), "name"));
        if (strcasecmp(name, "queries") == 0) server_->log_queries = true;
      }
    }
  }
  return QEL_R_SUCCESS;
}

qel_result_t config_load::configure_memstatistics() {
  const cfg_obj_t *obj = nullptr;
  if (options_ != nullptr && cfg_map_get(options_, "memstatistics", &obj) == QEL_R_SUCCESS)
    ns_g_memstatistics = cfg_obj_asboolean(obj);
  else
    ns_g_memstatistics = (qel_mem_debugging & QEL_MEM_DEBUGRECORD) != 0;
  obj = nullptr;
  // A configured file name is used as it is, whether or not statistics are on. Without one, the
  // built-in name is used if they are on, and null otherwise.
  if (ns_config_get(maps_, "memstatistics-file", &obj) == QEL_R_SUCCESS)
    ns_main_setmemstats(cfg_obj_asstring(obj));
  else if (ns_g_memstatistics)
    ns_main_setmemstats("tarnsrv.memstats");
  else
    ns_main_setmemstats(nullptr);
  return QEL_R_SUCCESS;
}

// The files the server writes on command.
qel_result_t config_load::configure_files() {
  // Each row pairs an option with the server string it fills, by member pointer. A new file option
  // needs a row here, a built-in default, because of the assertion below, and a matching free in
  // ns_server_destroy.
  static const struct {
    const char *option;
    char *ns_server::*field;
  } files[] = {{"statistics-file", &ns_server::statsfile},
               {"dump-file", &ns_server::dumpfile},
               {"secroots-file", &ns_server::secrootsfile},
               {"recursing-file", &ns_server::recfile}};
  for (const auto &f : files) {
    const cfg_obj_t *obj = nullptr;
    qel_result_t result = ns_config_get(maps_, f.option, &obj);
    INSIST(result == QEL_R_SUCCESS);
    result = setstring(server_, &(server_->*f.field), cfg_obj_asstring(obj));
    if (result != QEL_R_SUCCESS) {
      ns_server_log(QEL_LOG_ERROR, "%s: %s", "strdup", qel_result_totext(result));
      return result;
    }
  }
  return QEL_R_SUCCESS;
}

// What the server says of itself: version, hostname and server id.
qel_result_t config_load::configure_identity() {
  qel_result_t result;
  const cfg_obj_t *obj = nullptr;
  if (options_ != nullptr && cfg_map_get(options_, "version", &obj) == QEL_R_SUCCESS) {
    // The flag and the string together hold three states: not configured is false with null,
    // "none" is true with null, and a text is true with that text. A null string alone would not
    // tell the first two apart. The hostname works the same way.
    server_->version_set = true;
    result = setoptstring(server_, &server_->version, obj);
  } else {
    server_->version_set = false;
    result = setstring(server_, &server_->version, nullptr);
  }
  if (result == QEL_R_SUCCESS) {
    obj = nullptr;
    if (options_ != nullptr && cfg_map_get(options_, "hostname", &obj) == QEL_R_SUCCESS) {
      server_->hostname_set = true;
      result = setoptstring(server_, &server_->hostname, obj);
    } else {
      server_->hostname_set = false;
      result = setstring(server_, &server_->hostname, nullptr);
    }
  }
  if (result == QEL_R_SUCCESS) {
    // The id has three forms: a boolean decides whether the host name is used, a string is the id
    // itself, and a void value leaves none. The flag is reset first, so switching from the boolean
    // to a string on reload does not leave it set.
    server_->server_usehostname = false;
    obj = nullptr;
    if (ns_config_get(maps_, "server-id", &obj) != QEL_R_SUCCESS) {
      result = setstring(server_, &server_->server_id, nullptr);
    } else if (cfg_obj_isboolean(obj)) {
      server_->server_usehostname = cfg_obj_asboolean(obj);
      result = setstring(server_, &server_->server_id, nullptr);
    } else {
      result = setoptstring(server_, &server_->server_id, obj);
    }
  }
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, "%s: %s", "strdup", qel_result_totext(result));
    return result;
  }
  return QEL_R_SUCCESS;
}

qel_result_t config_load::configure_shutdown() {
  const cfg_obj_t *obj = nullptr;
  if (options_ != nullptr && cfg_map_get(options_, "flush-zones-on-shutdown", &obj) == QEL_R_SUCCESS)
    server_->flushonshutdown = cfg_obj_asboolean(obj);
  else
    server_->flushonshutdown = false;
  return QEL_R_SUCCESS;
}

config_load::~config_load() {
  if (logc_ != nullptr) qel_logconfig_destroy(&logc_);
  if (v4portset_ != nullptr) qel_portset_destroy(ns_g_mctx, &v4portset_);
  if (v6portset_ != nullptr) qel_portset_destroy(ns_g_mctx, &v6portset_);
  if (conf_parser_ != nullptr) {
    // A tree is destroyed through its parser, so it goes before the parser does. By now every step
    // has copied what it keeps from the tree.
    if (config_ != nullptr) cfg_obj_destroy(conf_parser_, &config_);
    cfg_parser_destroy(&conf_parser_);
  }
  if (tarnkeys_parser_ != nullptr) {
    if (tarnkeys_ != nullptr) cfg_obj_destroy(tarnkeys_parser_, &tarnkeys_);
    cfg_parser_destroy(&tarnkeys_parser_);
  }
  if (view_ != nullptr) dns_view_detach(&view_);
  // Zones that the abandoned views took over still serve the old ones.
  if (result_ != QEL_R_SUCCESS && !swapped_) configure_view_revert(&server_->viewlist);
  // After the swap the interface manager may still hold references to the old views; they are
  // released before the old list is taken apart below.
  if (swapped_ && server_->interfacemgr != nullptr) ns_interfacemgr_releaseviews(server_->interfacemgr);
  // The list that stays with the load: the old views after the swap, the
  // new ones before it. After a successful load each zone that no new view
  // took over is logged as removed.
  for (dns_viewlist_t *l : {&viewlist_, &builtin_viewlist_}) {
    while (l->head != nullptr) {
      dns_view_t *v = l->head;
      // The built-in view named here is left out, since its zones come with the server and not
      // from the file. A view without a zone table has nothing to walk. After a failed load
      // nothing is logged, as the views dropped then were new.
      if (result_ == QEL_R_SUCCESS && std::strcmp(v->name, "_tarn") != 0 && dns_view_zonetable(v) != nullptr)
        (void)dns_zt_apply(dns_view_zonetable(v), false, removed, v);
      dns_viewlist_unlink(l, v);
      dns_view_detach(&v);
    }
  }
  ns_cachelist_free(&cachelist_);
  // Done for failed loads as well, and while the load is still exclusive, so the interfaces are
  // matched to whichever views the server holds now.
  if (qel_net_probeipv6() == QEL_R_SUCCESS && server_->interfacemgr != nullptr) adjust_interfaces(server_, ns_g_mctx);
  if (exclusive_) qel_task_endexclusive(server_->task);
  if (startdir_ >= 0) {
    // Only a failed load goes back; after a success the directory named in the file stays the
    // working directory. The descriptor is closed either way, and a failed return is logged
    // without changing the load's result.
    if (result_ != QEL_R_SUCCESS && fchdir(startdir_) != 0) {
      char strbuf[128];
      qel_strerror(errno, strbuf, sizeof(strbuf));
      ns_server_log(QEL_LOG_ERROR, "returning to the starting directory failed: %s", strbuf);
    }
    (void)close(startdir_);
  }
}

qel_result_t load_configuration(const char *filename, ns_server_t *server, bool first_time) {
  qel_result_t result;
  {
    // The inner scope makes the destructor run before the result is logged and returned. By then
    // exclusive mode has ended and a failed load has been undone, so the caller can go straight on
    // to load_zones, which enters exclusive mode itself.
    config_load load(filename, server, first_time);
    result = load.run();
  }
  ns_server_log(QEL_LOG_DEBUG(1), "load_configuration: %s", qel_result_totext(result));
  return result;
}

}  // namespace
