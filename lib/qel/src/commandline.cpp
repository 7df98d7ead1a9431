// getopt-style option parsing.
#include <qel/commandline.h>
#include <qel/file.h>

#include <cstdio>
#include <cstring>

// Scans argv in the manner of getopt, returning one option letter per call, '?' or ':' for an
// error and -1 at the first operand or the end. The position is kept in these globals and in
// place, so only one scan can run at a time. After -1 the index names the first word not consumed.
int qel_commandline_index = 1;
int qel_commandline_option = 0;
char *qel_commandline_argument = nullptr;
char *qel_commandline_progname = nullptr;
bool qel_commandline_errprint = true;
bool qel_commandline_reset = true;

namespace {

char endopt[] = "";
// Resting on a NUL means the current word is used up and the next call must fetch another.
char *place = endopt;  // position inside the current option word

}  // namespace

int qel_commandline_parse(int argc, char *const *argv, const char *options) {
  if (argc > 0 && argv[0] != nullptr)
    qel_commandline_progname = const_cast<char *>(qel_file_basename(argv[0]));
  if (qel_commandline_index < 1) qel_commandline_index = 1;
  if (qel_commandline_reset || *place == '\0') {
    qel_commandline_reset = false;
    place = endopt;
    if (qel_commandline_index >= argc || argv[qel_commandline_index] == nullptr) return -1;
    char *word = argv[qel_commandline_index];
    if (word[0] != '-' || word[1] == '\0') return -1;  // an operand, or "-"
    if (word[1] == '-' && word[2] == '\0') {         // "--"
      qel_commandline_index++;
      return -1;
    }
    place = word + 1;
  }

  bool colon_mode = options[0] == ':';
  int ch = (unsigned char)*place++;
  qel_commandline_option = ch;
  qel_commandline_argument = nullptr;
  // A colon is syntax in the options string, so it cannot be an option itself.
  const char *entry = ch == ':' ? nullptr : std::strchr(options, ch);
  if (entry == nullptr || ch == '\0') {
    if (*place == '\0') qel_commandline_index++;
    if (qel_commandline_errprint && !colon_mode)
      std::fprintf(stderr, "%s: illegal option -- %c\n", qel_commandline_progname, ch);
    return '?';
  }
  if (entry[1] != ':') {  // no argument
    // The index moves on only after the last letter of a word: "-ab" yields a, then b.
    if (*place == '\0') qel_commandline_index++;
    return ch;
  }
  if (*place != '\0') {  // attached argument
    // "-ofile" gives "file"; "-o file" takes the next word, even one starting with '-'.
    qel_commandline_argument = place;
  } else if (++qel_commandline_index < argc) {
    qel_commandline_argument = argv[qel_commandline_index];
  } else {
    place = endopt;
    if (colon_mode) return ':';
    if (qel_commandline_errprint)
      std::fprintf(stderr, "%s: option requires an argument -- %c\n", qel_commandline_progname, ch);
    return '?';
  }
  place = endopt;
  qel_commandline_index++;
  return ch;
}
