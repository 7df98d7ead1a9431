// GSS-API credentials for TKEY.
// not yet: GSS-API is not built; acquiring a credential fails with
// DST_R_NOGSSAPI, so a configuration that asks for one fails clearly.
#pragma once

#include <dst/dst.h>

[[nodiscard]] qel_result_t dst_gssapi_acquirecred(const dns_name_t *name, bool initiate,
                                                  dst_gssapi_cred_t *cred);
void dst_gssapi_releasecred(dst_gssapi_cred_t *cred);
