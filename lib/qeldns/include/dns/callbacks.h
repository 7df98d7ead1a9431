// Callbacks of loaders: where loaded sets go, where errors and warnings go
// (lines "file:line: text"), and the raw-file header.
#pragma once

#include <dns/types.h>
#include <qel/magic.h>

#define DNS_CALLBACK_MAGIC QEL_MAGIC('C', 'L', 'L', 'B')

using dns_addrdatasetfunc_t = qel_result_t (*)(void *arg, const dns_name_t *name,
                                               dns_rdataset_t *rdataset);
using dns_rdatacallback_t = void (*)(dns_rdatacallbacks_t *callbacks, const char *fmt, ...);
using dns_addshardfunc_t = qel_result_t (*)(void *arg, unsigned int shard, const dns_name_t *name,
                                            dns_rdataset_t *rdataset);
using dns_rawheaderfunc_t = void (*)(void *zone, const dns_masterrawheader_t *header);

struct dns_rdatacallbacks {
  unsigned int magic;
  dns_addrdatasetfunc_t add;
  void *add_private;
  dns_rdatacallback_t error;
  void *error_private;
  dns_rdatacallback_t warn;
  void *warn_private;
  dns_rawheaderfunc_t rawdata;
  void *zone;
  // Adding on several threads at once, where the receiver offers it:
  // setshards (once, before the first set) splits the names into at most
  // `count` shards and says how many, `names` the number of names the loader
  // expects and `bytes` the length of the records they come in (a raw
  // file's, which bounds the memory they take), 0 if it cannot tell, so
  // that room is made once; shardof gives a name's shard (on any
  // thread, once setshards has returned); addshard
  // adds as add does, and calls for names of different shards may run at the
  // same time. Each name's sets still come in file order. They serve only
  // while shard_private is add_private, so that a wrapper of add that does
  // not wrap them too hides them.
  unsigned int (*setshards)(void *arg, unsigned int count, std::size_t names, std::size_t bytes);
  unsigned int (*shardof)(void *arg, const dns_name_t *name);
  dns_addshardfunc_t addshard;
  // Optional, under the same rule: a name (in uncompressed wire form) whose
  // sets come to addshard of that shard soon, so that the receiver can
  // fetch its place ahead.
  void (*aheadshard)(void *arg, unsigned int shard, const unsigned char *name);
  // Optional, under the same rule, for a loader whose names come in
  // canonical order: instead of by shardof, it may give the shards runs of
  // the file. shardrun (on the thread that adds the run, before its first
  // set) says that the sets the shard is given from here to its next run
  // are run `seq` of the load: each of their names follows every name of
  // the runs before it and precedes every name of the runs after it, so
  // that the shards' names join in the order of the runs, unsorted.
  // joinruns (no adding under way) ends the runs: what the shards hold is
  // joined, and the sets after it go to add, on one thread.
  void (*shardrun)(void *arg, unsigned int shard, std::size_t seq);
  void (*joinruns)(void *arg);
  void *shard_private;
};

// Errors and warnings through dns_lctx (category database, module master).
void dns_rdatacallbacks_init(dns_rdatacallbacks_t *callbacks);
// Errors and warnings on stderr.
void dns_rdatacallbacks_init_stdio(dns_rdatacallbacks_t *callbacks);
