// The signer's owner-hash list: order, collisions, the circular successor.

#include "../hashlist.h"

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <qel/buffer.h>
#include <qel/result.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> entry(unsigned char first, unsigned char flag) {
  std::vector<unsigned char> e(21, 0);
  e[0] = first;
  e[20] = flag;
  return e;
}

TEST(hashlist, sorted_real_before_speculative_and_circular_next) {
  hashlist_t l;
  hashlist_init(&l, 0, 20);  // no storage yet: the first addition grows it
  for (auto e : {entry(9, 0), entry(3, 1), entry(3, 0), entry(7, 1), entry(5, 0)})
    hashlist_add(&l, e.data(), e.size());
  hashlist_sort(&l);
  ASSERT_EQ(l.entries, 5u);
  // Entry order: 3/0, 3/1, 5/0, 7/1, 9/0.
  EXPECT_EQ(l.hashbuf[0], 3);
  EXPECT_EQ(l.hashbuf[20], 0);
  EXPECT_EQ(l.hashbuf[21], 3);
  EXPECT_EQ(l.hashbuf[41], 1);
  // The next real entry, passing over speculative ones, wrapping at the end.
  struct {
    unsigned char from, next;
  } cases[] = {{3, 5}, {5, 9}, {9, 3}};
  for (auto c : cases) {
    auto key = entry(c.from, 0);
    const unsigned char *next = hashlist_findnext(&l, key.data());
    EXPECT_EQ(next[0], c.next) << (int)c.from;
    EXPECT_EQ(next[20], 0);
  }
  EXPECT_TRUE(hashlist_exists(&l, entry(5, 0).data()));
  EXPECT_FALSE(hashlist_exists(&l, entry(7, 0).data()));
  // A speculative twin of a real hash is no collision.
  EXPECT_FALSE(hashlist_hasdup(&l));
  hashlist_add(&l, entry(5, 0).data(), 21);
  hashlist_sort(&l);
  EXPECT_TRUE(hashlist_hasdup(&l));
  hashlist_free(&l);
}

TEST(hashlist, single_entry_is_its_own_successor_and_growth_keeps_entries) {
  hashlist_t l;
  hashlist_init(&l, 1, 20);
  hashlist_add(&l, entry(4, 0).data(), 21);
  hashlist_sort(&l);
  EXPECT_EQ(hashlist_findnext(&l, entry(4, 0).data())[0], 4);
  for (int i = 0; i < 300; i++) {
    auto e = entry((unsigned char)(i % 200 + 10), 1);
    e[1] = (unsigned char)(i / 200);
    hashlist_add(&l, e.data(), e.size());
  }
  EXPECT_EQ(l.entries, 301u);
  hashlist_sort(&l);
  EXPECT_EQ(hashlist_findnext(&l, entry(4, 0).data())[0], 4);
  hashlist_free(&l);
}

// A long list sorted on several threads comes out as sorted on one: evenly
// spread hashes, all in one first byte, and one in reverse order, each with
// twins and speculative entries.
TEST(hashlist, sort_on_threads_matches_one_thread) {
  enum { spread, onebyte, reversed };
  for (int shape : {spread, onebyte, reversed}) {
    hashlist_t one, many;
    hashlist_init(&one, 0, 20);
    hashlist_init(&many, 0, 20);
    std::uint32_t x = 12345;
    for (int i = 0; i < 20000; i++) {
      std::vector<unsigned char> e(21);
      for (int j = 0; j < 20; j++) {
        x = x * 1103515245u + 12345u;
        e[j] = (unsigned char)(x >> 16);
      }
      if (shape == onebyte)
        e[0] = 0x42;
      if (shape == reversed) {
        e[0] = (unsigned char)(255 - i / 79);
        e[1] = (unsigned char)(255 - i % 79);
      }
      e[20] = (unsigned char)(i % 3 == 0);
      int copies = i % 7 == 0 ? 2 : 1;
      for (int c = 0; c < copies; c++) {
        hashlist_add(&one, e.data(), e.size());
        hashlist_add(&many, e.data(), e.size());
      }
    }
    hashlist_sort(&one);
    hashlist_sort(&many, 4);
    ASSERT_EQ(one.entries, many.entries);
    EXPECT_EQ(memcmp(one.hashbuf, many.hashbuf, one.entries * one.length), 0) << shape;
    for (std::size_t i = 1; i < one.entries; i++)
      ASSERT_LE(memcmp(one.hashbuf + (i - 1) * 21, one.hashbuf + i * 21, 21), 0) << shape;
    EXPECT_EQ(hashlist_hasdup(&one), hashlist_hasdup(&many));
    hashlist_free(&one);
    hashlist_free(&many);
  }
}

// The list's hash of a name is the NSEC3 owner hash of that name.
TEST(hashlist, name_hash_matches_nsec3_hashname) {
  dns_fixedname_t fn, forigin, fhash;
  dns_name_t *name = dns_fixedname_initname(&fn);
  dns_name_t *origin = dns_fixedname_initname(&forigin);
  ASSERT_EQ(dns_name_fromstring(name, "www.example.", 0, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), QEL_R_SUCCESS);
  const unsigned char salt[] = {0xaa, 0xbb};
  hashlist_t l;
  hashlist_init(&l, 4, 20);
  hashlist_add_dns_name(&l, name, 1, 5, salt, sizeof(salt), false);
  unsigned char raw[NSEC3_MAX_HASH_LENGTH];
  std::size_t rawlen = 0;
  dns_fixedname_init(&fhash);
  ASSERT_EQ(dns_nsec3_hashname(&fhash, raw, &rawlen, name, origin, 1, 5, salt, sizeof(salt)), QEL_R_SUCCESS);
  ASSERT_EQ(rawlen, 20u);
  EXPECT_EQ(memcmp(l.hashbuf, raw, 20), 0);
  EXPECT_EQ(l.hashbuf[20], 0);
  hashlist_free(&l);
}

}  // namespace
