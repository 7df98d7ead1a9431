// keyvoid: revokes a key (REVOKE flag and revocation time) and writes it
// under its new tag; can remove the old files or only tell the new tag.

#include "dnssectool.h"

#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/entropy.h>
#include <qel/file.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/stdtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Marks a key as revoked and stores it again under the name its changed tag gives. main() loads
// the key pair into the file-scope key, then either prints the revoked tag or sets the revocation
// time and flag and writes both files. buildname() derives each file name from the current state
// of key and dir, so the flags held at the moment of the call decide which file it names. To reach
// the old files, main() therefore puts the original flags back first.
const char *program = "keyvoid";
int verbose;

namespace {

// Held at file scope so that what a fatal exit leaves is still reachable.
char *dir;
dst_key_t *key;

[[noreturn]] void usage() {
  print_usage(R"(Usage:
    %s [options] keyfile

Version: %s
    -E engine:    specify OpenSSL engine
    -f:	   force overwrite
    -K directory: use directory for key files
    -h:	   help
    -r:	   remove old keyfiles after creating revoked version
    -v level:	   set level of verbosity
Output:
     K<name>+<alg>+<new id>.key, K<name>+<alg>+<new id>.private
)");
}

// Needs key to be loaded already. A name that does not fit in out ends the tool through
// check_result() instead of being cut short.
void buildname(int type, char *out, size_t size) {
  qel_buffer_t buf;
  qel_buffer_init(&buf, out, (unsigned int)size);
  check_result(dst_key_buildfilename(key, type, dir, &buf), "dst_key_buildfilename()");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1)
    usage();

  start_tool("Out of memory");

  const char *engine = nullptr;
  bool force = false, removefile = false, id = false;
  const tool_options table = {
      {'E', true, [&](const char *arg) { engine = arg; }},
      {'f', false, [&](const char *) { force = true; }},
      keydir_option(tool.mctx, &dir),
      {'r', false, [&](const char *) { removefile = true; }},
      {'R', false, [&](const char *) { id = true; }},
      {'h', false, nullptr},
      verbose_option(),
  };
  parse_options(argc, argv, table, usage);

  if (argc < qel_commandline_index + 1 || argv[qel_commandline_index] == nullptr)
    fatal("The key file name was not specified");
  if (argc > qel_commandline_index + 1)
    fatal("Extraneous arguments");

  const char *filename = argv[qel_commandline_index];
  if (dir == nullptr) {
    // Keeps the argument as it was typed for the error message, because filename is also an output
    // of the split.
    const char *operand = filename;
    qel_result_t r = qel_file_splitpath(tool.mctx, operand, &dir, &filename);
    if (r != QEL_R_SUCCESS)
      fatal("cannot process filename %s: %s", operand, qel_result_totext(r));
    // A directory of "." is folded back to null, the value dir has when no directory was given.
    if (strcmp(dir, ".") == 0) {
      qel_mem_free(tool.mctx, dir);
      dir = nullptr;
    }
  }

  setup_libraries(tool.mctx, &tool.ectx,
                  {.engine = engine,
                   .hash_failure = "Could not initialize hash",
                   .dst_failure = "Could not initialize dst"});

  qel_result_t result = dst_key_fromtarnsrvfile(filename, dir, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, tool.mctx, &key);
  if (result != QEL_R_SUCCESS)
    fatal("Invalid keyfile name %s: %s", filename, qel_result_totext(result));

  if (id) {
    fprintf(stdout, "%u\n", (unsigned int)dst_key_rid(key));
  } else {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    if (verbose > 2)
      fprintf(stderr, "%s: %s\n", program, keystr);
    if (force)
      set_keyversion(key);
    else
      check_keyversion(key, keystr);

    // The original flags are kept to name the old files later. A KSK with flags 257 becomes 257 |
    // 128 = 385, which adds 128 to the tag unless the checksum carries: 12345 becomes 12473.
    std::uint32_t flags = dst_key_flags(key);
    if ((flags & DNS_KEYFLAG_REVOKE) != 0)
      fatal("Key %s is already revoked", keystr);
    if ((flags & DNS_KEYFLAG_KSK) == 0)
      fprintf(stderr, "%s: warning: Key is not flagged as a KSK. Revoking a ZSK is legal, but undefined.\n",
              program);

    qel_stdtime_t now;
    qel_stdtime_get(&now);
    dst_key_settime(key, DST_TIME_REVOKE, now);
    dst_key_setflags(key, flags | DNS_KEYFLAG_REVOKE);

    char newname[1024];
    // Built after the flag is set, so the file tested is the one about to be written, not the one
    // just read.
    buildname(DST_TYPE_PUBLIC, newname, sizeof(newname));
    if (access(newname, F_OK) == 0 && !force)
      fatal("Key file %s already exists; use -f to force overwrite", newname);

    result = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir);
    if (result != QEL_R_SUCCESS) {
      // The flag changed the tag, so the text made earlier would name the old key.
      dst_key_format(key, keystr, sizeof(keystr));
      fatal("Failed to write key %s: %s", keystr, qel_result_totext(result));
    }
    buildname(0, newname, sizeof(newname));
    printf("%s\n", newname);

    // An RSAMD5 tag does not depend on the flags: the old file names are
    // the new ones, so nothing is removed.
    if (removefile && dst_key_alg(key) != DST_ALG_RSAMD5) {
      char oldname[1024];
      // With the old flags back, buildname() yields the old names. The revoked files are already
      // written, so this changes the key in memory only.
      dst_key_setflags(key, flags);
      buildname(DST_TYPE_PRIVATE, oldname, sizeof(oldname));
      if (access(oldname, F_OK) == 0)
        unlink(oldname);
      buildname(DST_TYPE_PUBLIC, oldname, sizeof(oldname));
      if (access(oldname, F_OK) == 0)
        unlink(oldname);
    }
  }

  dst_key_free(&key);
  cleanup_libraries(&tool.ectx);
  if (verbose > 10)
    qel_mem_stats(tool.mctx, stdout);
  if (dir != nullptr)
    qel_mem_free(tool.mctx, dir);
  qel_mem_destroy(&tool.mctx);
  return 0;
}
