// Incoming NOTIFY: a primary tells us a zone changed. The question names the
// zone; the zone itself decides whether the sender may notify it, and its
// verdict becomes the response code.
#pragma once

#include <tarnsrv/client.h>

// On the client's task; always ends in an answer or the end of the request.
// Out of line, so the request path that queries take stays short.
[[gnu::noinline]] void ns_notify_start(ns_client_t *client);
