// Protocol addresses and the intrusive lists that carry them in addresses-by-name replies.
//   slimr_addrlist_t list; SLIMR_LIST_INIT(list);
//   SLIMR_LINK_INIT(&a, link); SLIMR_LIST_APPEND(list, &a, link);
#pragma once

#include <qel/list.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Address families on the wire; the same numbers are the address-type bits of an
// addresses-by-name request.
#define SLIMR_ADDRTYPE_V4 0x00000001U
#define SLIMR_ADDRTYPE_V6 0x00000002U

#define SLIMR_ADDR_MAXLEN 16

#define SLIMR_LINK(type) QEL_LINK(type)
#define SLIMR_LIST(type) QEL_LIST(type)
#define SLIMR_LINK_INIT(elt, link) ((elt)->link.prev = nullptr, (elt)->link.next = nullptr)
#define SLIMR_LIST_INIT(list) qel_list_init(list)
#define SLIMR_LIST_HEAD(list) ((list).head)
#define SLIMR_LIST_TAIL(list) ((list).tail)
#define SLIMR_LIST_EMPTY(list) qel_list_empty(list)
#define SLIMR_LIST_NEXT(elt, link) ((elt)->link.next)
#define SLIMR_LIST_PREV(elt, link) ((elt)->link.prev)
#define SLIMR_LIST_APPEND(list, elt, link) \
  qel_list_append((list), (elt), &std::remove_cvref_t<decltype(*(elt))>::link)

typedef struct slimr_addr slimr_addr_t;
typedef SLIMR_LIST(slimr_addr_t) slimr_addrlist_t;

struct slimr_addr {
  uint32_t family;  // SLIMR_ADDRTYPE_V4 or SLIMR_ADDRTYPE_V6
  uint16_t length;  // 4 or 16
  unsigned char address[SLIMR_ADDR_MAXLEN];  // the first 4 bytes for IPv4
  SLIMR_LINK(slimr_addr_t) link;
};
