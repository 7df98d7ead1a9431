// Magic numbers that tag live objects: set at creation, checked by every
// operation (REQUIRE(QEL_MAGIC_VALID(obj, FOO_MAGIC))), cleared at destroy.
#pragma once

#define QEL_MAGIC(a, b, c, d) \
  (((unsigned int)(a) << 24) | ((unsigned int)(b) << 16) | ((unsigned int)(c) << 8) | (unsigned int)(d))
// The object needs a member named `magic`.
#define QEL_MAGIC_VALID(p, m) ((p) != nullptr && (p)->magic == (m))
