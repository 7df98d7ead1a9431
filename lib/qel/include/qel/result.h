// Results: every operation returns a qel_result_t. The class lives in the top
// 16 bits (0 core, 1 DNS library, 2 key library, 3 DNS rcodes, 5 control
// messages); each library registers one table of texts for its class.
//
//   qel_result_t r = qel_file_isplainfile(path);
//   if (r != QEL_R_SUCCESS) fprintf(stderr, "%s: %s\n", path, qel_result_totext(r));
#pragma once

#include <qel/types.h>

#define QEL_RESULTCLASS_SIZE 65536u
#define QEL_RESULTCLASS_CORE 0u
#define QEL_RESULTCLASS_DNS (1u << 16)
#define QEL_RESULTCLASS_DST (2u << 16)
#define QEL_RESULTCLASS_DNSRCODE (3u << 16)
#define QEL_RESULTCLASS_QELCC (5u << 16)
#define QEL_RESULT_CLASS(r) ((r) & 0xffff0000u)

#define QEL_R_SUCCESS 0u
#define QEL_R_NOMEMORY 1u
#define QEL_R_TIMEDOUT 2u
#define QEL_R_NOTHREADS 3u
#define QEL_R_ADDRNOTAVAIL 4u
#define QEL_R_ADDRINUSE 5u
#define QEL_R_NOPERM 6u
#define QEL_R_NOCONN 7u
#define QEL_R_NETUNREACH 8u
#define QEL_R_HOSTUNREACH 9u
#define QEL_R_NETDOWN 10u
#define QEL_R_HOSTDOWN 11u
#define QEL_R_CONNREFUSED 12u
#define QEL_R_NORESOURCES 13u
#define QEL_R_EOF 14u
#define QEL_R_BOUND 15u
#define QEL_R_RELOAD 16u
#define QEL_R_LOCKBUSY 17u
#define QEL_R_EXISTS 18u
#define QEL_R_NOSPACE 19u
#define QEL_R_CANCELED 20u
#define QEL_R_NOTBOUND 21u
#define QEL_R_SHUTTINGDOWN 22u
#define QEL_R_NOTFOUND 23u
#define QEL_R_UNEXPECTEDEND 24u
#define QEL_R_FAILURE 25u
#define QEL_R_IOERROR 26u
#define QEL_R_NOTIMPLEMENTED 27u
#define QEL_R_UNBALANCED 28u
#define QEL_R_NOMORE 29u
#define QEL_R_INVALIDFILE 30u
#define QEL_R_BADBASE64 31u
#define QEL_R_UNEXPECTEDTOKEN 32u
#define QEL_R_QUOTA 33u
#define QEL_R_UNEXPECTED 34u
#define QEL_R_ALREADYRUNNING 35u
#define QEL_R_IGNORE 36u
#define QEL_R_MASKNONCONTIG 37u
#define QEL_R_FILENOTFOUND 38u
#define QEL_R_FILEEXISTS 39u
#define QEL_R_NOTCONNECTED 40u
#define QEL_R_RANGE 41u
#define QEL_R_NOENTROPY 42u
#define QEL_R_MULTICAST 43u
#define QEL_R_NOTFILE 44u
#define QEL_R_NOTDIRECTORY 45u
#define QEL_R_QUEUEFULL 46u
#define QEL_R_FAMILYMISMATCH 47u
#define QEL_R_FAMILYNOSUPPORT 48u
#define QEL_R_BADHEX 49u
#define QEL_R_TOOMANYOPENFILES 50u
#define QEL_R_NOTBLOCKING 51u
#define QEL_R_UNBALANCEDQUOTES 52u
#define QEL_R_INPROGRESS 53u
#define QEL_R_CONNECTIONRESET 54u
#define QEL_R_SOFTQUOTA 55u
#define QEL_R_BADNUMBER 56u
#define QEL_R_DISABLED 57u
#define QEL_R_MAXSIZE 58u
#define QEL_R_BADADDRESSFORM 59u
#define QEL_R_BADBASE32 60u
#define QEL_R_UNSET 61u
#define QEL_R_NOTEMPTY 62u
#define QEL_R_BADINPUT 63u
#define QEL_R_MULTIPLE 64u
#define QEL_R_NR 65u  // number of core results

// Text of any registered result; "(result code text not available)" otherwise.
const char *qel_result_totext(qel_result_t result);

// Register `count` texts for the codes base .. base+count-1. Idempotent and
// thread-safe; the table must outlive the process (a static array).
// Returns QEL_R_EXISTS when a different table already covers `base`.
qel_result_t qel_result_register(qel_result_t base, unsigned int count, const char *const *texts);

// Map an errno value to the closest result (QEL_R_UNEXPECTED when none fits).
qel_result_t qel_result_fromerrno(int err);
