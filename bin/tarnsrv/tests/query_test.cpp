// The query state's pools: version records and name buffers across requests.

#include <tarnsrv/client.h>
#include <tarnsrv/query.h>

#include "../query_p.h"

#include <dns/db.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <qel/buffer.h>
#include <qel/mem.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Drives the pools of a query state directly through the query_ helpers, with a bare client and no
// server behind it. The fixture builds the memory context, the response message and the query
// state in that order, and takes them down again with the query state first. The tests draw
// records, buffers and names from the pools, end the request with query_next_callback, and then
// walk the client's lists to see what was kept for the next one.
unsigned int count_versions(const ns_dbversionlist_t &list) {
  unsigned int n = 0;
  for (ns_dbversion_t *v = list.head; v != nullptr; v = v->link.next) n++;
  return n;
}

// Full buffers are counted as well as the one still being filled, since both stay on the list
// until the request ends.
unsigned int count_namebufs(ns_client_t *client) {
  unsigned int n = 0;
  for (qel_buffer_t *b = qel_bufferlist_head(&client->query.namebufs); b != nullptr; b = qel_bufferlist_next(b)) n++;
  return n;
}

class QueryState : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    // make_unique value-initialises the client; the memory context must be set before the two
    // calls below it draw on the client's fields.
    client = std::make_unique<ns_client_t>();
    client->mctx = mctx;
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &client->message), QEL_R_SUCCESS);
    ASSERT_EQ(ns_query_init(client.get()), QEL_R_SUCCESS);
  }
  void TearDown() override {
    // The query state is freed while the message, the databases and the memory context still
    // exist. The client object itself must outlive the call, because the two checks below read its
    // lists.
    ns_query_free(client.get());
    EXPECT_EQ(client->query.namebufs.head, nullptr);
    EXPECT_EQ(client->query.freeversions.head, nullptr);
    dns_message_destroy(&client->message);
    client.reset();
    // The loop takes a reference so that the detach works on the vector's own pointer and not on a
    // copy.
    for (dns_db_t *&db : dbs) dns_db_detach(&db);
    qel_mem_destroy(&mctx);
  }
  // The fixture keeps the reference in dbs and detaches it in TearDown, so callers must not.
  // EXPECT is used because ASSERT returns without a value, which a function with a result cannot
  // do.
  dns_db_t *newdb(const std::string &origin) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    EXPECT_EQ(dns_name_fromstring(name, origin.c_str(), 0, nullptr), QEL_R_SUCCESS);
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_db_create(mctx, "rbt", name, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr, &db),
              QEL_R_SUCCESS);
    dbs.push_back(db);
    return db;
  }
  // A name written into dbuf and kept there, as answers do.
  void keepname(qel_buffer_t *dbuf, const char *text) {
    qel_buffer_t b;
    dns_name_t *name = query_newname(client.get(), dbuf, &b);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(dns_name_fromstring(name, text, 0, nullptr), QEL_R_SUCCESS);
    // Keeping comes before releasing: a name released unkept leaves the space in dbuf free, and
    // the next name would be written over it.
    query_keepname(client.get(), name, dbuf);
    query_releasename(client.get(), &name);
  }
  qel_mem_t *mctx = nullptr;
  std::unique_ptr<ns_client_t> client;
  std::vector<dns_db_t *> dbs;
};

TEST_F(QueryState, VersionRecordsAreKeptUpToFourAndOneVersionPerDatabase) {
  EXPECT_EQ(count_versions(client->query.freeversions), NS_QUERY_INITVERSIONS);
  EXPECT_EQ(client->query.attributes, NS_QUERYATTR_RESET);
  std::vector<ns_dbversion_t *> seen;
  // Six databases are more than the four records that are kept, so both the growth past the
  // initial pool and the trimming afterwards show.
  for (int i = 0; i < 6; i++) {
    dns_db_t *db = newdb("z" + std::to_string(i) + ".test.");
    ns_dbversion_t *v = query_findversion(client.get(), db);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->db, db);
    EXPECT_NE(v->version, nullptr);
    EXPECT_FALSE(v->acl_checked);
    // The same database gives the same record (one version for the request).
    EXPECT_EQ(query_findversion(client.get(), db), v);
    seen.push_back(v);
  }
  // Twelve lookups were made, two for each database, yet there are six records.
  EXPECT_EQ(count_versions(client->query.activeversions), 6u);
  EXPECT_EQ(count_versions(client->query.freeversions), 0u);
  // Two extra attribute bits are set so that the later comparison with the reset value proves they
  // were cleared.
  client->query.attributes |= NS_QUERYATTR_PARTIALANSWER | NS_QUERYATTR_QUERYOKVALID;
  query_next_callback(client.get());
  EXPECT_EQ(count_versions(client->query.activeversions), 0u);
  EXPECT_EQ(count_versions(client->query.freeversions), NS_QUERY_KEEPVERSIONS);
  EXPECT_EQ(client->query.attributes, NS_QUERYATTR_RESET);
  EXPECT_EQ(client->query.dns64_ttl, 0xffffffffu);
}

TEST_F(QueryState, NameBuffersFillUpAndOnlyTheNewestStays) {
  EXPECT_EQ(count_namebufs(client.get()), 1u);
  qel_buffer_t *first = query_getnamebuf(client.get());
  ASSERT_NE(first, nullptr);
  // Names of 198 bytes: after four, 232 bytes are left (less than one maximal
  // name), so the next name goes into a new buffer.
  std::string label(63, 'a');
  // The wire length is 3 * (1 + 63) for the long labels, 1 + 4 for bbbb and 1 for the root: 192 +
  // 5 + 1 = 198.
  std::string longname = label + "." + label + "." + label + ".bbbb.";
  for (int i = 0; i < 4; i++) {
    // The same buffer comes back while a maximal name still fits: after three names 1024 - 594 =
    // 430 bytes are left.
    ASSERT_EQ(query_getnamebuf(client.get()), first);
    keepname(first, longname.c_str());
  }
  EXPECT_EQ(qel_buffer_availablelength(first), NS_QUERY_NAMEBUFSIZE - 4 * 198);
  qel_buffer_t *second = query_getnamebuf(client.get());
  EXPECT_NE(second, first);
  // The second buffer is still empty here and takes four of these names; the fifth opens a third
  // buffer.
  for (int i = 0; i < 5; i++) keepname(query_getnamebuf(client.get()), longname.c_str());
  EXPECT_EQ(count_namebufs(client.get()), 3u);
  // New buffers go to the tail, so the tail is the one that must survive the reset.
  qel_buffer_t *newest = client->query.namebufs.tail;
  query_next_callback(client.get());
  EXPECT_EQ(count_namebufs(client.get()), 1u);
  EXPECT_EQ(client->query.namebufs.head, newest);
  // The surviving buffer held one name of 198 bytes; its full size being available shows that it
  // was emptied too.
  EXPECT_EQ(qel_buffer_availablelength(newest), NS_QUERY_NAMEBUFSIZE);
}

TEST_F(QueryState, NameInUseIsTrackedUntilKeptOrReleased) {
  qel_buffer_t *dbuf = query_getnamebuf(client.get());
  // The buffer object has to live as long as the name is in use, so it stands beside it in the
  // same scope.
  qel_buffer_t b;
  dns_name_t *name = query_newname(client.get(), dbuf, &b);
  ASSERT_NE(name, nullptr);
  EXPECT_NE(client->query.attributes & NS_QUERYATTR_NAMEBUFUSED, 0u);
  // Released unkept: nothing of the buffer is used.
  query_releasename(client.get(), &name);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(client->query.attributes & NS_QUERYATTR_NAMEBUFUSED, 0u);
  EXPECT_EQ(qel_buffer_availablelength(dbuf), NS_QUERY_NAMEBUFSIZE);

  dns_rdataset_t *set = query_newrdataset(client.get());
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(dns_rdataset_isassociated(set));
  query_putrdataset(client.get(), &set);
  EXPECT_EQ(set, nullptr);
  query_putrdataset(client.get(), &set);  // a null handle is left alone
}

}  // namespace
