// The duplicate-message table. An entry's key is the signature of the message as received:
// two messages with the same signature are the same signed bytes. It stays until the
// message's time is over, the later of "_exp" and "_tim" + 300 seconds, the widest window
// in which a receiver's time checks could still pass it.
#include <array>
#include <cstring>
#include <new>
#include <unordered_map>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qelcc/cc.h>
#include <qelcc/symtab.h>

#include "sexpr_p.h"

namespace {

using mac_t = std::array<unsigned char, QELCC_MACLEN>;

struct mac_hash {
  std::size_t operator()(const mac_t &m) const noexcept {
    // The MAC is keyed: its bytes are as good as any hash of them.
    std::size_t h;
    std::memcpy(&h, m.data(), sizeof(h));
    return h;
  }
};

constexpr unsigned int kMagic = QEL_MAGIC('C', 'c', 'S', 't');

}  // namespace

struct qelcc_symtab {
  unsigned int magic = kMagic;
  std::unordered_map<mac_t, uint32_t, mac_hash> entries;  // signature -> last second valid
};

qel_result_t qelcc_cc_createsymtab(qelcc_symtab_t **symtabp) {
  REQUIRE(symtabp != nullptr && *symtabp == nullptr);
  auto *t = new (std::nothrow) qelcc_symtab;
  if (t == nullptr) {
    return QEL_R_NOMEMORY;
  }
  *symtabp = t;
  return QEL_R_SUCCESS;
}

void qelcc_symtab_destroy(qelcc_symtab_t **symtabp) {
  REQUIRE(symtabp != nullptr && *symtabp != nullptr && (*symtabp)->magic == kMagic);
  qelcc_symtab_t *t = *symtabp;
  *symtabp = nullptr;
  t->magic = 0;
  delete t;
}

void qelcc_cc_cleansymtab(qelcc_symtab_t *symtab, uint32_t now) {
  REQUIRE(symtab != nullptr && symtab->magic == kMagic);
  for (auto it = symtab->entries.begin(); it != symtab->entries.end();) {
    if (it->second < now) {
      it = symtab->entries.erase(it);
    } else {
      ++it;
    }
  }
}

qel_result_t qelcc_cc_checkdup(qelcc_symtab_t *symtab, qelcc_sexpr_t *msg, uint32_t now) {
  REQUIRE(symtab != nullptr && symtab->magic == kMagic);
  REQUIRE(msg != nullptr);
  if (!msg->hasmac) {
    return QEL_R_FAILURE;
  }
  qelcc_sexpr_t *ctrl = qelcc_alist_lookup(msg, "_ctrl");
  uint32_t tim = now, exp = 0;
  (void)qelcc_cc_lookupuint32(ctrl, "_tim", &tim);
  uint32_t until = tim + QELCC_DUP_WINDOW;
  if (until < tim) {
    until = UINT32_MAX;  // no wrap to a time in the past
  }
  if (qelcc_cc_lookupuint32(ctrl, "_exp", &exp) == QEL_R_SUCCESS && exp > until) {
    until = exp;
  }
  mac_t key;
  std::memcpy(key.data(), msg->mac, QELCC_MACLEN);
  try {
    auto [it, inserted] = symtab->entries.try_emplace(key, until);
    if (!inserted) {
      if (it->second >= now) {
        return QEL_R_EXISTS;
      }
      it->second = until;  // an old entry that was not cleaned yet
    }
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}
