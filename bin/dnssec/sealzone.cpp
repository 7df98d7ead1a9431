// sealzone: signs a zone file. The zone is loaded into an in-memory database,
// its chain of denial records rebuilt, and every name signed by a pool of
// worker tasks that one master task feeds and whose results it writes.
// not yet: sharing the signing code of the zone's own maintenance
// (lib/qeldns zone_sign.cpp, dnssec_signer.cpp).

#include "dnssectool.h"
#include "hashlist.h"
#include "loadzone.h"
#include "sealzone.h"

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/dnsseckey.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/masterdumpdb.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/signer.h>
#include <dns/soa.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/app.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/entropy.h>
#include <qel/event.h>
#include <qel/file.h>
#include <qel/hash.h>
#include <qel/hex.h>
#include <qel/mem.h>
#include <qel/mutex.h>
#include <qel/os.h>
#include <qel/random.h>
#include <qel/result.h>
#include <qel/rwlock.h>
#include <qel/serial.h>
#include <qel/stdio.h>
#include <qel/stdtime.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>
#include <vector>

// --- program-wide: what the tool module and the fatal hook reach ---

const char *program = "sealzone";
int verbose;
// True from just before the apex is signed until the task manager is destroyed. removetempfile()
// reads it, possibly on a worker's thread, to choose how the process ends.
std::atomic<bool> tasksrunning{false};

namespace {

#define SIGNER_EVENTCLASS QEL_EVENTCLASS(0x4453)
// WRITE events go from a worker to the master and run writenode(); SIGNNODE events go from the
// master to a worker and run sign().
#define SIGNER_EVENT_WRITE (SIGNER_EVENTCLASS + 0)
#define SIGNER_EVENT_SIGNNODE (SIGNER_EVENTCLASS + 1)

// One name of a batch, in walk order: a name that needs signatures, or one
// passed on the way that is only written.
struct work_item {
  // Initialised in place inside the batch's array. The array is passed on by pointer and its items
  // are not copied, so pointers into this storage stay good.
  dns_fixedname_t fname;
  // A reference taken by the iterator in assignwork() and given back by sign() once the name's
  // text is made.
  dns_dbnode_t *node;
  bool sign;
};

// What a worker starts with: the settings and its own task.
struct worker_start {
  signer_settings *settings;
  qel_task_t *worker;
};

// A worker takes a batch of names at a time, so that neither the events nor
// the walk's lock are paid per name.
struct signer_event_t {
  // Must stay the first member: the event is allocated, sent and received as a qel_event_t and
  // cast back to this type.
  qel_event_t base;
  signer_settings *settings;
  // Travels from the master to the worker and back, and writenode() frees it. It is allocated with
  // room for batchroom items, of which nitems are filled, so it must be freed with the batchroom
  // size.
  work_item *items;
  unsigned int nitems;
  // The batch's text, rendered by the worker that signed it (text output).
  char *text;
  std::size_t textlen;
};

// Main writes the heading and the apex before the workers start, and after that the master task
// alone writes here until the tasks have ended. This is why writes to it take no lock.
FILE *fp;

// A batch of names on its way from `sender` to the task `to`: to be signed,
// or (with the text its worker rendered) to be written.
void send_batch(signer_settings &s, void *sender, qel_task_t *to, qel_eventtype_t type, qel_taskaction_t action,
                work_item *items, unsigned int nitems, char *text, std::size_t textlen) {
  // The sender is stored in the event. For a WRITE event it is the worker's own task, which
  // writenode() reads back to know whom to feed next.
  auto *sevent = reinterpret_cast<signer_event_t *>(
      qel_event_allocate(tool.mctx, sender, type, action, nullptr, sizeof(signer_event_t)));
  if (sevent == nullptr)
    fatal("failed to allocate event\n");
  sevent->settings = &s;
  sevent->items = items;
  sevent->nitems = nitems;
  sevent->text = text;
  sevent->textlen = textlen;
  // Sending hands the event over to the receiving task, whose action frees it, so sevent must not
  // be used after this.
  qel_event_t *ev = &sevent->base;
  qel_task_send(to, &ev);
}
char *tempfile;
// Set once the temporary file is open and cleared just before it is renamed; in between, a fatal
// exit deletes the file.
bool removefile = false;
bool keyset_kskonly = false;
bool smartsign = false;
bool set_keyttl = false;
// The TTL for DNSKEY records added by smart signing. It comes from -T or else from the SOA's TTL,
// and the TTL of a DNSKEY set already in the zone overrides both.
dns_ttl_t keyttl;
bool remove_orphansigs = false;
bool remove_inactkeysigs = false;
bool tryverify = false;
bool disable_zone_check = false;
bool printstats = false;
bool nokeys = false;
// The number of worker tasks and also of the task manager's threads. Zero means not given, and
// main() then uses twice the number of CPUs.
unsigned int ntasks = 0;
qel_taskmgr_t *taskmgr;
qel_task_t *master;
// Counted per thread, so that no signature writes a line the others share;
// a worker adds its counts to the totals at the end of each batch.
struct signer_counts {
  int nsigned = 0, nretained = 0, ndropped = 0, nverified = 0, nverifyfailed = 0;
};
// Main has its own copy as well, which it adds to the totals after signing the apex.
thread_local signer_counts counts;
std::atomic<int> nsigned, nretained, ndropped, nverified, nverifyfailed;
// The signing code's memory: a context of each worker thread's own, so that
// the workers do not share the counters of one (made on the thread's first
// batch, destroyed when the thread ends); main signs with the tool's.
struct thread_mctx {
  qel_mem_t *mctx = nullptr;
  // The worker threads end when the task manager is destroyed. Main's copy stays null, so nothing
  // is destroyed there and the tool's context is left for main() to release.
  ~thread_mctx() {
    if (mctx != nullptr)
      qel_mem_destroy(&mctx);
  }
};
thread_local thread_mctx ownmctx;
// Null on a worker's thread until its first batch. Whatever signs, verifies or builds a diff
// allocates from it, so it must be set before signname() runs on a thread.
thread_local qel_mem_t *signmctx;
// Held by assignwork() while it uses the iterator, finished, ended_workers and the current zone
// cut. endworker() relies on its caller holding it.
qel_mutex_t namelock;
// Guards the key list's growth: a key that signed a signature the zone holds
// is added while the workers sign. Its length is published once a key is in.
qel_rwlock_t keylist_lock;
std::atomic<unsigned int> keycount{0};
// One iterator for the whole run: signapex() uses it first and rewinds it, then assignwork() moves
// it on batch by batch.
dns_dbiterator_t *gdbiter;
// Set when the iterator has no more names. main() also reads it after the run, to tell a completed
// walk from an interrupted one.
bool finished = false;
bool shuttingdown = false;
unsigned int ended_workers = 0;
// Names needing signatures per batch, and room for those passed on the way.
unsigned int batchsize = 1;
unsigned int batchroom = 1;
// Storage for the last delegation met in an NSEC3 walk; assign_zonecut points here once there is
// one. It works because a name's descendants follow it in the walk, so they can be recognised by
// comparing them with this one cut.
dns_fixedname_t fzonecut;
dns_name_t *assign_zonecut = nullptr;
dns_fixedname_t dlv_fixed;
// Either the -f argument or a name that main() allocated; free_output in main() tells which, so
// that an argument is never freed.
char *output;
hashlist_t hashlist;
qel_task_t **tasks;

// Takes a pointer to a member, so one function serves the five counters. Without -t nothing is
// counted.
void incstat(int signer_counts::*counter) {
  if (printstats)
    counts.*counter += 1;
}

// Adds this thread's counts to the totals.
void addcounts() {
  if (!printstats)
    return;
  // Relaxed order is enough for plain sums: they are printed after the worker threads have ended.
  nsigned.fetch_add(counts.nsigned, std::memory_order_relaxed);
  nretained.fetch_add(counts.nretained, std::memory_order_relaxed);
  ndropped.fetch_add(counts.ndropped, std::memory_order_relaxed);
  nverified.fetch_add(counts.nverified, std::memory_order_relaxed);
  nverifyfailed.fetch_add(counts.nverifyfailed, std::memory_order_relaxed);
  // Zeroed because the thread adds again after its next batch. If the counts stayed, a batch of 10
  // followed by one of 5 would add 10 and then 15.
  counts = signer_counts{};
}

// --- key list ---

bool issigningkey(const dns_dnsseckey_t *key) { return key->force_sign || key->hint_sign; }
// hint_remove wins over both ways of publishing, the forced one included.
bool ispublishedkey(const dns_dnsseckey_t *key) {
  return (key->force_publish || key->hint_publish) && !key->hint_remove;
}
bool iszonekey(signer_settings &s, const dns_dnsseckey_t *key) {
  return dns_name_equal(dst_key_name(key->key), s.gorigin) && dst_key_iszonekey(key->key);
}
// Not the opposite of isksk(): with -z a KSK passes both tests, which is how it comes to sign
// ordinary sets too.
bool iszsk(signer_settings &s, const dns_dnsseckey_t *key) { return s.ignore_kskflag || !key->ksk; }

// Given to dns_dnssec_updatekeys() as its message callback. The callers' formats carry no line
// end, so one is added here.
void report(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  putc('\n', stderr);
}

// A signer name that could not name a key file inside the key directory.
bool unsafe_signer(const dns_name_t *signer) {
  unsigned int n = dns_name_countlabels(signer);
  for (unsigned int i = 0; i < n; i++) {
    dns_label_t label;
    dns_name_getlabel(signer, i, &label);
    // A label's length counts its leading length octet. The root label has length 1 and is
    // skipped, and the characters of the others start at index 1.
    if (label.length <= 1)
      continue;
    // Stays true if the label holds nothing but dots, so a label ".." is refused while "a.b"
    // passes. A slash anywhere refuses the name at once.
    bool dots = true;
    for (unsigned int j = 1; j < label.length; j++) {
      if (label.base[j] == '/')
        return true;
      if (label.base[j] != '.')
        dots = false;
    }
    if (dots)
      return true;
  }
  return false;
}

// Different keys can share a 16-bit tag, so the algorithm and the signer's name must match as
// well.
bool signedby(const dns_rdata_rrsig_t *rrsig, const dns_dnsseckey_t *key) {
  return rrsig->keyid == dst_key_id(key->key) && rrsig->algorithm == dst_key_alg(key->key) &&
         dns_name_equal(&rrsig->signer, dst_key_name(key->key));
}

// Looks first in the thread's own copy of the list, then in the shared list, and last among the
// key files, from which a find is added to the list. Returns null if no key can be had; signset()
// then decides whether the signature stays as an orphan.
dns_dnsseckey_t *keythatsigned(signer_settings &s, const dns_rdata_rrsig_t *rrsig) {
  for (dns_dnsseckey_t *key : signer_keys(s)) {
    if (signedby(rrsig, key))
      return key;
  }

  // A write lock, because the search may end in an append. The list is searched again under it:
  // another worker may have added the same key since this thread's copy was made, and a second
  // entry would give one key two indexes.
  RUNTIME_CHECK(qel_rwlock_lock(&keylist_lock, qel_rwlocktype_write) == QEL_R_SUCCESS);
  dns_dnsseckey_t *key;
  for (key = s.keylist.head; key != nullptr && !signedby(rrsig, key); key = key->link.next)
    ;
  if (key != nullptr) {
    RUNTIME_CHECK(qel_rwlock_unlock(&keylist_lock, qel_rwlocktype_write) == QEL_R_SUCCESS);
    return key;
  }
  if (unsafe_signer(&rrsig->signer)) {
    char signer[DNS_NAME_FORMATSIZE];
    dns_name_format(&rrsig->signer, signer, sizeof(signer));
    fprintf(stderr, "%s: warning: signer '%s' cannot name a key file; not loaded\n", program, signer);
    RUNTIME_CHECK(qel_rwlock_unlock(&keylist_lock, qel_rwlocktype_write) == QEL_R_SUCCESS);
    return nullptr;
  }

  dst_key_t *pubkey = nullptr, *privkey = nullptr;
  // The public file is tried alone first: without it there is no key to return. If the pair cannot
  // be read afterwards, the public half still allows the signature to be verified.
  qel_result_t result = dst_key_fromfile(&rrsig->signer, rrsig->keyid, rrsig->algorithm, DST_TYPE_PUBLIC,
                                         s.directory, tool.mctx, &pubkey);
  if (result != QEL_R_SUCCESS) {
    RUNTIME_CHECK(qel_rwlock_unlock(&keylist_lock, qel_rwlocktype_write) == QEL_R_SUCCESS);
    return nullptr;
  }
  result = dst_key_fromfile(&rrsig->signer, rrsig->keyid, rrsig->algorithm, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                            s.directory, tool.mctx, &privkey);
  if (result == QEL_R_SUCCESS) {
    dst_key_free(&pubkey);
    result = dns_dnsseckey_create(tool.mctx, &privkey, &key);
  } else {
    result = dns_dnsseckey_create(tool.mctx, &pubkey, &key);
  }
  // dns_dnsseckey_create() clears the pointer of a key it takes over, so what is still set here
  // belongs to this function.
  if (pubkey != nullptr)
    dst_key_free(&pubkey);
  if (result == QEL_R_SUCCESS) {
    // The key was loaded to judge an existing signature, so neither publishing nor signing is
    // forced on it.
    key->force_publish = false;
    key->force_sign = false;
    // The next free index equals the present count, since indexes run from 0 without gaps.
    // signset() uses the index as a position in its marks.
    key->index = (int)keycount.load(std::memory_order_relaxed);
    dns_dnsseckeylist_append(&s.keylist, key);
    // Stored after the append and with release order, so a thread that sees the new count in
    // signer_keys() also finds the key in the list.
    keycount.store(key->index + 1, std::memory_order_release);
  } else {
    key = nullptr;
  }
  RUNTIME_CHECK(qel_rwlock_unlock(&keylist_lock, qel_rwlocktype_write) == QEL_R_SUCCESS);
  return key;
}

// Tells whether a signer's missing key counts as a reason to drop its signature. True if this zone
// itself can answer for DNSKEY at the name, even when the answer is that there is none. A
// delegation, CNAME or DNAME leads elsewhere, so the signature is treated as an orphan instead.
bool expecttofindkey(signer_settings &s, const dns_name_t *name) {
  // A key of another zone is never in this one's key directory by right.
  if (!dns_name_issubdomain(name, s.gorigin))
    return false;
  dns_fixedname_t fname;
  dns_fixedname_init(&fname);
  qel_result_t result = dns_db_find(s.gdb, name, s.gversion, dns_rdatatype_dnskey, DNS_DBFIND_NOWILD, 0, nullptr,
                                    dns_fixedname_name(&fname), nullptr, nullptr);
  switch (result) {
  case QEL_R_SUCCESS:
  case DNS_R_NXDOMAIN:
  case DNS_R_NXRRSET:
    return true;
  case DNS_R_DELEGATION:
  case DNS_R_CNAME:
  case DNS_R_DNAME:
    return false;
  default:
    break;
  }
  char namestr[DNS_NAME_FORMATSIZE];
  dns_name_format(name, namestr, sizeof(namestr));
  fatal("failure looking for '%s DNSKEY' in database: %s", namestr, qel_result_totext(result));
}

bool setverifies(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key, dns_rdata_t *rrsig) {
  qel_result_t result = dns_dnssec_verify(name, set, key, false, signmctx, rrsig);
  if (result == QEL_R_SUCCESS) {
    incstat(&signer_counts::nverified);
    return true;
  }
  incstat(&signer_counts::nverifyfailed);
  return false;
}

// Makes one signature and appends it to add; the database is untouched until signname() applies
// the diff. A failure to sign is fatal.
void signwithkey(signer_settings &s, const dns_name_t *name, dns_rdataset_t *rdataset, dst_key_t *key, dns_ttl_t ttl,
                 dns_diff_t *add, const char *logmsg) {
  // The key is formatted only for the messages that show it: formatting is a
  // noticeable share of a signature's cost.
  char keystr[DST_KEY_FORMATSIZE];
  if (verbose >= 1) {
    dst_key_format(key, keystr, sizeof(keystr));
    vbprintf(1, "\t%s %s\n", logmsg, keystr);
  }

  // DNSKEY signatures have their own end time, set by -X. Without that option it equals the
  // general one.
  qel_stdtime_t expiry = rdataset->type == dns_rdatatype_dnskey ? s.dnskey_endtime : s.endtime;
  if (s.jitter != 0)
    expiry = qel_random_jitter(expiry, (std::uint32_t)s.jitter);

  qel_result_t result = dns_signer_sign(name, rdataset, key, s.starttime, expiry, ttl, signmctx, add);
  qel_entropy_stopcallbacksources(s.ectx);
  if (result != QEL_R_SUCCESS) {
    dst_key_format(key, keystr, sizeof(keystr));
    fatal("dnskey '%s' failed to sign data: %s", keystr, qel_result_totext(result));
  }
  incstat(&signer_counts::nsigned);

  if (tryverify) {
    // The tail of add is the signature just made, so this must come before anything else is
    // appended. A failure is logged and counted but does not stop the run.
    result = dns_dnssec_verify(name, rdataset, key, true, signmctx, &add->tuples.tail->rdata);
    if (result == QEL_R_SUCCESS) {
      vbprintf(3, "\tsignature verified\n");
      incstat(&signer_counts::nverified);
    } else {
      vbprintf(3, "\tsignature failed to verify\n");
      incstat(&signer_counts::nverifyfailed);
    }
  }
}

// Grows the per-set marks so that index `index` fits.
void ensure_marks(bool **marks, unsigned int *nmarks, unsigned int index) {
  if (index < *nmarks)
    return;
  // Eight spare marks beyond the one needed, so keys added soon after cause no new allocation.
  // With 5 marks and index 5, the new array holds 5 + 1 + 8 = 14.
  unsigned int n = index + 1 + 8;
  auto *p = static_cast<bool *>(qel_mem_get(signmctx, n * sizeof(bool)));
  if (p == nullptr)
    fatal("out of memory");
  memset(p, 0, n * sizeof(bool));
  memcpy(p, *marks, *nmarks * sizeof(bool));
  // Returned with its old size, so the count may be updated only afterwards.
  qel_mem_put(signmctx, *marks, *nmarks * sizeof(bool));
  *marks = p;
  *nmarks = n;
}

// Signs one set of the node; `sigset` is the node's signatures of it, or
// null where it has none.
void signset(signer_settings &s, dns_diff_t *del, dns_diff_t *add, const dns_name_t *name, dns_rdataset_t *set,
             dns_rdataset_t *sigset) {
  char namestr[DNS_NAME_FORMATSIZE];
  char typestr[TYPE_FORMATSIZE];
  // Names are turned into text only when verbose output asks for them, which saves the work on
  // every set of a quiet run.
  auto formatnames = [&] {
    dns_name_format(name, namestr, sizeof(namestr));
    type_format(set->type, typestr, sizeof(typestr));
  };
  if (verbose >= 1)
    formatnames();

  dns_ttl_t ttl = set->ttl;
  // A signature's TTL must not outlast the validity period. With a period of 3600 seconds, a set
  // whose TTL is 86400 gets signatures with TTL 3600; the set's own TTL is unchanged.
  if ((std::uint32_t)(s.endtime - s.starttime) < ttl)
    ttl = s.endtime - s.starttime;

  vbprintf(1, "%s/%s:\n", namestr, typestr);

  bool nosigs = sigset == nullptr;
  qel_result_t result = QEL_R_SUCCESS;
  // Each signature can bring in at most one new key through keythatsigned(), so two keys and three
  // signatures give 2 + 3 + 1 = 6 marks. Other workers may add keys meanwhile, which is why
  // ensure_marks() is still called before a mark is set.
  unsigned int nmarks = (unsigned int)signer_keys(s).size() + (nosigs ? 0 : dns_rdataset_count(sigset)) + 1;
  auto *nowsignedby = static_cast<bool *>(qel_mem_get(signmctx, nmarks * sizeof(bool)));
  if (nowsignedby == nullptr)
    fatal("out of memory");
  memset(nowsignedby, 0, nmarks * sizeof(bool));
  unsigned int nnow = nmarks;

  if (!nosigs)
    result = dns_rdataset_first(sigset);
  // First pass: judges each signature the set already has. It is kept, dropped, or dropped and
  // replaced, and a key whose signature stands afterwards is marked so that the second pass leaves
  // it out.
  while (!nosigs && result == QEL_R_SUCCESS) {
    bool keep = false, resign = false;
    dns_rdata_t sigrdata = DNS_RDATA_INIT;
    dns_rdataset_current(sigset, &sigrdata);
    dns_rdata_rrsig_t rrsig;
    check_result(dns_rdata_tostruct(&sigrdata, &rrsig, nullptr), "dns_rdata_tostruct");
    // Times are compared as 32-bit serial numbers, so the order holds across the wrap of the clock
    // value.
    bool future = qel_serial_lt(s.now, rrsig.timesigned);
    dns_dnsseckey_t *key = keythatsigned(s, &rrsig);
    char sigstr[SIG_FORMATSIZE];
    sig_format(&rrsig, sigstr, sizeof(sigstr));
    bool expired;
    // A key that can sign again gives up its signatures early, by the cycle interval. With the
    // default period of 30 days the cycle is 7.5 days: a signature with 5 days left is replaced if
    // its key signs, but kept until its real end if the key cannot make a new one.
    if (key != nullptr && issigningkey(key))
      expired = qel_serial_gt(s.now + (std::uint32_t)s.cycle, rrsig.timeexpire);
    else
      expired = qel_serial_gt(s.now, rrsig.timeexpire);

    // A signature by a key of the zone stays while it is current, unchanged
    // in TTL and verifies.
    auto still_valid = [&] {
      if (!expired && rrsig.originalttl == set->ttl && setverifies(name, set, key->key, &sigrdata)) {
        vbprintf(2, "\trrsig by %s retained\n", sigstr);
        return true;
      }
      vbprintf(2, "\trrsig by %s dropped - %s\n", sigstr,
               expired ? "expired" : rrsig.originalttl == set->ttl ? "failed to verify" : "ttl change");
      return false;
    };
    // The first matching case decides, so the order matters. The cases from the inactive-key test
    // onwards may use key freely, because a null key has been caught by then.
    if (qel_serial_gt(rrsig.timesigned, rrsig.timeexpire)) {
      vbprintf(2, "\trrsig by %s dropped - invalid validity period\n", sigstr);
    } else if (key == nullptr && !future && expecttofindkey(s, &rrsig.signer)) {
      vbprintf(2, "\trrsig by %s dropped - private dnskey not found\n", sigstr);
    } else if (key == nullptr || future) {
      // An orphan is kept until it expires unless -R was given. It is not verified, since there
      // may be no key to verify it with.
      keep = !expired && !remove_orphansigs;
      vbprintf(2, "\trrsig by %s %s - dnskey not found\n", sigstr, keep ? "retained" : "dropped");
    } else if (!dns_dnssec_keyactive(key->key, s.now) && remove_inactkeysigs) {
      vbprintf(2, "\trrsig by %s dropped - key inactive\n", sigstr);
    } else if (issigningkey(key)) {
      // The one case that asks for a replacement: the key is at hand and allowed to sign.
      keep = still_valid();
      resign = !keep;
    } else if (!ispublishedkey(key) && remove_orphansigs) {
      vbprintf(2, "\trrsig by %s dropped - dnskey removed\n", sigstr);
    } else if (iszonekey(s, key)) {
      // A key of this zone that does not sign now: its signature must still verify, but once
      // dropped it is not replaced.
      keep = still_valid();
    } else if (!expired) {
      // A key that is not a zone key of this origin: only the expiry is looked at, and the
      // signature is not verified.
      vbprintf(2, "\trrsig by %s retained\n", sigstr);
      keep = true;
    } else {
      vbprintf(2, "\trrsig by %s expired\n", sigstr);
    }

    dns_difftuple_t *tuple = nullptr;
    if (keep) {
      // Null for a retained orphan, which has no index to mark.
      if (key != nullptr) {
        ensure_marks(&nowsignedby, &nnow, (unsigned int)key->index);
        nowsignedby[key->index] = true;
      }
      incstat(&signer_counts::nretained);
      // A retained signature can still carry an old TTL, for instance after a shorter validity
      // period lowered the cap. The same record is then deleted with the old TTL and added with
      // the new one.
      if (sigset->ttl != ttl) {
        vbprintf(2, "\tfixing ttl %s\n", sigstr);
        check_result(dns_difftuple_create(signmctx, DNS_DIFFOP_DEL, name, sigset->ttl, &sigrdata, &tuple),
                     "dns_difftuple_create");
        dns_diff_append(del, &tuple);
        // tuple can be used again because dns_diff_append() took the first one and cleared the
        // pointer.
        check_result(dns_difftuple_create(signmctx, DNS_DIFFOP_ADD, name, ttl, &sigrdata, &tuple),
                     "dns_difftuple_create");
        dns_diff_append(add, &tuple);
      }
    } else {
      vbprintf(2, "removing signature by %s\n", sigstr);
      // Deleted with the TTL it has in the database, not the new one.
      check_result(dns_difftuple_create(signmctx, DNS_DIFFOP_DEL, name, sigset->ttl, &sigrdata, &tuple),
                   "dns_difftuple_create");
      dns_diff_append(del, &tuple);
      incstat(&signer_counts::ndropped);
    }

    if (resign) {
      INSIST(!keep);
      signwithkey(s, name, set, key->key, ttl, add, "resigning with dnskey");
      ensure_marks(&nowsignedby, &nnow, (unsigned int)key->index);
      // Marked as if retained; without this the second pass would sign the set again with the same
      // key.
      nowsignedby[key->index] = true;
    }
    result = dns_rdataset_next(sigset);
  }
  // Running out of signatures is the normal end of the loop, and any other result is fatal. A set
  // without signatures skipped the loop and still has success here.
  if (result == QEL_R_NOMORE)
    result = QEL_R_SUCCESS;
  check_result(result, "dns_rdataset_first/next");

  // Taken again: the signatures' keys may have joined the list.
  const std::vector<dns_dnsseckey_t *> &keys = signer_keys(s);
  // Second pass: signs with every signing key that has no mark yet. For a set without signatures
  // that means all keys that qualify.
  for (dns_dnsseckey_t *key : keys) {
    // The list may have grown through other workers, so a key's index can lie beyond the marks;
    // such a key has no signature here.
    if ((unsigned int)key->index < nnow && nowsignedby[key->index])
      continue;
    if (!issigningkey(key))
      continue;
    if (set->type == dns_rdatatype_dnskey && dns_name_equal(name, s.gorigin)) {
      // KSKs sign the DNSKEY set. Another key joins them if its algorithm has no usable KSK, or if
      // it counts as a ZSK and -x was not given. With -x, a KSK and a ZSK of one algorithm leave
      // the KSK alone to sign, while a ZSK that is the sole key of its algorithm still signs.
      bool have_ksk = isksk(key) || roles_of_algorithm(keys, key).ksk;
      if (isksk(key) || !have_ksk || (iszsk(s, key) && !keyset_kskonly))
        signwithkey(s, name, set, key->key, ttl, add, "signing with dnskey");
    } else if (iszsk(s, key)) {
      signwithkey(s, name, set, key->key, ttl, add, "signing with dnskey");
    }
  }

  qel_mem_put(signmctx, nowsignedby, nnow * sizeof(bool));
}

// --- signing names ---

// Whether the signatures made go into the database: only what reads the zone
// once it is signed needs them there (the check, a raw file's dump). Else a
// node's text is written from the sets in hand, and the workers' signing
// writes nothing the others' reads of their own nodes would wait for.
bool storesigs(signer_settings &s) { return s.outputformat != dns_masterformat_text || !disable_zone_check; }

// Writes one owner's sets, in the order its node lists them, to `out`: the
// output, or the buffer of a worker.
void writesets(signer_settings &s, const dns_name_t *name, const std::vector<dns_rdataset_t *> &sets, FILE *out) {
  // Without -D the node's sets go out in one call. The rest of the function is the filtered form,
  // which writes set by set.
  if (!s.output_dnssec_only) {
    check_result(dns_master_dumpsetstostream(sets.data(), (unsigned int)sets.size(), name, s.masterstyle, out),
                 "dns_master_dumpsetstostream");
    return;
  }
  unsigned int bufsize = 4096;
  qel_buffer_t *buffer = nullptr;
  check_result(qel_buffer_allocate(signmctx, &buffer, bufsize), "qel_buffer_allocate");
  for (dns_rdataset_t *rds : sets) {
    // -D lets through signatures, denial records and NSEC3PARAM. DNSKEY sets are added under -S,
    // because smart signing may have changed them.
    if (rds->type != dns_rdatatype_rrsig && rds->type != dns_rdatatype_nsec && rds->type != dns_rdatatype_nsec3 &&
        rds->type != dns_rdatatype_nsec3param && (!smartsign || rds->type != dns_rdatatype_dnskey))
      continue;
    qel_result_t result;
    // Doubles the buffer until the set fits: 4096, then 8192, and so on. Each try starts with an
    // empty buffer, so a partial text is discarded, and the larger size is kept for the sets that
    // follow.
    for (;;) {
      result = dns_master_rdatasettotext(name, rds, s.masterstyle, buffer);
      if (result != QEL_R_NOSPACE)
        break;
      qel_buffer_free(&buffer);
      bufsize <<= 1;
      check_result(qel_buffer_allocate(signmctx, &buffer, bufsize), "qel_buffer_allocate");
    }
    check_result(result, "dns_master_rdatasettotext");
    qel_region_t r;
    qel_buffer_usedregion(buffer, &r);
    check_result(qel_stdio_write(r.base, 1, r.length, out, nullptr), "qel_stdio_write");
    qel_buffer_clear(buffer);
  }
  qel_buffer_free(&buffer);
}

// Every set of the node, bound, in its order.
void nodesets(signer_settings &s, const dns_name_t *name, dns_dbnode_t *node, std::vector<dns_rdataset_t> *sets) {
  // The sets are cloned, so they outlive the iterator. They stay bound to the database until the
  // caller passes them to releasesets().
  dns_rdatasetiter_t *iter = nullptr;
  check_result(dns_db_allrdatasets(s.gdb, node, s.gversion, 0, &iter), "dns_db_allrdatasets()");
  qel_result_t result = for_each_set(iter, [&](dns_rdataset_t *rdataset) {
    sets->emplace_back();
    dns_rdataset_init(&sets->back());
    dns_rdataset_clone(rdataset, &sets->back());
    return true;
  });
  dns_rdatasetiter_destroy(&iter);
  // for_each_set() ends with QEL_R_NOMORE after the last set; any other result means that some
  // sets were not seen.
  if (result != QEL_R_NOMORE) {
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    fatal("rdataset iteration for name '%s' failed: %s", namestr, qel_result_totext(result));
  }
}

void releasesets(std::vector<dns_rdataset_t> *sets) {
  for (auto &set : *sets)
    dns_rdataset_disassociate(&set);
  sets->clear();
}

// Writes one node's text, as the database holds it, to `out`.
void dumpnode(signer_settings &s, const dns_name_t *name, dns_dbnode_t *node, FILE *out) {
  // A raw file is not written node by node: main() dumps the whole database when signing is over.
  if (s.outputformat != dns_masterformat_text)
    return;
  thread_local std::vector<dns_rdataset_t> sets;
  thread_local std::vector<dns_rdataset_t *> order;
  nodesets(s, name, node, &sets);
  // Filled after sets is complete, because growing that vector would move the elements these
  // pointers refer to.
  order.clear();
  for (auto &set : sets)
    order.push_back(&set);
  writesets(s, name, order, out);
  releasesets(&sets);
}

// Once written, a node's signatures (of `sigtypes`) are needed no more when
// they went into the database only for the merge with those it held.
void cleannode(signer_settings &s, dns_dbnode_t *node, const std::vector<dns_rdatatype_t> &sigtypes) {
  if (storesigs(s))
    return;
  for (dns_rdatatype_t covers : sigtypes) {
    qel_result_t r = dns_db_deleterdataset(s.gdb, node, s.gversion, dns_rdatatype_rrsig, covers);
    // No error: all the signatures of a type may have been dropped already, leaving nothing to
    // delete.
    if (r == DNS_R_UNCHANGED)
      r = QEL_R_SUCCESS;
    check_result(r, "dns_db_deleterdataset");
  }
}

// Signs the node's sets, taken from one look at it (no set asks the
// database again for its signatures, nor the node whether it is a cut), and
// writes its text to `out` (text output; else null).
void signname(signer_settings &s, dns_dbnode_t *node, const dns_name_t *name, FILE *out) {
  char namestr[DNS_NAME_FORMATSIZE];
  auto namestring = [&] {
    dns_name_format(name, namestr, sizeof(namestr));
    return namestr;
  };
  // An NS set at the origin is the zone's own and makes no delegation.
  bool apex = dns_name_equal(name, s.gorigin);

  dns_diff_t del, add;
  dns_diff_init(signmctx, &del);
  dns_diff_init(signmctx, &add);
  // Kept per thread, so their capacity is reused from name to name. releasesets() must empty sets
  // before the function is entered again.
  thread_local std::vector<dns_rdataset_t> sets;
  thread_local std::vector<dns_rdatatype_t> sigtypes;
  nodesets(s, name, node, &sets);
  sigtypes.clear();
  bool isdelegation = false, hassigs = false;
  // This pass must finish before any set is signed: an NS set may come after other sets in the
  // node, and whether the name is a cut affects which types are signed.
  for (auto &set : sets) {
    if (set.type == dns_rdatatype_ns && !apex)
      isdelegation = true;
    if (set.type == dns_rdatatype_rrsig) {
      hassigs = true;
      sigtypes.push_back(set.covers);
    }
  }
  for (auto &set : sets) {
    // isdelegation stays false at the apex, so a DS set there is fatal as well.
    if (!isdelegation && set.type == dns_rdatatype_ds)
      fatal("'%s': found DS RRset without NS RRset\n", namestring());
    if (!dns_signer_signstype(set.type, isdelegation, s.nsec_datatype))
      continue;
    dns_rdataset_t *sigset = nullptr;
    for (auto &sig : sets) {
      if (sig.type == dns_rdatatype_rrsig && sig.covers == set.type)
        sigset = &sig;
    }
    // Remembers the end of add. If it has moved after signset(), a type without signatures has
    // gained some, and its name goes on the list that cleannode() clears.
    dns_difftuple_t *last = add.tuples.tail;
    signset(s, &del, &add, name, &set, sigset);
    if (sigset == nullptr && add.tuples.tail != last)
      sigtypes.push_back(set.type);
  }

  if (!storesigs(s) && !hassigs) {
    // Nothing to merge with: the new signatures (a run of tuples per type
    // covered) join the node's sets for its text only.
    INSIST(out != nullptr);  // text output, or they would be stored
    thread_local std::vector<dns_rdatalist_t> lists;
    thread_local std::vector<dns_rdataset_t> sigsets;
    thread_local std::vector<dns_rdataset_t *> order;
    lists.clear();
    // signset() was called once per type, so the signatures of one type lie next to each other in
    // add. A change in the covered type therefore starts a new list.
    for (dns_difftuple_t *t = add.tuples.head; t != nullptr; t = t->link.next) {
      dns_rdatatype_t covers = dns_rdata_covers(&t->rdata);
      if (lists.empty() || lists.back().covers != covers) {
        dns_rdatalist_t &list = lists.emplace_back();
        dns_rdatalist_init(&list);
        list.rdclass = s.gclass;
        list.type = dns_rdatatype_rrsig;
        list.covers = covers;
        list.ttl = t->ttl;
      }
      dns_rdatalist_append(&lists.back(), &t->rdata);
    }
    // Done after lists has its final size: each set is bound to an element of lists, which must
    // not move while the binding lasts.
    sigsets.resize(lists.size());
    order.clear();
    for (auto &set : sets)
      order.push_back(&set);
    for (std::size_t i = 0; i < lists.size(); i++) {
      dns_rdataset_init(&sigsets[i]);
      check_result(dns_rdatalist_tordataset(&lists[i], &sigsets[i]), "dns_rdatalist_tordataset");
      order.push_back(&sigsets[i]);
    }
    writesets(s, name, order, out);
    for (std::size_t i = 0; i < lists.size(); i++) {
      // Unbinding comes before the records are unlinked, since the set reads them through the
      // list.
      dns_rdataset_disassociate(&sigsets[i]);
      // The tuples own the records.
      while (lists[i].rdata.head != nullptr)
        dns_rdatalist_unlink(&lists[i], lists[i].rdata.head);
    }
    releasesets(&sets);
  } else {
    releasesets(&sets);
    // Deletions go first. A signature whose TTL changes is in both diffs as the same record, and
    // the other order would remove it again.
    qel_result_t result = dns_diff_applysilently(&del, s.gdb, s.gversion);
    if (result != QEL_R_SUCCESS)
      fatal("failed to delete SIGs at node '%s': %s", namestring(), qel_result_totext(result));
    result = dns_diff_applysilently(&add, s.gdb, s.gversion);
    if (result != QEL_R_SUCCESS)
      fatal("failed to add SIGs at node '%s': %s", namestring(), qel_result_totext(result));
    if (out != nullptr) {
      // The merged signatures must be read back for the text before cleannode() takes them out.
      dumpnode(s, name, node, out);
      cleannode(s, node, sigtypes);
    }
  }
  // Cleared last, because the lists written above pointed at records that the tuples own.
  dns_diff_clear(&del);
  dns_diff_clear(&add);
}

void presign(signer_settings &s) {
  check_result(dns_db_createiterator(s.gdb, 0, &gdbiter), "dns_db_createiterator()");
  // Small enough that every worker gets several batches, large enough that
  // handing one out costs little beside signing it.
  batchsize = std::clamp(dns_db_nodecount(s.gdb) / (ntasks * 16), 1u, 64u);
  // With 2000 nodes and eight workers, batchsize is 2000 / 128 = 15 and the room is 60 names; 50
  // nodes give 0, raised to 1. The room must not change while batches are under way, as they are
  // freed by this size.
  batchroom = 4 * batchsize;
}

void postsign() { dns_dbiterator_destroy(&gdbiter); }

void signapex(signer_settings &s) {
  // Runs on the main thread before any worker has a batch, so the origin's records come first in a
  // text output.
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  dns_dbnode_t *node = nullptr;
  check_result(dns_dbiterator_seek(gdbiter, s.gorigin), "dns_dbiterator_seek()");
  qel_result_t result = dns_dbiterator_current(gdbiter, &node, name);
  // Only reports that the iterator's origin changed; the node and name it returned are good.
  if (result == DNS_R_NEWORIGIN)
    result = QEL_R_SUCCESS;
  check_result(result, "dns_dbiterator_current()");
  signname(s, node, name, s.outputformat == dns_masterformat_text ? fp : nullptr);
  dns_db_detachnode(s.gdb, &node);
  // Rewinds to the start, so the walk will meet the apex again; assignwork() passes over it.
  result = dns_dbiterator_first(gdbiter);
  if (result == QEL_R_NOMORE)
    finished = true;
  else if (result != QEL_R_SUCCESS)
    fatal("failure iterating database: %s", qel_result_totext(result));
}

void sign(qel_task_t *task, qel_event_t *event);

// Counts a worker that found no more work; the last one ends the run.
void endworker() {
  // The caller holds namelock. With four workers, the fourth call releases the master task and
  // stops the application loop, which lets main() go on.
  ended_workers++;
  if (ended_workers == ntasks) {
    qel_task_detach(&master);
    (void)qel_app_shutdown();
  }
}

void assignwork(signer_settings &s, qel_task_t *task, qel_task_t *worker) {
  (void)task;
  // Runs on the master task, called by startworker() for the first batch and by writenode() for
  // each later one. A worker therefore has at most one batch at a time.
  if (shuttingdown)
    return;
  RUNTIME_CHECK(qel_mutex_lock(&namelock) == QEL_R_SUCCESS);
  if (finished) {
    endworker();
    RUNTIME_CHECK(qel_mutex_unlock(&namelock) == QEL_R_SUCCESS);
    return;
  }

  auto *items = static_cast<work_item *>(qel_mem_get(tool.mctx, batchroom * sizeof(work_item)));
  if (items == nullptr)
    fatal("out of memory");
  unsigned int nitems = 0, nsign = 0;
  // Two limits end a batch: enough names to sign, or a full array. The second matters where long
  // runs of names need no signature, as below delegations.
  while (!finished && nsign < batchsize && nitems < batchroom) {
    work_item *item = &items[nitems];
    dns_name_t *name = dns_fixedname_initname(&item->fname);
    item->node = nullptr;
    qel_result_t result = dns_dbiterator_current(gdbiter, &item->node, name);
    if (result == DNS_R_NEWORIGIN)
      result = QEL_R_SUCCESS;
    check_result(result, "dns_dbiterator_current()");
    if (dns_name_equal(name, s.gorigin)) {
      // Already signed by signapex(). nitems is not advanced, so the next name reuses this slot.
      dns_db_detachnode(s.gdb, &item->node);
    } else {
      bool found = false;
      dns_rdataset_t nsec;
      dns_rdataset_init(&nsec);
      // A name that carries a record of the zone's denial type gets signed. In an NSEC zone this
      // test alone decides.
      result = dns_db_findrdataset(s.gdb, item->node, s.gversion, s.nsec_datatype, 0, 0, &nsec, nullptr);
      if (dns_rdataset_isassociated(&nsec))
        dns_rdataset_disassociate(&nsec);
      if (result == QEL_R_SUCCESS) {
        found = true;
      } else if (s.nsec_datatype == dns_rdatatype_nsec3) {
        // NSEC3 records sit at hashed names, so an ordinary name does not have one and must be
        // judged by its place: inside the zone and not below the last delegation seen.
        if (dns_name_issubdomain(name, s.gorigin) &&
            (assign_zonecut == nullptr || !dns_name_issubdomain(name, assign_zonecut))) {
          if (is_delegation(s.gdb, s.gversion, s.gorigin, name, item->node, nullptr)) {
            assign_zonecut = dns_fixedname_initname(&fzonecut);
            check_result(dns_name_copy(name, assign_zonecut, nullptr), "dns_name_copy()");
            // The delegation itself is signed unless opt-out applies to it, which depends on the
            // -A flag and on whether it has a DS set. It has become the current cut either way, so
            // names below it are only written.
            if (!dns_signer_optedout((s.nsec3flags & DNS_NSEC3FLAG_OPTOUT) != 0, !secure(s, name, item->node)))
              found = true;
          } else {
            found = true;
          }
        }
      }
      // A name needing no signatures is written with the batch, in its place.
      item->sign = found;
      nitems++;
      if (found)
        nsign++;
    }
    result = dns_dbiterator_next(gdbiter);
    if (result == QEL_R_NOMORE)
      finished = true;
    else if (result != QEL_R_SUCCESS)
      fatal("failure iterating database: %s", qel_result_totext(result));
  }
  // The names left were passed over, such as the apex at the very end. There is nothing to send,
  // so the worker ends here as if the walk had been finished on entry.
  if (nitems == 0) {
    endworker();
    qel_mem_put(tool.mctx, items, batchroom * sizeof(work_item));
  } else {
    send_batch(s, master, worker, SIGNER_EVENT_SIGNNODE, sign, items, nitems, nullptr, 0);
  }
  RUNTIME_CHECK(qel_mutex_unlock(&namelock) == QEL_R_SUCCESS);
}

void startworker(qel_task_t *task, qel_event_t *event) {
  // Posted once per worker by main(), but run on the master task; the worker gets its first batch
  // through the task in its start record.
  auto *start = static_cast<worker_start *>(event->ev_arg);
  assignwork(*start->settings, task, start->worker);
  qel_event_free(&event);
}

void writenode(qel_task_t *task, qel_event_t *event) {
  // Runs on the master task alone, so the texts of two batches cannot mix. They are written in the
  // order the workers finish, which need not be the order of the walk.
  auto *sevent = reinterpret_cast<signer_event_t *>(event);
  signer_settings &s = *sevent->settings;
  qel_task_t *worker = static_cast<qel_task_t *>(sevent->base.ev_sender);
  if (sevent->text != nullptr) {
    if (sevent->textlen > 0)
      check_result(qel_stdio_write(sevent->text, 1, sevent->textlen, fp, nullptr), "qel_stdio_write");
    // open_memstream() allocates with malloc(), so this goes back through free() and not to a
    // memory context.
    free(sevent->text);
  }
  qel_mem_put(tool.mctx, sevent->items, batchroom * sizeof(work_item));
  assignwork(s, task, worker);
  qel_event_free(&event);
}

void sign(qel_task_t *task, qel_event_t *event) {
  auto *sevent = reinterpret_cast<signer_event_t *>(event);
  signer_settings &s = *sevent->settings;
  work_item *items = sevent->items;
  unsigned int nitems = sevent->nitems;
  // What the batch needs has been copied out, so the event can go before the long work starts.
  qel_event_free(&event);
  // Signing code on this thread uses signmctx, so it is made before the first name. Later batches
  // on the same thread find it in place.
  if (signmctx == nullptr) {
    check_result(qel_mem_create(0, 0, &ownmctx.mctx), "qel_mem_create");
    signmctx = ownmctx.mctx;
  }
  // The text is made here, so that the master only copies it out.
  char *text = nullptr;
  std::size_t textlen = 0;
  FILE *mem = nullptr;
  if (s.outputformat == dns_masterformat_text) {
    mem = open_memstream(&text, &textlen);
    if (mem == nullptr)
      fatal("out of memory");
  }
  for (unsigned int i = 0; i < nitems; i++) {
    dns_name_t *name = dns_fixedname_name(&items[i].fname);
    if (items[i].sign)
      signname(s, items[i].node, name, mem);
    else if (mem != nullptr)
      dumpnode(s, name, items[i].node, mem);
    // Released here rather than by the master, which has every batch to see to.
    dns_db_detachnode(s.gdb, &items[i].node);
  }
  // text and textlen are final only after the stream is closed, so this must come before they are
  // sent. A failed close means that the text is incomplete.
  if (mem != nullptr && fclose(mem) != 0)
    fatal("out of memory");
  addcounts();
  // Sent with this worker's task as the sender, which makes the master give the next batch to the
  // same worker.
  send_batch(s, task, master, SIGNER_EVENT_WRITE, writenode, items, nitems, text, textlen);
}

// --- keys ---

void loadzonekeys(signer_settings &s, bool preserve_keys, bool load_public) {
  dns_dbnode_t *node = nullptr;
  qel_result_t result = dns_db_findnode(s.gdb, s.gorigin, false, &node);
  if (result != QEL_R_SUCCESS)
    fatal("failed to find the zone's origin: %s", qel_result_totext(result));
  dns_dbversion_t *currentversion = nullptr;
  // Reads the committed state of the zone: s.gversion is opened later in main(), after the keys
  // are settled.
  dns_db_currentversion(s.gdb, &currentversion);

  dns_rdataset_t rdataset, keysigs, soasigs;
  dns_rdataset_init(&rdataset);
  dns_rdataset_init(&soasigs);
  dns_rdataset_init(&keysigs);

  // The SOA set itself is let go at once. Its signatures are what is wanted, to be passed on with
  // those of the DNSKEY set when the key list is made.
  result = dns_db_findrdataset(s.gdb, node, currentversion, dns_rdatatype_soa, 0, 0, &rdataset, &soasigs);
  if (dns_rdataset_isassociated(&rdataset))
    dns_rdataset_disassociate(&rdataset);
  if (result == QEL_R_SUCCESS) {
    result = dns_db_findrdataset(s.gdb, node, currentversion, dns_rdatatype_dnskey, 0, 0, &rdataset, &keysigs);
    if (result == QEL_R_SUCCESS) {
      // The records of a set share one TTL, so the set in the zone wins: -T 3600 against an
      // existing 86400 gives 86400 and a message.
      if (set_keyttl && keyttl != rdataset.ttl) {
        fprintf(stderr, "User-specified TTL (%d) conflicts with existing DNSKEY RRset TTL.\n", (int)keyttl);
        fprintf(stderr, "Imported keys will use the RRSet TTL (%d) instead.\n", (int)rdataset.ttl);
      }
      keyttl = rdataset.ttl;
      result = dns_dnssec_keylistfromrdataset(s.gorigin, s.directory, tool.mctx, &rdataset, &keysigs, &soasigs,
                                              preserve_keys, load_public, &s.keylist);
      if (result != QEL_R_SUCCESS)
        fatal("failed to load the zone keys: %s", qel_result_totext(result));
    }
  }
  if (dns_rdataset_isassociated(&rdataset))
    dns_rdataset_disassociate(&rdataset);
  if (dns_rdataset_isassociated(&keysigs))
    dns_rdataset_disassociate(&keysigs);
  if (dns_rdataset_isassociated(&soasigs))
    dns_rdataset_disassociate(&soasigs);
  dns_db_detachnode(s.gdb, &node);
  dns_db_closeversion(s.gdb, &currentversion, false);
}

// Serves both the key files named as operands and those given with -k, which differ in setksk. A
// key that cannot be loaded, belongs to another name or has no private half is fatal.
void loadexplicitkeys(signer_settings &s, char *keyfiles[], int n, bool setksk) {
  for (int i = 0; i < n; i++) {
    dst_key_t *newkey = nullptr;
    qel_result_t result =
        dst_key_fromtarnsrvfile(keyfiles[i], s.directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, tool.mctx, &newkey);
    if (result != QEL_R_SUCCESS)
      fatal("cannot load dnskey %s: %s", keyfiles[i], qel_result_totext(result));
    if (!dns_name_equal(s.gorigin, dst_key_name(newkey)))
      fatal("key %s not at origin\n", keyfiles[i]);
    if (!dst_key_isprivate(newkey))
      fatal("cannot sign zone with non-private dnskey %s", keyfiles[i]);

    dns_dnsseckey_t *key;
    for (key = s.keylist.head; key != nullptr; key = key->link.next) {
      // The tag and algorithm suffice here, since the new key's name was just checked against the
      // origin.
      if (dst_key_id(key->key) == dst_key_id(newkey) && dst_key_alg(key->key) == dst_key_alg(newkey))
        break;
    }
    if (key == nullptr) {
      check_result(dns_dnsseckey_create(tool.mctx, &newkey, &key), "dns_dnsseckey_create");
      key->source = dns_keysource_user;
      dns_dnsseckeylist_append(&s.keylist, key);
    } else {
      // The key is already listed, perhaps from the zone's DNSKEY set. The entry stays and gets
      // the newly loaded key, so the list holds it once; the old one must be freed first.
      dst_key_free(&key->key);
      key->key = newkey;
      newkey = nullptr;
    }
    key->force_publish = true;
    key->force_sign = true;
    // Set but never cleared, so an operand whose entry is already a KSK remains one.
    if (setksk)
      key->ksk = true;
  }
}

void build_final_keylist(signer_settings &s) {
  dns_dnsseckeylist_t matchkeys;
  dns_dnsseckeylist_init(&matchkeys);
  qel_result_t result = dns_dnssec_findmatchingkeys(s.gorigin, s.directory, tool.mctx, &matchkeys);
  // Having no key files for this zone is allowed; the merge then works with an empty list.
  if (result == QEL_R_NOTFOUND)
    result = QEL_R_SUCCESS;
  check_result(result, "dns_dnssec_findmatchingkeys");

  dns_dbversion_t *ver = nullptr;
  check_result(dns_db_newversion(s.gdb, &ver), "dns_db_newversion");
  dns_diff_t diff;
  dns_diff_init(tool.mctx, &diff);
  result = dns_dnssec_updatekeys(&s.keylist, &matchkeys, nullptr, s.gorigin, keyttl, &diff, s.ignore_kskflag,
                                 tool.mctx, report);
  check_result(result, "dns_dnssec_updatekeys");
  result = dns_diff_applysilently(&diff, s.gdb, ver);
  if (result != QEL_R_SUCCESS) {
    char name[DNS_NAME_FORMATSIZE];
    dns_name_format(s.gorigin, name, sizeof(name));
    fatal("failed to update DNSKEY RRset at node '%s': %s", name, qel_result_totext(result));
  }
  // Committed, so the changed DNSKEY set is part of the version that the NSEC3 checks read and
  // that signing starts from.
  dns_db_closeversion(s.gdb, &ver, true);
  dns_diff_clear(&diff);
  dns_dnsseckeylist_clear(&matchkeys, tool.mctx);
}

void warnifallksk(signer_settings &s, dns_db_t *db) {
  dns_dbversion_t *currentversion = nullptr;
  dns_db_currentversion(db, &currentversion);
  dns_dbnode_t *node = nullptr;
  qel_result_t result = dns_db_findnode(db, s.gorigin, false, &node);
  if (result != QEL_R_SUCCESS)
    fatal("failed to find the zone's origin: %s", qel_result_totext(result));
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  result = dns_db_findrdataset(db, node, currentversion, dns_rdatatype_dnskey, 0, 0, &rdataset, nullptr);
  if (result != QEL_R_SUCCESS)
    fatal("failed to find keys at the zone apex: %s", qel_result_totext(result));
  result = dns_rdataset_first(&rdataset);
  check_result(result, "dns_rdataset_first");
  bool have_non_ksk = false;
  while (result == QEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    dns_rdata_dnskey_t dnskey;
    check_result(dns_rdata_tostruct(&rdata, &dnskey, nullptr), "dns_rdata_tostruct");
    // One key without the KSK flag settles the question, so the loop stops there.
    if ((dnskey.flags & DNS_KEYFLAG_KSK) == 0) {
      have_non_ksk = true;
      break;
    }
    result = dns_rdataset_next(&rdataset);
  }
  dns_rdataset_disassociate(&rdataset);
  dns_db_detachnode(db, &node);
  dns_db_closeversion(db, &currentversion, false);
  // With -z the KSKs sign everything, so having no other key does no harm. Otherwise the ordinary
  // sets would get no signature: fatal, or a warning if -P turned the final check off.
  if (!have_non_ksk && !s.ignore_kskflag) {
    if (disable_zone_check)
      fprintf(stderr, "%s: warning: No non-KSK DNSKEY found; supply a ZSK or use '-z'.\n", program);
    else
      fatal("No non-KSK DNSKEY found; supply a ZSK or use '-z'.");
  }
}

// --- the zone's SOA ---

void get_soa_ttls(signer_settings &s) {
  dns_rdataset_t soaset;
  dns_rdataset_init(&soaset);
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  qel_result_t result =
      dns_db_find(s.gdb, s.gorigin, s.gversion, dns_rdatatype_soa, 0, 0, nullptr, name, &soaset, nullptr);
  if (result != QEL_R_SUCCESS)
    fatal("failed to find an SOA at the zone apex: %s", qel_result_totext(result));
  check_result(dns_rdataset_first(&soaset), "dns_rdataset_first");
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(&soaset, &rdata);
  // Both values are read while the set is still bound, as rdata points into it.
  s.zone_soa_min_ttl = dns_soa_getminimum(&rdata);
  s.soa_ttl = soaset.ttl;
  dns_rdataset_disassociate(&soaset);
}

void setsoaserial(signer_settings &s, std::uint32_t serial) {
  dns_dbnode_t *node = nullptr;
  // If there is no origin node or SOA set, the function returns without a change.
  if (dns_db_getoriginnode(s.gdb, &node) != QEL_R_SUCCESS)
    return;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  qel_result_t result = dns_db_findrdataset(s.gdb, node, s.gversion, dns_rdatatype_soa, 0, 0, &rdataset, nullptr);
  if (result != QEL_R_SUCCESS) {
    dns_db_detachnode(s.gdb, &node);
    return;
  }
  result = dns_rdataset_first(&rdataset);
  RUNTIME_CHECK(result == QEL_R_SUCCESS);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(&rdataset, &rdata);
  // A private copy: the set's datum lives in the database.
  unsigned char soabuf[DNS_SOA_BUFFERSIZE];
  dns_rdata_t newrdata = DNS_RDATA_INIT;
  copy_rdata(&rdata, soabuf, sizeof(soabuf), &newrdata);

  std::uint32_t old_serial = dns_soa_getserial(&newrdata);
  std::uint32_t new_serial;
  // Zero asks for the next serial. For -N unixtime the caller passes the current time instead.
  if (serial != 0) {
    new_serial = serial;
  } else {
    new_serial = old_serial + 1;
    // After 4294967295 the sum wraps to 0, which is skipped, so the result is 1.
    if (new_serial == 0)
      new_serial = 1;
  }
  // Serials compare modulo 2^32, and a step of more than 2^31 - 1 counts as going back. Moving
  // from 2024010101 to 1700000000 gives a difference of 3970957195, so the warning is printed; the
  // serial is set all the same.
  if (new_serial == old_serial || (std::uint32_t)(new_serial - old_serial) > 0x7fffffffu)
    fprintf(stderr, "%s: warning: Serial number not advanced, zone may not transfer\n", program);
  dns_soa_setserial(new_serial, &newrdata);

  dns_rdatalist_t rdatalist;
  dns_rdatalist_init(&rdatalist);
  rdatalist.rdclass = rdataset.rdclass;
  rdatalist.type = dns_rdatatype_soa;
  // Class and TTL are copied before the old set is released, so the new SOA differs in its serial
  // alone.
  rdatalist.ttl = rdataset.ttl;
  dns_rdatalist_append(&rdatalist, &newrdata);
  dns_rdataset_disassociate(&rdataset);

  check_result(dns_db_deleterdataset(s.gdb, node, s.gversion, dns_rdatatype_soa, 0), "dns_db_deleterdataset");
  dns_rdataset_t newset;
  dns_rdataset_init(&newset);
  check_result(dns_rdatalist_tordataset(&rdatalist, &newset), "dns_rdatalist_tordataset");
  check_result(dns_db_addrdataset(s.gdb, node, s.gversion, 0, &newset, 0, nullptr), "dns_db_addrdataset");
  dns_rdataset_disassociate(&newset);
  dns_db_detachnode(s.gdb, &node);
}

void print_stats(signer_settings &s, qel_time_t *timer_start, qel_time_t *timer_finish, qel_time_t *sign_start,
                 qel_time_t *sign_finish) {
  // When the zone itself goes to standard output, the figures go to standard error so that they do
  // not end up in it.
  FILE *out = s.output_stdout ? stderr : stdout;
  fprintf(out, "Signatures generated:               %10d\n", nsigned.load());
  fprintf(out, "Signatures retained:                %10d\n", nretained.load());
  fprintf(out, "Signatures dropped:                 %10d\n", ndropped.load());
  fprintf(out, "Signatures successfully verified:   %10d\n", nverified.load());
  fprintf(out, "Signatures unsuccessfully verified: %10d\n", nverifyfailed.load());
  std::uint64_t time_us = qel_time_microdiff(sign_finish, sign_start);
  std::uint64_t time_ms = time_us / 1000;
  fprintf(out, "Signing time in seconds:           %7u.%03u\n", (unsigned int)(time_ms / 1000),
          (unsigned int)(time_ms % 1000));
  if (time_us > 0) {
    // The rate in thousandths of a signature per second, for printing with three decimals. 5000
    // signatures in 2000000 microseconds give 2500000, shown as 2500.000.
    std::uint64_t sig_ms = ((std::uint64_t)nsigned.load() * 1000000000) / time_us;
    auto low = (std::uint32_t)sig_ms;
    fprintf(out, "Signatures per second:             %7u.%03u\n", low / 1000, low % 1000);
  }
  std::uint64_t runtime_ms = qel_time_microdiff(timer_finish, timer_start) / 1000;
  fprintf(out, "Runtime in seconds:                %7u.%03u\n", (unsigned int)(runtime_ms / 1000),
          (unsigned int)(runtime_ms % 1000));
}

// The fatal hook: the half-written output goes. While the signing tasks run,
// the process ends here at once, so that no worker meets a library that exit()
// is already tearing down.
void removetempfile() {
  if (removefile)
    (void)qel_file_remove(tempfile);
  if (tasksrunning) {
    // _exit() does not flush stdio buffers, so this is done by hand.
    fflush(stdout);
    _exit(1);
  }
}

[[noreturn]] void usage() {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "\t%s [options] zonefile [keys]\n", program);
  fprintf(stderr, "\n");
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "Options: (default value in parenthesis) \n");
  fprintf(stderr, "\t-S:\tsmart signing: automatically finds key files\n"
                  "\t\tfor the zone and determines how they are to be used\n");
  fprintf(stderr, "\t-K directory:\n");
  fprintf(stderr, "\t\tdirectory to find key files (.)\n");
  fprintf(stderr, "\t-d directory:\n");
  fprintf(stderr, "\t\tdirectory to find dsset-* files (.)\n");
  fprintf(stderr, "\t-g:\t");
  fprintf(stderr, "update DS records based on child zones' dsset-* files\n");
  fprintf(stderr, "\t-s [YYYYMMDDHHMMSS|+offset]:\n");
  fprintf(stderr, "\t\tRRSIG start time - absolute|offset (now - 1 hour)\n");
  fprintf(stderr, "\t-e [YYYYMMDDHHMMSS|+offset|\"now\"+offset]:\n");
  fprintf(stderr, "\t\tRRSIG end time - absolute|from start|from now (now + 30 days)\n");
  fprintf(stderr, "\t-X [YYYYMMDDHHMMSS|+offset|\"now\"+offset]:\n");
  fprintf(stderr, "\t\tDNSKEY RRSIG end - absolute|from start|from now (matches -e)\n");
  fprintf(stderr, "\t-i interval:\n");
  fprintf(stderr, "\t\tcycle interval - resign if < interval from end ( (end-start)/4 )\n");
  fprintf(stderr, "\t-j jitter:\n");
  fprintf(stderr, "\t\trandomize signature end time up to jitter seconds\n");
  fprintf(stderr, "\t-v debuglevel (0)\n");
  fprintf(stderr, "\t-o origin:\n");
  fprintf(stderr, "\t\tzone origin (name of zonefile)\n");
  fprintf(stderr, "\t-f outfile:\n");
  fprintf(stderr, "\t\tfile the signed zone is written in (zonefile + .signed)\n");
  fprintf(stderr, "\t-I format:\n");
  fprintf(stderr, "\t\tfile format of input zonefile (text)\n");
  fprintf(stderr, "\t-O format:\n");
  fprintf(stderr, "\t\tfile format of signed zone file (text)\n");
  fprintf(stderr, "\t-N format:\n");
  fprintf(stderr, "\t\tsoa serial format of signed zone file (keep)\n");
  fprintf(stderr, "\t-D:\n");
  fprintf(stderr, "\t\toutput only DNSSEC-related records\n");
  fprintf(stderr, "\t-r randomdev:\n");
  fprintf(stderr, "\t\ta file containing random data\n");
  fprintf(stderr, "\t-a:\t");
  fprintf(stderr, "verify generated signatures\n");
  fprintf(stderr, "\t-c class (IN)\n");
  fprintf(stderr, "\t-E engine:\n");
  fprintf(stderr, "\t\tname of an OpenSSL engine to use\n");
  fprintf(stderr, "\t-p:\t");
  fprintf(stderr, "use pseudorandom data (faster but less secure)\n");
  fprintf(stderr, "\t-P:\t");
  fprintf(stderr, "disable post-sign verification\n");
  fprintf(stderr, "\t-Q:\t");
  fprintf(stderr, "remove signatures from keys that are no longer active\n");
  fprintf(stderr, "\t-R:\t");
  fprintf(stderr, "remove signatures from keys that no longer exist\n");
  fprintf(stderr, "\t-T TTL:\tTTL for newly added DNSKEYs\n");
  fprintf(stderr, "\t-t:\t");
  fprintf(stderr, "print statistics\n");
  fprintf(stderr, "\t-u:\t");
  fprintf(stderr, "update or replace an existing NSEC/NSEC3 chain\n");
  fprintf(stderr, "\t-x:\tsign DNSKEY record with KSKs only, not ZSKs\n");
  fprintf(stderr, "\t-z:\tsign all records with KSKs\n");
  fprintf(stderr, "\t-C:\tgenerate a keyset file, for compatibility\n"
                  "\t\twith older versions of sealzone -g\n");
  fprintf(stderr, "\t-n ncpus (number of cpus present)\n");
  fprintf(stderr, "\t-k key_signing_key\n");
  fprintf(stderr, "\t-l lookasidezone\n");
  fprintf(stderr, "\t-3 NSEC3 salt\n");
  fprintf(stderr, "\t-H NSEC3 iterations (10)\n");
  fprintf(stderr, "\t-A NSEC3 optout\n");
  fprintf(stderr, "\n");
  fprintf(stderr, "Signing Keys: ");
  fprintf(stderr, "(default: all zone keys that have private keys)\n");
  fprintf(stderr, "\tkeyfile (Kname+alg+tag)\n");
  exit(0);
}

// Used both by setup_memdebugging() and by the loop in main(). A colon marks a letter that takes
// an argument; F and h have no case of their own and reach refuse_option().
#define OPTIONS "3:AaCc:Dd:E:e:f:FghH:i:I:j:K:k:L:l:m:n:N:o:O:PpQRr:s:ST:tuUv:X:xzZ:"

}  // namespace

// Reads the entry's own mark rather than the key's flags, because -k makes a key a KSK whatever
// its flags say.
bool isksk(const dns_dnsseckey_t *key) { return key->ksk; }

const std::vector<dns_dnsseckey_t *> &signer_keys(signer_settings &s) {
  thread_local std::vector<dns_dnsseckey_t *> keys;
  // While the tasks run, keys are added but not removed, so equal lengths mean equal lists and the
  // lock is not needed. The reference returned is to this thread's copy, which a later call on the
  // same thread may refill; do not keep it across one.
  if (keys.size() != keycount.load(std::memory_order_acquire)) {
    RUNTIME_CHECK(qel_rwlock_lock(&keylist_lock, qel_rwlocktype_read) == QEL_R_SUCCESS);
    keys.clear();
    for (dns_dnsseckey_t *key = s.keylist.head; key != nullptr; key = key->link.next)
      keys.push_back(key);
    RUNTIME_CHECK(qel_rwlock_unlock(&keylist_lock, qel_rwlocktype_read) == QEL_R_SUCCESS);
  }
  return keys;
}

// Revoked keys do not count. If an algorithm's one KSK is revoked, ksk stays false, and signset()
// lets the ZSK sign the DNSKEY set even with -x.
algorithm_roles roles_of_algorithm(const std::vector<dns_dnsseckey_t *> &keys, const dns_dnsseckey_t *key) {
  algorithm_roles roles;
  for (dns_dnsseckey_t *other : keys) {
    if (dst_key_alg(key->key) != dst_key_alg(other->key))
      continue;
    if ((dst_key_flags(other->key) & DNS_KEYFLAG_REVOKE) != 0)
      continue;
    if (isksk(other))
      roles.ksk = true;
    else
      roles.non_ksk = true;
  }
  return roles;
}

// True for a node with a DS set in the version being signed. The origin is always false.
bool secure(signer_settings &s, const dns_name_t *name, dns_dbnode_t *node) {
  if (dns_name_equal(name, s.gorigin))
    return false;
  dns_rdataset_t dsset;
  dns_rdataset_init(&dsset);
  qel_result_t result = dns_db_findrdataset(s.gdb, node, s.gversion, dns_rdatatype_ds, 0, 0, &dsset, nullptr);
  if (dns_rdataset_isassociated(&dsset))
    dns_rdataset_disassociate(&dsset);
  return result == QEL_R_SUCCESS;
}

int main(int argc, char *argv[]) {
  signer_settings s;
  const char *classname = nullptr, *origin = nullptr, *file = nullptr;
  const char *startstr = nullptr, *endstr = nullptr, *dnskey_endstr = nullptr;
  const char *inputformatstr = nullptr, *outputformatstr = nullptr, *serialformatstr = nullptr;
  const char *engine = nullptr;
  char *dskeyfile[8];
  int ndskeys = 0;
  bool free_output = false;
  bool set_salt = false, set_optout = false, set_iter = false, nonsecify = false, make_keyset = false;
  unsigned int eflags = QEL_ENTROPY_BLOCKING | QEL_ENTROPY_GOODONLY;
  char *endp;
  int ch;

  // Memory debugging is read before the first context is made.
  setup_memdebugging(argc, argv, OPTIONS);

  s.masterstyle = &dns_master_style_explicitttl;
  check_result(qel_app_start(), "qel_app_start");
  start_tool("out of memory");

  while ((ch = qel_commandline_parse(argc, argv, OPTIONS)) != -1) {
    const char *arg = qel_commandline_argument;
    switch (ch) {
    case '3':
      set_salt = true;
      // Giving a salt also selects NSEC3. A salt of "-" stands for an empty one; otherwise two hex
      // digits make one octet, so "ABCD" has length 2, and a salt larger than saltbuf is fatal.
      s.nsec_datatype = dns_rdatatype_nsec3;
      if (strcmp(arg, "-") != 0) {
        qel_buffer_t target;
        qel_buffer_init(&target, s.saltbuf, sizeof(s.saltbuf));
        check_result(qel_hex_decodestring(arg, &target), "qel_hex_decodestring(salt)");
        s.salt_length = qel_buffer_usedlength(&target);
      } else {
        s.salt_length = 0;
      }
      break;
    case 'A':
      set_optout = true;
      s.nsec3flags ^= DNS_NSEC3FLAG_OPTOUT;
      break;
    case 'a':
      tryverify = true;
      break;
    case 'C':
      make_keyset = true;
      break;
    case 'c':
      classname = arg;
      break;
    case 'D':
      s.output_dnssec_only = true;
      break;
    case 'd':
      s.dsdir = arg;
      if (strlen(s.dsdir) == 0)
        fatal("DS directory must be non-empty string");
      {
        qel_result_t result = try_dir(s.dsdir);
        if (result != QEL_R_SUCCESS)
          fatal("cannot open directory %s: %s", s.dsdir, qel_result_totext(result));
      }
      break;
    case 'E':
      engine = arg;
      break;
    case 'e':
      endstr = arg;
      break;
    case 'f':
      output = const_cast<char *>(arg);
      if (strcmp(output, "-") == 0)
        s.output_stdout = true;
      break;
    case 'g':
      s.generateds = true;
      break;
    case 'H':
      set_iter = true;
      {
        unsigned long v = strtoul(arg, &endp, 0);
        if (*endp != '\0')
          fatal("iterations must be numeric");
        // The iteration count of an NSEC3 record is a 16-bit field.
        if (v > 0xffffUL)
          fatal("iterations too big");
        s.nsec3iter = (unsigned int)v;
      }
      break;
    case 'I':
      inputformatstr = arg;
      break;
    case 'i':
      s.cycle = (int)strtol(arg, &endp, 0);
      // A negative value must be refused: -1 is what marks the cycle as not given when the default
      // is worked out below.
      if (*endp != '\0' || s.cycle < 0)
        fatal("cycle period must be numeric and positive");
      break;
    case 'j':
      s.jitter = (int)strtol(arg, &endp, 0);
      if (*endp != '\0' || s.jitter < 0)
        fatal("jitter must be numeric and positive");
      break;
    case 'K':
      s.directory = arg;
      break;
    case 'k':
      // Checked before storing, as dskeyfile has eight places.
      if (ndskeys == 8)
        fatal("too many key-signing keys specified");
      dskeyfile[ndskeys++] = const_cast<char *>(arg);
      break;
    case 'L':
      s.snset = true;
      s.serialnum = (std::uint32_t)strtol(arg, &endp, 0);
      if (*endp != '\0') {
        fprintf(stderr, "source serial number must be numeric");
        exit(1);
      }
      break;
    case 'l': {
      // Parsed into file-scope storage because s.dlv keeps pointing at it long after this case is
      // left.
      dns_name_t *name = dns_fixedname_initname(&dlv_fixed);
      qel_buffer_t b;
      std::size_t len = strlen(arg);
      qel_buffer_init(&b, const_cast<char *>(arg), (unsigned int)len);
      qel_buffer_add(&b, (unsigned int)len);
      check_result(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr), "dns_name_fromtext(dlv)");
      s.dlv = name;
      break;
    }
    case 'm':
      // setup_memdebugging() has dealt with it before the loop; the case keeps it from being
      // refused as unknown.
      break;
    case 'N':
      serialformatstr = arg;
      break;
    case 'n': {
      long n = strtol(arg, &endp, 0);
      if (*endp != '\0' || n < 0)
        fatal("number of cpus must be numeric");
      ntasks = (unsigned int)n;
      break;
    }
    case 'O':
      outputformatstr = arg;
      break;
    case 'o':
      origin = arg;
      break;
    case 'P':
      disable_zone_check = true;
      break;
    case 'p':
      eflags = QEL_ENTROPY_BLOCKING;
      break;
    case 'Q':
      remove_inactkeysigs = true;
      break;
    case 'R':
      remove_orphansigs = true;
      break;
    case 'r':
      // Sets s.ectx, so the default entropy setup after the loop is skipped.
      setup_entropy(tool.mctx, arg, &s.ectx);
      break;
    case 'S':
      smartsign = true;
      break;
    case 's':
      startstr = arg;
      break;
    case 'T':
      set_keyttl = true;
      keyttl = strtottl(arg);
      break;
    case 't':
      printstats = true;
      break;
    case 'U':
      s.unknownalg = true;
      break;
    case 'u':
      s.update_chain = true;
      break;
    case 'v':
      verbose = (int)strtol(arg, &endp, 0);
      if (*endp != '\0')
        fatal("verbose level must be numeric");
      break;
    case 'X':
      dnskey_endstr = arg;
      break;
    case 'x':
      keyset_kskonly = true;
      break;
    case 'z':
      s.ignore_kskflag = true;
      break;
    case 'Z':
      if (strcmp(arg, "nonsecify") == 0)
        nonsecify = true;
      break;
    default:
      refuse_option(ch, ch == 'F' || ch == 'h', usage);
    }
  }
  // From here the order is fixed: the hash context and dst both need the entropy context, and dst
  // also needs the engine and flags that the options may have set.
  if (s.ectx == nullptr)
    setup_entropy(tool.mctx, nullptr, &s.ectx);
  if (qel_hash_create(tool.mctx, s.ectx, 255) != QEL_R_SUCCESS)
    fatal("could not create hash context");
  qel_result_t result = dst_lib_init2(tool.mctx, s.ectx, engine, eflags);
  if (result != QEL_R_SUCCESS)
    fatal("could not initialize dst: %s", qel_result_totext(result));

  qel_stdtime_get(&s.now);
  if (startstr != nullptr)
    s.starttime = strtotime(startstr, s.now, s.now);
  else
    s.starttime = s.now - 3600;
  // Without -e the period is 2592000 seconds, or 30 days, counted from the start. The default
  // start is an hour ago, so the signatures end 29 days and 23 hours from now.
  if (endstr != nullptr)
    s.endtime = strtotime(endstr, s.now, s.starttime);
  else
    s.endtime = s.starttime + 2592000;
  if (dnskey_endstr != nullptr) {
    s.dnskey_endtime = strtotime(dnskey_endstr, s.now, s.starttime);
    if (endstr != nullptr && s.dnskey_endtime == s.endtime)
      fprintf(stderr, "WARNING: -e and -X were both set, but have identical values.\n");
  } else {
    s.dnskey_endtime = s.endtime;
  }
  // Signatures that end before they start would be dropped at once.
  if (s.endtime < s.starttime)
    fatal("end time is before start time");
  if (s.dnskey_endtime < s.starttime)
    fatal("-X: end time is before start time");

  // A quarter of the validity period: 2592000 / 4 = 648000 seconds, or 7.5 days, by default.
  // Signatures with less time left are replaced if their key signs.
  if (s.cycle == -1)
    s.cycle = (int)((s.endtime - s.starttime) / 4);
  if (ntasks == 0)
    ntasks = qel_os_ncpus() * 2;
  vbprintf(4, "using %d cpus\n", ntasks);

  s.gclass = strtoclass(classname);
  if (s.directory == nullptr)
    s.directory = ".";
  setup_logging(verbose, tool.mctx, &tool.log);

  // From here argv holds the operands: the zone file first, then the key files. Once the file is
  // taken, argc is the number of key files, and a zero makes the zone's own keys the ones to sign
  // with.
  argc -= qel_commandline_index;
  argv += qel_commandline_index;
  if (argc < 1)
    usage();
  file = argv[0];
  argc -= 1;
  argv += 1;
  if (origin == nullptr)
    origin = file;

  if (output == nullptr) {
    // For "example.db" this is 10 + 7 + 1 = 18, the last octet being for the terminator.
    std::size_t size = strlen(file) + strlen(".signed") + 1;
    output = static_cast<char *>(qel_mem_allocate(tool.mctx, size));
    if (output == nullptr)
      fatal("out of memory");
    snprintf(output, size, "%s.signed", file);
    free_output = true;
  }

  if (inputformatstr != nullptr) {
    if (strcasecmp(inputformatstr, "text") == 0) {
      s.inputformat = dns_masterformat_text;
    } else if (strcasecmp(inputformatstr, "raw") == 0) {
      s.inputformat = dns_masterformat_raw;
    } else if (strncasecmp(inputformatstr, "raw=", 4) == 0) {
      s.inputformat = dns_masterformat_raw;
      fprintf(stderr, "WARNING: input format version ignored\n");
    } else {
      fatal("unknown file format: %s", inputformatstr);
    }
  }
  if (outputformatstr != nullptr) {
    if (strcasecmp(outputformatstr, "text") == 0) {
      s.outputformat = dns_masterformat_text;
    } else if (strcasecmp(outputformatstr, "full") == 0) {
      s.outputformat = dns_masterformat_text;
      s.masterstyle = &dns_master_style_full;
    } else if (strcasecmp(outputformatstr, "raw") == 0) {
      s.outputformat = dns_masterformat_raw;
    } else if (strncasecmp(outputformatstr, "raw=", 4) == 0) {
      s.outputformat = dns_masterformat_raw;
      const char *num = outputformatstr + 4;
      s.rawversion = (int)strtol(num, &endp, 10);
      // Versions 0 and 1 are accepted. The cast turns a negative number into a large one, so a
      // single comparison refuses both ends, and "raw=" without digits is caught by endp.
      if (endp == num || *endp != '\0' || (unsigned int)s.rawversion > 1U) {
        fprintf(stderr, "unknown raw format version\n");
        exit(1);
      }
    } else {
      fatal("unknown file format: %s\n", outputformatstr);
    }
  }
  if (serialformatstr != nullptr) {
    if (strcasecmp(serialformatstr, "keep") == 0)
      s.serialformat = 0;
    else if (strcasecmp(serialformatstr, "increment") == 0 || strcasecmp(serialformatstr, "incr") == 0)
      s.serialformat = 1;
    else if (strcasecmp(serialformatstr, "unixtime") == 0)
      s.serialformat = 2;
    else
      fatal("unknown soa serial format: %s\n", serialformatstr);
  }
  if (s.output_dnssec_only && s.outputformat != dns_masterformat_text)
    fatal("option -D can only be used with \"-O text\"\n");
  // The SOA is not among the records that -D writes, so a changed serial would not show in the
  // output.
  if (s.output_dnssec_only && s.serialformat != 0)
    fatal("option -D can only be used with \"-N keep\"\n");

  check_result(dns_master_stylecreate(&s.dsstyle, DNS_STYLEFLAG_NO_TTL, 0, 24, 0, 0, 0, 8, tool.mctx),
               "dns_master_stylecreate");

  qel_time_t timer_start, timer_finish, sign_start, sign_finish;
  RUNTIME_CHECK(qel_time_now(&timer_start) == QEL_R_SUCCESS);
  loadzone(file, origin, s.gclass, s.inputformat, &s.gdb);
  // Points at the name held by the database, so it must not be used once the database is detached.
  s.gorigin = dns_db_origin(s.gdb);
  s.gclass = dns_db_class(s.gdb);
  get_soa_ttls(s);
  if (!set_keyttl)
    keyttl = s.soa_ttl;

  // -u with no NSEC3 option asks for an NSEC chain. In every other case set_nsec3params() is told
  // which settings were given by hand.
  if (s.update_chain && !set_salt && !set_optout && !set_iter)
    s.nsec_datatype = dns_rdatatype_nsec;
  else
    set_nsec3params(s, s.update_chain, set_salt, set_optout, set_iter);

  dns_dnsseckeylist_init(&s.keylist);
  check_result(qel_rwlock_init(&keylist_lock, 0, 0), "qel_rwlock_init");
  // The first call leaves out keys with only a public half. The files named by the user come next
  // and replace matching entries, and the later call with load_public set brings in the rest of
  // the zone's keys.
  if (argc == 0 || smartsign)
    loadzonekeys(s, !smartsign, false);
  loadexplicitkeys(s, argv, argc, false);
  loadexplicitkeys(s, dskeyfile, ndskeys, true);
  loadzonekeys(s, !smartsign, true);
  if (smartsign)
    build_final_keylist(s);

  unsigned int nkeys = 0;
  // Indexes are given out once the list is settled. They must run from 0 without gaps: signset()
  // sizes its marks by the number of keys, and keythatsigned() continues from the count.
  for (dns_dnsseckey_t *key = s.keylist.head; key != nullptr; key = key->link.next)
    key->index = (int)nkeys++;
  keycount.store(nkeys, std::memory_order_release);

  if (nkeys == 0) {
    if (disable_zone_check)
      fprintf(stderr, "%s: warning: No keys specified or found\n", program);
    else
      fatal("No signing keys specified or found.");
    nokeys = true;
  }

  warnifallksk(s, s.gdb);

  if (s.nsec_datatype == dns_rdatatype_nsec3) {
    s.hash_length = dns_nsec3_hashlength(dns_hash_sha1);
    // Needs the hash length set just before. The matching release at the end of main() depends on
    // the same NSEC3 test.
    hashlist_init(&hashlist, dns_db_nodecount(s.gdb) * 2, s.hash_length);
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(s.gdb, &ver);
    bool answer;
    // Some older algorithms, such as RSASHA1, tell validators that know no NSEC3 that the zone can
    // be read, so they cannot be combined with it.
    result = dns_nsec_nseconly(s.gdb, ver, &answer);
    if (result == QEL_R_NOTFOUND)
      fprintf(stderr, "%s: warning: NSEC3 generation requested with no DNSKEY; ignoring\n", program);
    else if (result != QEL_R_SUCCESS)
      check_result(result, "dns_nsec_nseconly");
    else if (answer)
      fatal("NSEC3 generation requested with NSEC-only DNSKEY");
    unsigned int max;
    result = dns_nsec3_maxiterations(s.gdb, ver, tool.mctx, &max);
    check_result(result, "dns_nsec3_maxiterations()");
    dns_db_closeversion(s.gdb, &ver, false);
    if (s.nsec3iter > max)
      fatal("NSEC3 iterations too big for weakest DNSKEY strength. Maximum iterations allowed %u.", max);
  }

  // The serial, the denial chain and any stored signatures all go into this version. It is never
  // committed: the output is made from it, and it is then dropped.
  check_result(dns_db_newversion(s.gdb, &s.gversion), "dns_db_newversion()");

  switch (s.serialformat) {
  case 1:
    setsoaserial(s, 0);
    break;
  case 2:
    setsoaserial(s, s.now);
    break;
  default:
    break;
  }

  // From here on other threads may be working when a fatal error comes.
  setfatalcallback(&removetempfile);
  // Done before the chain and the signatures are made, since both are built from the records that
  // remain.
  remove_duplicates(s);

  if (!nonsecify) {
    if (s.nsec_datatype == dns_rdatatype_nsec3)
      nsec3ify(s, dns_hash_sha1, s.nsec3iter, s.saltbuf, s.salt_length, &hashlist, ntasks);
    else
      nsecify(s);
  }

  if (!nokeys) {
    writeset(s, "dsset-", dns_rdatatype_ds);
    if (make_keyset)
      writeset(s, "keyset-", dns_rdatatype_dnskey);
    if (s.dlv != nullptr)
      writeset(s, "dlvset-", dns_rdatatype_dlv);
  }

  std::size_t tempfilelen = 0;
  // On standard output the full style is the default, unless -O chose a format.
  if (s.output_stdout) {
    fp = stdout;
    if (outputformatstr == nullptr)
      s.masterstyle = &dns_master_style_full;
  } else {
    tempfilelen = strlen(output) + 20;
    tempfile = static_cast<char *>(qel_mem_get(tool.mctx, tempfilelen));
    if (tempfile == nullptr)
      fatal("out of memory");
    check_result(qel_file_mktemplate(output, tempfile, tempfilelen), "qel_file_mktemplate");
    if (s.outputformat == dns_masterformat_text)
      result = qel_file_openunique(tempfile, &fp);
    else
      result = qel_file_bopenunique(tempfile, &fp);
    if (result != QEL_R_SUCCESS)
      fatal("failed to open temporary output file: %s", qel_result_totext(result));
    // Set only now that the file exists, so the fatal hook does not try to delete one that was
    // never made.
    removefile = true;
  }

  if (s.outputformat == dns_masterformat_text) {
    time_t t = (time_t)s.now;
    fprintf(fp, "; File written on %s", ctime(&t));
    fprintf(fp, "; seal_zone version %s\n", TARN_VERSION);
  }

  result = qel_taskmgr_create(tool.mctx, ntasks, 0, &taskmgr);
  if (result != QEL_R_SUCCESS)
    fatal("failed to create task manager: %s", qel_result_totext(result));
  master = nullptr;
  result = qel_task_create(taskmgr, 0, &master);
  if (result != QEL_R_SUCCESS)
    fatal("failed to create task: %s", qel_result_totext(result));
  tasks = static_cast<qel_task_t **>(qel_mem_get(tool.mctx, ntasks * sizeof(qel_task_t *)));
  if (tasks == nullptr)
    fatal("out of memory");
  for (unsigned int i = 0; i < ntasks; i++) {
    tasks[i] = nullptr;
    result = qel_task_create(taskmgr, 0, &tasks[i]);
    if (result != QEL_R_SUCCESS)
      fatal("failed to create task: %s", qel_result_totext(result));
  }

  RUNTIME_CHECK(qel_mutex_init(&namelock) == QEL_R_SUCCESS);

  presign(s);
  tasksrunning = true;
  RUNTIME_CHECK(qel_time_now(&sign_start) == QEL_R_SUCCESS);
  // Main signs the apex itself, and signname() needs a context on this thread too.
  signmctx = tool.mctx;
  signapex(s);
  addcounts();
  // Given its full size at once: the events hold pointers to its elements, so it must not grow,
  // and it must live until the run is over.
  std::vector<worker_start> starts(ntasks);
  if (!finished) {
    for (unsigned int i = 0; i < ntasks; i++) {
      starts[i] = {&s, tasks[i]};
      result = qel_app_onrun(tool.mctx, master, startworker, &starts[i]);
      if (result != QEL_R_SUCCESS)
        fatal("failed to start task: %s", qel_result_totext(result));
    }
    (void)qel_app_run();
    // The loop also returns when the program is interrupted. The names not yet reached would be
    // missing from the output, so this is fatal and the temporary file is deleted.
    if (!finished)
      fatal("process aborted by user");
  } else {
    // No worker was started, so endworker() will not release the master task.
    qel_task_detach(&master);
  }
  shuttingdown = true;
  for (unsigned int i = 0; i < ntasks; i++)
    qel_task_detach(&tasks[i]);
  // Returns when the worker threads have ended. After it main() has the database, the counters and
  // the output to itself, so tasksrunning may be cleared and the iterator destroyed.
  qel_taskmgr_destroy(&taskmgr);
  tasksrunning = false;
  qel_mem_put(tool.mctx, tasks, ntasks * sizeof(qel_task_t *));
  tasks = nullptr;
  postsign();
  RUNTIME_CHECK(qel_time_now(&sign_finish) == QEL_R_SUCCESS);

  if (!disable_zone_check)
    verifyzone(s.gdb, s.gversion, s.gorigin, tool.mctx, s.ignore_kskflag, keyset_kskonly, ntasks);

  if (s.outputformat != dns_masterformat_text) {
    dns_masterrawheader_t header;
    dns_master_initrawheader(&header);
    // The -L serial is put in the header only if the raw version is not 0.
    if (s.rawversion == 0) {
      header.flags = DNS_MASTERRAW_COMPAT;
    } else if (s.snset) {
      header.flags = DNS_MASTERRAW_SOURCESERIALSET;
      header.sourceserial = s.serialnum;
    }
    check_result(dns_master_dumptostream3(tool.mctx, s.gdb, s.gversion, s.masterstyle,
                                          (dns_masterformat_t)s.outputformat, &header, fp),
                 "dns_master_dumptostream3");
  }

  RUNTIME_CHECK(qel_mutex_destroy(&namelock) == QEL_R_SUCCESS);

  if (!s.output_stdout) {
    // Closed before the rename, so that a write error showing up at the close keeps an incomplete
    // file from taking the output's name.
    check_result(qel_stdio_close(fp), "qel_stdio_close");
    removefile = false;
    result = qel_file_rename(tempfile, output);
    if (result != QEL_R_SUCCESS)
      fatal("failed to rename temp file to %s: %s\n", output, qel_result_totext(result));
    printf("%s\n", output);
  } else {
    fflush(stdout);
  }

  // Closed without committing, as the result is already in the output.
  dns_db_closeversion(s.gdb, &s.gversion, false);
  dns_db_detach(&s.gdb);
  while (s.keylist.head != nullptr) {
    dns_dnsseckey_t *key = s.keylist.head;
    // Taken off the list first, so the head moves on before the entry is destroyed.
    dns_dnsseckeylist_unlink(&s.keylist, key);
    dns_dnsseckey_destroy(tool.mctx, &key);
  }
  (void)qel_rwlock_destroy(&keylist_lock);
  if (s.nsec_datatype == dns_rdatatype_nsec3)
    hashlist_free(&hashlist);
  if (tempfile != nullptr)
    qel_mem_put(tool.mctx, tempfile, tempfilelen);
  if (free_output)
    qel_mem_free(tool.mctx, output);
  dns_master_styledestroy(&s.dsstyle, tool.mctx);
  cleanup_tool(&s.ectx);
  // What was taken from this context must have been returned by now, which is why it goes after
  // the lists, names and styles.
  qel_mem_destroy(&tool.mctx);
  qel_app_finish();

  if (printstats) {
    // Taken after the clean-up, so the running time includes it. print_stats() needs only the
    // counters, the times and one setting, which are not held in the destroyed context.
    RUNTIME_CHECK(qel_time_now(&timer_finish) == QEL_R_SUCCESS);
    print_stats(s, &timer_start, &timer_finish, &sign_start, &sign_finish);
  }
  return 0;
}
