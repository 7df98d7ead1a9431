// Command-line option parsing with getopt semantics over these globals.
// Options are letters; a letter followed by ':' (or "::") takes an argument,
// attached ("-ofile") or in the next word ("-o file"). Parsing stops at the
// first operand, at "-" (an operand) and after "--".
//
//   int ch;
//   while ((ch = qel_commandline_parse(argc, argv, "c:dp:")) != -1) {
//     switch (ch) {
//       case 'c': conf = qel_commandline_argument; break;
//       case '?': if (qel_commandline_option != '?') usage(1); usage(0);
//     }
//   }
//   argv += qel_commandline_index;
//
// For a second pass: qel_commandline_reset = true; qel_commandline_index = 1.
#pragma once

extern int qel_commandline_index;       // next argv element (starts at 1)
extern int qel_commandline_option;      // the letter just parsed (or the offending one)
extern char *qel_commandline_argument;  // its argument
extern char *qel_commandline_progname;  // argv[0]'s last component, for messages
extern bool qel_commandline_errprint;   // print our own diagnostics on stderr (default true)
extern bool qel_commandline_reset;      // start afresh at qel_commandline_index

// The option letter; '?' for an unknown letter or a missing argument (':' for
// a missing argument when the option string starts with ':'); -1 at the end.
int qel_commandline_parse(int argc, char *const *argv, const char *options);
