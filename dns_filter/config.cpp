// placeholder until the configuration module lands
#include "config.h"
int load_config() { return 1; }
void update_check_category_idx(const char*) {}
void print_dns_filter_config() {}
void write_kernel_settings() {}
