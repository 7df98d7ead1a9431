/*
 * The interface of loadable database modules: everything a module author
 * needs, in C or C++, with no other header of this project.
 *
 * A module is a shared object named in a view's statement
 *
 *     dlz "name" { database "dlopen /path/module.so word ..."; };
 *
 * and exports these entry points by name (only dlz_version, dlz_create,
 * dlz_findzonedb and dlz_lookup are required; dlz_allnodes is required with
 * dlz_allowzonexfr, dlz_closeversion with dlz_newversion).
 *
 * Texts a module gets and gives:
 *  - zone names are absolute without the final dot ("example.test");
 *  - lookup names are relative to the zone, "@" for the apex;
 *  - names inside record data given to putrr and puttarnsrvrr are relative
 *    to the zone unless they end in a dot; owners given to puttarnsrvrr
 *    likewise;
 *  - for writes, the name is the owner as an absolute name without the final
 *    dot, the record text one master-file line
 *    "owner.<TAB>TTL<TAB>class<TAB>type<TAB>rdata" with absolute names and
 *    final dots, and the type of dlz_delrdataset its mnemonic;
 *  - dlz_ssumatch gets the signer ("" when unsigned), the owner, the client's
 *    address without port when the request came over TCP (else ""), the type
 *    mnemonic and the key's name ("" without key); never key data;
 *  - dlz_allowzonexfr gets the client's address without port.
 *
 * Unless dlz_version sets DLZ_DLOPEN_THREADSAFE in its flags word, the daemon
 * makes at most one call into an instance at a time.
 */
#ifndef TARNSRV_DLZ_MODULE_H
#define TARNSRV_DLZ_MODULE_H 1

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DLZ_DLOPEN_VERSION 2
#define DLZ_DLOPEN_THREADSAFE 1u

typedef uint32_t dlz_result_t;
#define DLZ_R_SUCCESS 0u
#define DLZ_R_NOMEMORY 1u
#define DLZ_R_NOPERM 6u
#define DLZ_R_NOTFOUND 23u
#define DLZ_R_FAILURE 25u
#define DLZ_R_NOTIMPLEMENTED 27u

/* Levels of the "log" callback; positive values are debug levels. */
#define DLZ_LOG_ERROR (-4)
#define DLZ_LOG_WARNING (-3)
#define DLZ_LOG_INFO (-1)

typedef struct dlz_view dlz_view_t;         /* the view being configured */
typedef struct dlz_lookup dlz_lookup_t;     /* a lookup in progress */
typedef struct dlz_allnodes dlz_allnodes_t; /* a listing in progress */

/* The client of a lookup, through the methods passed to dlz_lookup. */
typedef struct dlz_sockaddr {
  union {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    struct sockaddr_storage ss;
    struct sockaddr_un sunix;
  } type;
  unsigned int length;
} dlz_sockaddr_t;

typedef struct dlz_clientinfo {
  uint16_t version;
  void *data;
} dlz_clientinfo_t;

typedef dlz_result_t (*dlz_clientinfo_sourceip_t)(dlz_clientinfo_t *client, dlz_sockaddr_t **addrp);

#define DLZ_CLIENTINFOMETHODS_VERSION 1
#define DLZ_CLIENTINFOMETHODS_AGE 0

typedef struct dlz_clientinfomethods {
  uint16_t version;
  uint16_t age;
  dlz_clientinfo_sourceip_t sourceip;
} dlz_clientinfomethods_t;

/* The callbacks handed to dlz_create as ("name", function) pairs. */
typedef void (*dlz_log_t)(int level, const char *fmt, ...);                    /* "log" */
typedef dlz_result_t (*dlz_putrr_t)(dlz_lookup_t *lookup, const char *type, uint32_t ttl,
                                    const char *data);                          /* "putrr" */
typedef dlz_result_t (*dlz_puttarnsrvrr_t)(dlz_allnodes_t *allnodes, const char *name, const char *type,
                                           uint32_t ttl, const char *data);     /* "puttarnsrvrr" */
typedef dlz_result_t (*dlz_writeable_zone_t)(dlz_view_t *view, const char *zone_name); /* "writeable_zone" */

/* The entry points. */
int dlz_version(unsigned int *flags);
dlz_result_t dlz_create(const char *dlzname, unsigned int argc, char *argv[], void **dbdata, ...);
void dlz_destroy(void *dbdata);
dlz_result_t dlz_findzonedb(void *dbdata, const char *name);
dlz_result_t dlz_lookup(const char *zone, const char *name, void *dbdata, dlz_lookup_t *lookup,
                        dlz_clientinfomethods_t *methods, dlz_clientinfo_t *clientinfo);
dlz_result_t dlz_authority(const char *zone, void *dbdata, dlz_lookup_t *lookup);
dlz_result_t dlz_allnodes(const char *zone, void *dbdata, dlz_allnodes_t *allnodes);
dlz_result_t dlz_allowzonexfr(void *dbdata, const char *name, const char *client);
dlz_result_t dlz_newversion(const char *zone, void *dbdata, void **versionp);
void dlz_closeversion(const char *zone, bool commit, void *dbdata, void **versionp);
dlz_result_t dlz_configure(dlz_view_t *view, void *dbdata);
bool dlz_ssumatch(const char *signer, const char *name, const char *tcpaddr, const char *type, const char *key,
                  uint32_t keydatalen, unsigned char *keydata, void *dbdata);
dlz_result_t dlz_addrdataset(const char *name, const char *rdatastr, void *dbdata, void *version);
dlz_result_t dlz_subrdataset(const char *name, const char *rdatastr, void *dbdata, void *version);
dlz_result_t dlz_delrdataset(const char *name, const char *type, void *dbdata, void *version);

#ifdef __cplusplus
}
#endif

#endif /* TARNSRV_DLZ_MODULE_H */
