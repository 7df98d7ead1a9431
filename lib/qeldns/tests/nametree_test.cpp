// The nibble trie that orders a database's nodes, checked against an ordered
// set of the same keys (exact finds, neighbours and first descendants):
// random inserts, erases and batches (both the one by one and the
// rebuilding path), with names that share long prefixes, are ancestors of
// each other, differ only in case or hold the escaped octets 0 and 1.
#include "../src/db/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace qeldb;

namespace {

std::string keystr(keyview k) { return std::string((const char *)k.p, k.len); }

struct pool {
  std::vector<std::unique_ptr<std::uint8_t[]>> mem;
  // A node for the wire name w (not in any tree).
  node *make(const std::vector<std::uint8_t> &w) {
    wkey k;
    wname_tokey(w.data(), k);
    auto p = std::make_unique<std::uint8_t[]>(sizeof(node) + w.size() + k.len);
    auto *n = new (p.get()) node();
    n->namelen = (std::uint8_t)w.size();
    n->keylen = (std::uint16_t)k.len;
    std::memcpy(n->name(), w.data(), w.size());
    std::memcpy(n->name() + w.size(), k.b, k.len);
    mem.push_back(std::move(p));
    return n;
  }
};

// A random name below example.: up to four labels of up to three octets from
// a small alphabet, so that prefixes, ancestors and case twins are common.
std::vector<std::uint8_t> randname(std::mt19937 &rng) {
  static const std::uint8_t alpha[] = {'a', 'A', 'b', 'z', '-', 0, 1, 2, 0xff};
  std::vector<std::uint8_t> w;
  const unsigned labels = rng() % 5;
  for (unsigned l = 0; l < labels; ++l) {
    const unsigned len = 1 + rng() % 3;
    w.push_back((std::uint8_t)len);
    for (unsigned i = 0; i < len; ++i) w.push_back(alpha[rng() % sizeof(alpha)]);
  }
  static const std::uint8_t origin[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e'};
  w.insert(w.end(), std::begin(origin), std::end(origin));
  w.push_back(0);
  return w;
}

struct checker {
  nametree &t;
  std::map<std::string, node *> &model;
  void all(const std::vector<node *> &probes) {
    ASSERT_EQ(t.size(), model.size());
    // The links walk the model's order, both ways.
    node *prev = nullptr, *n = t.front();
    for (auto &[k, m] : model) {
      ASSERT_EQ(n, m);
      ASSERT_EQ(n->prev, prev);
      prev = n;
      n = n->next;
    }
    ASSERT_EQ(n, nullptr);
    ASSERT_EQ(t.back(), prev);
    for (node *p : probes) {
      const std::string k = keystr(p->key());
      auto lb = model.lower_bound(k), ub = model.upper_bound(k);
      auto at = model.find(k);
      EXPECT_EQ(t.find(p->key()), at == model.end() ? nullptr : at->second);
      EXPECT_EQ(t.lower_bound(p->key()), lb == model.end() ? nullptr : lb->second);
      EXPECT_EQ(t.upper_bound(p->key()), ub == model.end() ? nullptr : ub->second);
      EXPECT_EQ(t.below(p->key()), lb == model.begin() ? nullptr : std::prev(lb)->second);
      // The first key that starts with the probe's: its own or its first descendant's.
      const bool under = lb != model.end() && lb->first.compare(0, k.size(), k) == 0;
      EXPECT_EQ(t.first_under(p->key()), under ? lb->second : nullptr);
    }
  }
};

TEST(NameTree, AgreesWithAnOrderedSet) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), 0u);
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    pool nodes;
    std::vector<node *> probes;
    for (int i = 0; i < 400; ++i) probes.push_back(nodes.make(randname(rng)));
    std::map<std::string, node *> model;
    {
      nametree t(mctx);
      checker c{t, model};
      c.all(probes);
      for (int round = 0; round < 30; ++round) {
        const unsigned op = rng() % 4;
        if (op == 0 || op == 1) {
          // A batch in order: large ones rebuild, small ones go in one by one.
          const unsigned want = op == 0 ? 1 + rng() % 8 : 20 + rng() % 200;
          std::map<std::string, node *> batch;
          for (unsigned i = 0; i < want; ++i) {
            node *n = nodes.make(randname(rng));
            const std::string k = keystr(n->key());
            if (model.count(k) == 0) batch.emplace(k, n);
          }
          std::vector<node *> v;
          for (auto &[k, n] : batch) v.push_back(n);
          ASSERT_TRUE(t.insert_sorted(v));
          model.insert(batch.begin(), batch.end());
        } else if (op == 2) {
          for (int i = 0; i < 40; ++i) {
            node *n = nodes.make(randname(rng));
            const std::string k = keystr(n->key());
            auto at = model.find(k);
            // A case twin of a node already there finds that node.
            ASSERT_EQ(t.insert(n), at == model.end() ? n : at->second);
            model.emplace(k, n);
          }
        } else {
          // Erased one at a time, or together: a few (one at a time again),
          // about half (the rest indexed anew) or all.
          const unsigned how = rng() % 4;
          std::vector<node *> gone;
          for (auto it = model.begin(); it != model.end();) {
            const bool take = how == 2 || (how == 1 ? rng() % 2 == 0 : gone.size() < 60 && rng() % 4 == 0);
            if (take) {
              gone.push_back(it->second);
              it = model.erase(it);
            } else {
              ++it;
            }
          }
          std::shuffle(gone.begin(), gone.end(), rng);
          if (how == 0) {
            for (node *n : gone) t.erase(n);
          } else {
            t.erase_many(gone);
          }
          for (node *n : gone) ASSERT_TRUE(n->prev == nullptr && n->next == nullptr);
        }
        c.all(probes);
        if (HasFatalFailure()) return;
      }
      // Emptied and filled again.
      while (!model.empty()) {
        t.erase(model.begin()->second);
        model.erase(model.begin());
      }
      c.all(probes);
      for (node *p : probes) model.emplace(keystr(p->key()), t.insert(p));
      c.all(probes);
    }
  }
  qel_mem_destroy(&mctx);
}

// A batch large enough that its hash is filled on several threads while the
// trie is built (a load's end): every node is found, in order, and a batch
// after it still goes in.
TEST(NameTree, LargeBatchHashedOnThreads) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), 0u);
  pool nodes;
  std::map<std::string, node *> model;
  auto name = [](unsigned i, const char *tail) {
    std::vector<std::uint8_t> w;
    const std::string label = "h" + std::to_string(i);
    w.push_back((std::uint8_t)label.size());
    w.insert(w.end(), label.begin(), label.end());
    w.push_back((std::uint8_t)std::strlen(tail));
    w.insert(w.end(), tail, tail + std::strlen(tail));
    w.push_back(0);
    return w;
  };
  for (unsigned i = 0; i < 300000; ++i) {
    node *n = nodes.make(name(i, "example"));
    model.emplace(keystr(n->key()), n);
  }
  std::vector<node *> v;
  for (auto &[k, n] : model) v.push_back(n);
  {
    nametree t(mctx);
    ASSERT_TRUE(t.insert_sorted(v));
    ASSERT_EQ(t.size(), model.size());
    std::size_t found = 0;
    for (node *n : v) found += t.find(n->key()) == n ? 1 : 0;
    EXPECT_EQ(found, v.size());
    node *missing = nodes.make(name(300000, "example"));
    EXPECT_EQ(t.find(missing->key()), nullptr);
    // Every node once, in order, through the links.
    std::size_t i = 0;
    for (node *n = t.front(); n != nullptr && i < v.size(); n = n->next) ASSERT_EQ(n, v[i++]);
    EXPECT_EQ(i, v.size());
    // The trie built on the threads leads a search to its neighbours: names
    // missing between the nodes, and below them.
    for (unsigned j = 0; j < 300000; j += 997) {
      for (const char *tail : {"a.example", "example0"}) {
        node *p = nodes.make(name(j, tail));
        const std::string k = keystr(p->key());
        auto lb = model.lower_bound(k);
        EXPECT_EQ(t.lower_bound(p->key()), lb == model.end() ? nullptr : lb->second);
        EXPECT_EQ(t.below(p->key()), lb == model.begin() ? nullptr : std::prev(lb)->second);
      // The first key that starts with the probe's: its own or its first descendant's.
      const bool under = lb != model.end() && lb->first.compare(0, k.size(), k) == 0;
      EXPECT_EQ(t.first_under(p->key()), under ? lb->second : nullptr);
      }
    }
    std::vector<node *> more;
    for (unsigned j = 0; j < 1000; ++j) more.push_back(nodes.make(name(j, "z")));
    std::sort(more.begin(), more.end(),
              [](const node *a, const node *b) { return key_compare(a->key(), b->key()) < 0; });
    ASSERT_TRUE(t.insert_sorted(more));
    EXPECT_EQ(t.find(more.front()->key()), more.front());
    EXPECT_EQ(t.find(v.back()->key()), v.back());
    EXPECT_EQ(t.size(), v.size() + more.size());
  }
  qel_mem_destroy(&mctx);
}

}  // namespace

// A large load's nodes sorted by their leads and then by key give the
// comparison sort's order: many names alike in their first eight bytes
// (equal leads), leads that differ in one byte only, names of the origin's
// key alone.
TEST(NameTree, SortByLeadAgreesWithTheComparison) {
  std::mt19937 rng(41);
  pool p;
  std::map<std::string, node *> seen;
  while (seen.size() < 20000) {
    node *n = p.make(randname(rng));
    seen.emplace(keystr(n->key()), n);
  }
  static const std::uint8_t origin[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  wkey common;
  wname_tokey(origin, common);
  std::vector<sortitem> items;
  for (auto &[k, n] : seen) {
    std::uint64_t lead = 0;
    ASSERT_TRUE(leadof(n->key(), common.view(), lead));
    items.push_back(sortitem{lead, n});
  }
  std::shuffle(items.begin(), items.end(), rng);
  std::vector<sortitem> want = items;
  std::sort(want.begin(), want.end(), sortitem_less);
  sortbylead(items);
  ASSERT_EQ(items.size(), want.size());
  for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i].n, want[i].n) << i;
  // The leads' order is the keys' order.
  auto at = seen.begin();
  for (const sortitem &s : items) ASSERT_EQ(s.n, (at++)->second);
}

// A name's key, made a label at a time by the escaping path, is what
// wname_tokey gives: lower case, the octets 0 and 1 escaped in any label,
// labels of 63 octets, names of 255 octets (whose keys fill the room), and
// names whose every label needs escapes. The ends of each suffix match too.
TEST(NameKey, EveryLabelAsTheEscapingPathMakesIt) {
  auto wire = [](const std::vector<std::string> &labels) {
    std::vector<std::uint8_t> w;
    for (const std::string &l : labels) {
      w.push_back((std::uint8_t)l.size());
      w.insert(w.end(), l.begin(), l.end());
    }
    w.push_back(0);
    return w;
  };
  const std::string esc("a\0b\x01", 4), low("\x00\x01", 2);
  std::vector<std::vector<std::uint8_t>> names = {
      wire({}),
      wire({"Example"}),
      wire({"WWW", "Example", "COM"}),
      wire({esc, "example"}),
      wire({"www", esc, "com"}),
      wire({"www", "example", esc}),
      wire({low, low, low}),
      wire({std::string(63, 'Z'), std::string(63, 'q'), std::string(63, '\x01'), std::string(61, 'x')}),
      wire({std::string(63, '\0'), std::string(63, '\x01'), std::string(63, 'A'), std::string(61, '\0')}),
      wire({"\xff\xc0@[`{", "Z"}),
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) names.push_back(randname(rng));
  for (const auto &w : names) {
    ASSERT_LE(w.size(), kMaxWire);
    wkey want;
    want.len = want.labels = 0;
    want.ends[0] = 0;
    std::vector<const std::uint8_t *> labels;
    for (const std::uint8_t *l = w.data(); *l != 0; l += *l + 1) labels.push_back(l);
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) ASSERT_TRUE(key_addlabel(want, *it + 1, **it));
    wkey got;
    wname_tokey(w.data(), got);
    ASSERT_EQ(keystr(got.view()), keystr(want.view()));
    ASSERT_EQ(got.labels, want.labels);
    for (unsigned l = 0; l <= want.labels; ++l) EXPECT_EQ(got.ends[l], want.ends[l]) << l;
  }
}
