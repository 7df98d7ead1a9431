// The grouping of a message's records while it is parsed: owner names, their
// sets and the data of each set, found through one open-addressed table per
// section instead of by scanning, so that a message of many records costs
// work in proportion to its size. The table lives in the parse arena.
// Private to the library.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>

#include <cstdint>
#include <cstring>
#include <random>

namespace dns_msg {

// Per-process seed: the hashes cannot be steered by the sender.
inline std::uint32_t seed() {
  static const std::uint32_t s = std::random_device{}();
  return s;
}

inline std::uint32_t mix(std::uint32_t h, const unsigned char *p, unsigned int n, bool fold) {
  for (unsigned int i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (fold && c >= 'A' && c <= 'Z') c = (unsigned char)(c + 32);
    h = (h ^ c) * 16777619u;
  }
  return h;
}

inline std::uint32_t mixword(std::uint32_t h, std::uint64_t v) {
  unsigned char b[8];
  std::memcpy(b, &v, sizeof b);
  return mix(h, b, sizeof b, false);
}

class group {
 public:
  // Slots for `records` records (each adds at most a name, a set and a datum).
  static std::size_t bytes_for(unsigned int records, unsigned int *nslots) {
    unsigned int want = 16;
    while (want < records * 4u) want <<= 1;
    *nslots = want;
    return (std::size_t)want * sizeof(slot);
  }
  void init(void *mem, unsigned int nslots) {
    slots_ = static_cast<slot *>(mem);
    mask_ = nslots - 1;
    std::memset(mem, 0, (std::size_t)nslots * sizeof(slot));
  }

  // The owner already in the section that equals name, or null.
  dns_name_t *findname(const dns_name_t *name) {
    std::uint32_t h = mix(seed(), name->ndata, name->length, true);
    for (std::uint32_t i = h & mask_;; i = (i + 1) & mask_) {
      slot &s = slots_[i];
      if (s.value == nullptr) return nullptr;
      if (s.kind == kname && s.hash == h && dns_name_equal(static_cast<dns_name_t *>(s.value), name))
        return static_cast<dns_name_t *>(s.value);
    }
  }
  void addname(dns_name_t *name) { put(mix(seed(), name->ndata, name->length, true), kname, nullptr, name); }

  dns_rdataset_t *findset(const dns_name_t *owner, dns_rdatatype_t type, dns_rdatatype_t covers,
                          dns_rdataclass_t rdclass) {
    std::uint32_t h = sethash(owner, type, covers, rdclass);
    for (std::uint32_t i = h & mask_;; i = (i + 1) & mask_) {
      slot &s = slots_[i];
      if (s.value == nullptr) return nullptr;
      auto *set = static_cast<dns_rdataset_t *>(s.value);
      if (s.kind == kset && s.hash == h && s.key == owner && set->type == type && set->covers == covers &&
          set->rdclass == rdclass)
        return set;
    }
  }
  void addset(const dns_name_t *owner, dns_rdataset_t *set) {
    put(sethash(owner, set->type, set->covers, set->rdclass), kset, owner, set);
  }

  // Whether set already holds a datum equal to rd.
  bool hasdatum(const dns_rdataset_t *set, const dns_rdata_t *rd) {
    std::uint32_t h = datahash(set, rd);
    for (std::uint32_t i = h & mask_;; i = (i + 1) & mask_) {
      slot &s = slots_[i];
      if (s.value == nullptr) return false;
      auto *x = static_cast<dns_rdata_t *>(s.value);
      if (s.kind == kdata && s.hash == h && s.key == set && x->length == rd->length && x->type == rd->type &&
          x->rdclass == rd->rdclass && (x->length == 0 || std::memcmp(x->data, rd->data, x->length) == 0))
        return true;
    }
  }
  void adddatum(const dns_rdataset_t *set, dns_rdata_t *rd) { put(datahash(set, rd), kdata, set, rd); }

 private:
  enum : std::uint32_t { kname = 1, kset = 2, kdata = 3 };
  struct slot {
    const void *key;
    void *value;  // null: empty
    std::uint32_t hash;
    std::uint32_t kind;
  };
  static std::uint32_t sethash(const dns_name_t *owner, dns_rdatatype_t type, dns_rdatatype_t covers,
                               dns_rdataclass_t rdclass) {
    return mixword(mixword(seed(), (std::uintptr_t)owner), ((std::uint64_t)type << 32) | ((std::uint64_t)covers << 16) | rdclass);
  }
  static std::uint32_t datahash(const dns_rdataset_t *set, const dns_rdata_t *rd) {
    return mix(mixword(seed(), (std::uintptr_t)set), rd->data, rd->length, false);
  }
  void put(std::uint32_t h, std::uint32_t kind, const void *key, void *value) {
    std::uint32_t i = h & mask_;
    while (slots_[i].value != nullptr) i = (i + 1) & mask_;
    slots_[i] = {key, value, h, kind};
  }
  slot *slots_ = nullptr;
  std::uint32_t mask_ = 0;
};

}  // namespace dns_msg
