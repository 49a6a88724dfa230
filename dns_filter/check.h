// dns_filterd --check: the files a start reads (deployment settings,
// credentials, CA bundle, configuration, lists), read the way a start reads
// them (the same loaders), without starting anything: no threads, no
// channel, no crontab, no client, no debug file. What was found goes to out;
// problems that would stop a start or leave the filter misconfigured make it
// fail, oddities that a start accepts (unknown keys, clamped values, entries
// that never match) are warnings.
#pragma once

#include <cstdio>

// 0 when nothing stops a start, else the number of problems. Runs once, in
// a process that starts nothing else (it fills the daemon's settings and lists).
int dns_filter_check(FILE* out);
