// Shared fixture: a context whose hooks count every block and check its size on release.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <slimr/conf.h>
#include <slimr/context.h>

// Gives the tests a context whose memory goes through CountingHooks. SetUp hands alloc and release
// to slimr_context_create with the hooks object as their argument, and the map keeps the size of
// the live blocks by address. TearDown destroys the context before it looks at the map, so what is
// still there is a leak. hex and unhex turn wire bytes into comparable text and back.
struct CountingHooks {
  std::map<void *, size_t> blocks;
  size_t allocs = 0;
  size_t fail_after = static_cast<size_t>(-1);  // allocation number that fails

  static void *alloc(void *arg, size_t size) {
    auto *self = static_cast<CountingHooks *>(arg);
    // The counter also moves on failure, and from number fail_after on no allocation succeeds.
    if (self->allocs++ >= self->fail_after) {
      return nullptr;
    }
    void *p = std::malloc(size);
    self->blocks[p] = size;
    return p;
  }
  static void release(void *arg, void *mem, size_t size) {
    auto *self = static_cast<CountingHooks *>(arg);
    auto it = self->blocks.find(mem);
    ASSERT_NE(it, self->blocks.end()) << "block not from the hooks";
    EXPECT_EQ(it->second, size) << "released with another size";
    self->blocks.erase(it);
    std::free(mem);
  }
};

class SlimrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(slimr_context_create(&ctx, &hooks, CountingHooks::alloc, CountingHooks::release,
                                   SLIMR_CONTEXT_SERVERMODE),
              0U);
  }
  void TearDown() override {
    slimr_context_destroy(&ctx);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(hooks.blocks.empty()) << hooks.blocks.size() << " blocks not returned";
  }
  CountingHooks hooks;
  slimr_context_t *ctx = nullptr;
};

inline std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string unhex(const std::string &h) {
  std::string s;
  std::string clean;
  for (char c : h) {
    if (c != ' ') clean += c;
  }
  // Digits are read in pairs; a lone last digit is dropped.
  for (size_t i = 0; i + 1 < clean.size(); i += 2) {
    s += static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16));
  }
  return s;
}
