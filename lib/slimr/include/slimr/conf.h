// The resolver file ("/etc/resolv.conf") as the lookup tools, the update client and the
// daemon's resolver-derived configuration read it. The record belongs to the context.
//   slimr_result_t r = slimr_conf_parse(ctx, "/etc/resolv.conf");  // 0, SLIMR_R_NOTFOUND, ...
//   slimr_conf_t *conf = slimr_conf_get(ctx);
//
// Lines (keywords case-sensitive, arguments separated by blanks):
//   nameserver ADDR        IPv4 or IPv6, at most 3; an IPv6 text with a "%" scope is skipped
//   slimrserver ADDR       lightweight-resolver server addresses, at most 3
//   domain NAME            the local domain; clears the search list
//   search NAME...         at most 8 names; clears the domain
//   sortlist ADDR[/MASK].. at most 10 pairs; MASK dotted/colon form or a prefix length
//   options ndots:N timeout:N attempts:N
// Comment lines start with "#" or ";"; a token starting with one of them ends a line.
// Unknown keywords and options, malformed values and unsafe names are ignored.
#pragma once

#include <cstdint>

#include <slimr/addr.h>
#include <slimr/context.h>

#define SLIMR_CONFMAXNAMESERVERS 3
#define SLIMR_CONFMAXSLIMRSERVERS 3
#define SLIMR_CONFMAXSEARCH 8
#define SLIMR_CONFMAXSORTLIST 10
#define SLIMR_CONFMAXNAME 253     // longest domain or search name kept
#define SLIMR_CONFMAXLINELEN 1024 // longer lines are ignored whole
#define SLIMR_CONFMAXNDOTS 15
#define SLIMR_CONFMAXTIMEOUT 30
#define SLIMR_CONFMAXATTEMPTS 5
#define SLIMR_CONFDEFNDOTS 1
#define SLIMR_CONFDEFTIMEOUT 5
#define SLIMR_CONFDEFATTEMPTS 2

typedef struct slimr_sortlist {
  slimr_addr_t addr;
  slimr_addr_t mask;  // same family and length as addr; not necessarily contiguous
} slimr_sortlist_t;

typedef struct slimr_conf {
  slimr_addr_t nameservers[SLIMR_CONFMAXNAMESERVERS];
  uint8_t nscount;
  slimr_addr_t slimrservers[SLIMR_CONFMAXSLIMRSERVERS];
  uint8_t slimrcount;
  char *domainname;  // or null; allocated through the context
  char *search[SLIMR_CONFMAXSEARCH];
  uint8_t searchcount;
  slimr_sortlist_t sortlist[SLIMR_CONFMAXSORTLIST];
  uint8_t sortlistcount;
  uint8_t ndots;
  uint8_t timeout;   // seconds per try
  uint8_t attempts;
} slimr_conf_t;

// Clears the record, then reads the file. 0; SLIMR_R_NOTFOUND when the file does not exist;
// SLIMR_R_IOERROR or SLIMR_R_NOMEMORY otherwise. After a failure the record is empty.
slimr_result_t slimr_conf_parse(slimr_context_t *ctx, const char *path);

// The context's record: never null; empty (defaults) before a parse and after a failed one.
slimr_conf_t *slimr_conf_get(slimr_context_t *ctx);

// Frees the texts of the record and resets it to the empty record with the defaults.
void slimr_conf_clear(slimr_context_t *ctx);
