// randfill: write files of pseudo-random bytes for the suite's entropy readers.
//
// A file is exactly k * 1024 bytes: successive rand() values, each written as
// its low byte and then the second byte of its low 16 bits. The generator is
// seeded once per run with a fixed seed, so equal arguments give equal files
// and the files of one -n run continue one sequence.

#include <qel/commandline.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef TARN_RANDFILL_SEED
#define TARN_RANDFILL_SEED 0x2f6b3a91u
#endif

static const char *program = "randfill";

[[noreturn]] static void usage() {
  fprintf(stderr, "usage: %s [-n 2..9] k file\n", program);
  exit(1);
}

static void generate(const char *filename, unsigned int bytes) {
  FILE *fp = fopen(filename, "w");
  if (fp == nullptr) {
    printf("failed to open %s\n", filename);
    exit(1);
  }
  // The count is a multiple of 1024, so the bytes always come in whole pairs.
  for (unsigned int left = bytes; left > 0; left -= 2) {
    int val = rand();
    if (fputc(val & 0xff, fp) == EOF || fputc((val >> 8) & 0xff, fp) == EOF) {
      printf("error writing to %s\n", filename);
      exit(1);
    }
  }
  if (fclose(fp) != 0) {
    printf("error writing to %s\n", filename);
    exit(1);
  }
}

int main(int argc, char **argv) {
  unsigned int count = 0;
  int ch;
  char *end;

  qel_commandline_errprint = false;
  while ((ch = qel_commandline_parse(argc, argv, "hn:")) != -1) {
    switch (ch) {
    case 'h':
      usage();
    case 'n': {
      unsigned long n = strtoul(qel_commandline_argument, &end, 10);
      if (*qel_commandline_argument == '\0' || *end != '\0' || n < 2 || n > 9)
        usage();
      count = (unsigned int)n;
      break;
    }
    case '?':
      if (qel_commandline_option != '?')
        fprintf(stderr, "%s: invalid argument -%c\n", program, qel_commandline_option);
      usage();
    default:
      fprintf(stderr, "%s: unhandled option -%c\n", program, qel_commandline_option);
      exit(1);
    }
  }
  argc -= qel_commandline_index;
  argv += qel_commandline_index;
  if (argc != 2)
    usage();

  errno = 0;
  unsigned long k = strtoul(argv[0], &end, 10);
  if (*argv[0] == '\0' || *end != '\0' || errno == ERANGE)
    usage();
  unsigned int bytes = (unsigned int)k << 10;

  srand(TARN_RANDFILL_SEED);
  if (count == 0) {
    generate(argv[1], bytes);
  } else {
    size_t len = strlen(argv[1]) + 2;  // one decimal figure and the NUL
    char *name = (char *)malloc(len);
    if (name == nullptr) {
      perror("malloc");
      exit(1);
    }
    for (unsigned int i = 1; i <= count; i++) {
      snprintf(name, len, "%s%u", argv[1], i);
      generate(name, bytes);
    }
    free(name);
  }
  return 0;
}
