// Internals of the HTTP server manager, for its fuzz target. Not installed.
#pragma once

#include <cstddef>

// Look for a complete request head in buf[0..len) and parse it as the server
// does. Returns false when the head is not complete yet; otherwise true with
// *status 0 (a request the server answers through its URL table) or the
// status of the error reply, and *consumed the bytes of the head.
bool qel__httpd_parsehead(const unsigned char *buf, std::size_t len, unsigned int *status,
                          std::size_t *consumed);
