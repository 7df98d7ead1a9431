// Facts about the host.
#pragma once

// Number of CPUs online (at least 1).
unsigned int qel_os_ncpus();
