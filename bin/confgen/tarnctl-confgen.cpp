// tarnctl-confgen: a new HMAC-MD5 secret for the control channel, printed as
// a tarnctl.conf with the matching tarnsrv.conf lines, or (-a) written as the
// control key file.

#include "keygen.h"

#include "util.h"

#include <dst/dst.h>
#include <qel/buffer.h>
#include <qel/commandline.h>
#include <qel/mem.h>
#include <qel/net.h>
#include <qel/result.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

// Makes a single HMAC-MD5 secret and delivers it either as configuration text on standard output
// or as one or two key files. Options are read through keygen_option, which consumes the shared
// ones and hands back the rest for the switch in main. The secret is generated once into a local
// text buffer, and every later output reads that buffer, so all copies agree. keygen_finish must
// come last, because it is what turns a failed write to standard output into a failed run.
#define DEFAULT_KEYNAME "tarnctl-key"
#define DEFAULT_SERVER "127.0.0.1"
#define DEFAULT_PORT 953
#define DEFAULT_KEYFILE "/usr/local/etc/tarnctl.key"
#define KEYGEN_DEFAULT_BITS 128

// Also passed to keygen_option as its callback, which relies on it not returning.
[[noreturn]] static void usage(int status) {
  fprintf(stderr,
          "Usage:\n"
          " %s [-a] [-b bits] [-c keyfile] [-k keyname] [-p port] [-r randomfile] [-s addr] [-t chrootdir] [-u user]\n"
          "  -a:\t\t generate just the key clause and write it to keyfile (%s)\n"
          "  -b bits:\t from 1 through 512, default %d; total length of the secret\n"
          "  -c keyfile:\t specify an alternate key file (requires -a)\n"
          "  -k keyname:\t the name as it will be used  in tarnsrv.conf and tarnctl.conf\n"
          "  -p port:\t the port tarnsrv will listen on and tarnctl will connect to\n"
          "  -r randomfile: source of random data (use \"keyboard\" for key timing)\n"
          "  -s addr:\t the address to which tarnctl should connect\n"
          "  -t chrootdir:\t write a keyfile in chrootdir as well (requires -a)\n"
          "  -u user:\t set the keyfile owner to \"user\" (requires -a)\n",
          progname, DEFAULT_KEYFILE, KEYGEN_DEFAULT_BITS);
  exit(status);
}

// A whole decimal number; false for anything else or a value past `max`.
static bool parse_number(const char *text, long max, long *value) {
  // strtol leaves end at the first character it did not use, so "12a" is refused at the 'a'. Empty
  // text needs its own test, because end then points at the terminating null. Negative numbers are
  // let through, so callers have to check the lower bound; *value is untouched on failure.
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno == ERANGE || v > max)
    return false;
  *value = v;
  return true;
}

int main(int argc, char **argv) {
  keygen_start(argv, "tarnctl-confgen");

  bool keyonly = false;
  const char *keyfile = DEFAULT_KEYFILE, *serveraddr = DEFAULT_SERVER;
  const char *chrootdir = nullptr, *user = nullptr;
  int keysize = KEYGEN_DEFAULT_BITS, port = DEFAULT_PORT;
  long value;
  // Sixteen bytes hold an IPv6 address, the larger of the two kinds. The bytes only serve to test
  // the text and are not used afterwards.
  unsigned char addrbuf[16];
  keygen_shared_t shared;
  // Set before the options are parsed, so that -k or -y can replace it.
  shared.keyname = DEFAULT_KEYNAME;
  int ch;

  // The string must list the shared options as well, since keygen_option parses with it; only a,
  // b, c, p, s, t and u come back to the switch.
  while ((ch = keygen_option(argc, argv, "ab:c:hk:Mmp:r:s:t:u:Vy:", &shared, usage)) != -1) {
    switch (ch) {
    case 'a':
      keyonly = true;
      break;
    case 'b':
      // A leading minus is refused here because parse_number would accept it. A size of 0 passes,
      // as do sizes above 512, and generate_key refuses them.
      if (*qel_commandline_argument == '-' || !parse_number(qel_commandline_argument, LONG_MAX, &value))
        fatal("-b requires a non-negative number");
      // A size past the int range is refused as a size, never wrapped.
      if (value > INT_MAX)
        fatal("keysize %s out of range (must be 1-512)\n", qel_commandline_argument);
      keysize = (int)value;
      break;
    case 'c':
      keyfile = qel_commandline_argument;
      break;
    case 'p':
      // Port 0 cannot be connected to: only 1-65535.
      if (!parse_number(qel_commandline_argument, 65535, &value) || value < 1)
        fatal("port '%s' out of range", qel_commandline_argument);
      // The range test above makes the narrowing to int lossless.
      port = (int)value;
      break;
    case 's':
      if (qel_net_pton(AF_INET, qel_commandline_argument, addrbuf) != 1 &&
          qel_net_pton(AF_INET6, qel_commandline_argument, addrbuf) != 1)
        fatal("-s should be an IPv4 or IPv6 address");
      serveraddr = qel_commandline_argument;
      break;
    case 't':
      chrootdir = qel_commandline_argument;
      break;
    case 'u':
      user = qel_commandline_argument;
      break;
    }
  }
  // No arguments are taken besides options.
  if (qel_commandline_index < argc)
    usage(1);

  qel_mem_t *mctx = nullptr;
  check_step(qel_mem_create(0, 0, &mctx), "create memory context");

  // The largest secret, 512 bits, is 64 bytes and takes 88 base64 characters, so there is ample
  // room.
  char key_txtsecret[256];
  qel_buffer_t key_txtbuffer;
  qel_buffer_init(&key_txtbuffer, key_txtsecret, sizeof(key_txtsecret));
  generate_key(mctx, shared.randomfile, DST_ALG_HMACMD5, keysize, &key_txtbuffer);
  const char *algname = alg_totext(DST_ALG_HMACMD5);
  int secretlen = (int)qel_buffer_usedlength(&key_txtbuffer);

  // The key file, chroot and user settings are read only in this branch; without -a they change
  // nothing in the output.
  if (keyonly) {
    // With -t, this first file keeps the owner it was created with, and -u applies to the copy
    // under chrootdir instead.
    write_key_file(keyfile, chrootdir == nullptr ? user : nullptr, shared.keyname, &key_txtbuffer, DST_ALG_HMACMD5);
    if (chrootdir != nullptr) {
      // The 2 is for a possible slash and the terminating null. With /var/jail and k.key this
      // gives 9 + 5 + 2 = 16, exactly enough for /var/jail/k.key. An absolute key file adds no
      // slash and leaves one byte spare.
      size_t len = strlen(chrootdir) + strlen(keyfile) + 2;
      char *buf = (char *)qel_mem_get(mctx, len);
      if (buf == nullptr)
        fatal("qel_mem_get(%d) failed\n", (int)len);
      snprintf(buf, len, "%s%s%s", chrootdir, *keyfile != '/' ? "/" : "", keyfile);
      write_key_file(buf, user, shared.keyname, &key_txtbuffer, DST_ALG_HMACMD5);
      // The size passed back is the one requested, so len must not change in between.
      qel_mem_put(mctx, buf, len);
    }
  } else {
    // The tarnsrv.conf part is printed behind # signs, so the whole output can be saved as
    // tarnctl.conf. The arguments follow the placeholders strictly: name, algorithm and secret
    // come twice, and the server address serves as default server, listening address and allow
    // entry. A changed format needs the same change in the list.
    printf("# Start of tarnctl.conf\n"
           "key \"%s\" {\n\talgorithm %s;\n\tsecret \"%.*s\";\n};\n\n"
           "options {\n\tdefault-key \"%s\";\n\tdefault-server %s;\n\tdefault-port %d;\n};\n"
           "# End of tarnctl.conf\n\n"
           "# Use with the following in tarnsrv.conf, adjusting the allow list as needed:\n"
           "# key \"%s\" {\n# \talgorithm %s;\n# \tsecret \"%.*s\";\n# };\n# \n"
           "# controls {\n# \tinet %s port %d\n# \t\tallow { %s; } keys { \"%s\"; };\n# };\n"
           "# End of tarnsrv.conf\n",
           shared.keyname, algname, secretlen, key_txtsecret, shared.keyname, serveraddr, port, shared.keyname,
           algname, secretlen, key_txtsecret, serveraddr, port, serveraddr, shared.keyname);
  }

  // The printed text may still be in the stdio buffer here, and the flush inside this call is the
  // first sure sign that it got out.
  keygen_finish(shared, &mctx);
  return 0;
}
