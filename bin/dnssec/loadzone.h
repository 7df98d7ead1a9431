// The zone loader shared by sealzone and zoneaudit: a zone database filled
// from a master file in the input format the tool was asked for.
#pragma once

#include <dns/db.h>
#include <dns/types.h>

// Every failure is fatal.
void loadzone(const char *file, const char *origin, dns_rdataclass_t rdclass, int format, dns_db_t **db);
