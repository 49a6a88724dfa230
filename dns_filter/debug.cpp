// placeholder until the debug module lands
#include "debug.h"
void dns_filter_debug(const char*, ...) {}
void dns_filter_keslog(const char*, ...) {}
