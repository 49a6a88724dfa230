// placeholder until the public-suffix module lands
#include "qv_tld.h"
const char* qv_tld_plus_one(const char*) { return nullptr; }
int qv_is_tld(const char*) { return 0; }
