// placeholder until the statistics module lands
#include "qv_stats.h"
int qv_stats_init(const qv_init_params*) { return 0; }
void qv_stats_shutdown() {}
void qv_stats_get(qv_stats*) {}
int qv_stats_post_update() { return -1; }
unsigned qv_stats_get_ttl_data(const qv_url_data* d) { return d ? HOURS_2 : 0; }
unsigned qv_stats_get_ttl(const qv_url_request* r) { return r ? qv_stats_get_ttl_data(&r->data) : HOURS_6; }
void qv_stats_update_rep_score(int) {}
