// Helpers of the message tests: a message rendered whole.
#pragma once

#include <dns/compress.h>
#include <dns/message.h>
#include <qel/buffer.h>

#include <gtest/gtest.h>

#include <vector>

namespace msgtest {

// Every section of msg, in at most size bytes, with its signature if it has a key.
inline std::vector<unsigned char> render(qel_mem_t *mctx, dns_message_t *msg, unsigned int size) {
  std::vector<unsigned char> out(size);
  qel_buffer_t b;
  qel_buffer_init(&b, out.data(), size);
  dns_compress_t cctx;
  EXPECT_EQ(dns_compress_init(&cctx, -1, mctx), QEL_R_SUCCESS);
  EXPECT_EQ(dns_message_renderbegin(msg, &cctx, &b), QEL_R_SUCCESS);
  for (int s = 0; s < 4; s++) EXPECT_EQ(dns_message_rendersection(msg, s, 0), QEL_R_SUCCESS);
  EXPECT_EQ(dns_message_renderend(msg), QEL_R_SUCCESS);
  dns_compress_invalidate(&cctx);
  out.resize(qel_buffer_usedlength(&b));
  return out;
}

}  // namespace msgtest
