// The query engine's entry: until the engine arrives every QUERY is answered
// NOTIMP through the error path.

#include <tarnsrv/client.h>
#include <tarnsrv/query.h>

#include <dns/result.h>

qel_result_t ns_query_init(ns_client_t *client) {
  client->query.attributes = 0;
  client->query.restarts = 0;
  client->query.qname = nullptr;
  client->query.origqname = nullptr;
  client->query.fetch = nullptr;
  return QEL_R_SUCCESS;
}

void ns_query_free(ns_client_t *client) {
  client->query.qname = nullptr;
  client->query.origqname = nullptr;
}

void ns_query_cancel(ns_client_t *client) {
  std::lock_guard<std::mutex> g(client->query.fetchlock);
  client->query.fetch = nullptr;
}

void ns_query_start(ns_client_t *client) { ns_client_error(client, DNS_R_NOTIMP); }
