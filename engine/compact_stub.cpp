// Until compaction exists there is nothing an interrupted one could leave.
#include "engine/kiv.h"

int compact_recover(kiv_index*) { return 0; }
