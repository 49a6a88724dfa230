// placeholder until the generated tables land
#include "tld_names.h"
const char* const tld_names[] = {nullptr};
const char* const tld_ex_names[] = {nullptr};
const char* const tld_wc_names[] = {nullptr};
const size_t tld_names_count = 0;
const size_t tld_ex_names_count = 0;
const size_t tld_wc_names_count = 0;
