// placeholder until the control module lands
#include "control.h"
void* recv_event(void*) { return nullptr; }
int get_statistic(int, const char*) { return 0; }
void add_proceed_node(int, const char*, const char*) {}
void clear_proceed() {}
void set_kernel_dbg_lvl(int, const char*) {}
void str2mac(const char*, unsigned char* mac) { for (int i = 0; i < 6; ++i) mac[i] = 0; }
int proceed_match(const unsigned char*, const char*) { return 0; }
