// "Why was this name blocked?": the daemon's decision for one name walked
// step by step, in the query thread's order (bypass, proceed entry, white
// list, black list, the client's local answer), without any of its side
// effects: no counter moves, no lookup is queued or sent to the service, no
// proceed entry or bypass state changes. Answers the control command
// "explain NAME [MAC]".
#pragma once

#include <string>
#include <vector>

// Each line fits one control reply (CONTROL_REPLY_LEN - 1 characters; a
// longer text is cut and ends in "..."). The last line begins with
// "verdict:" and ends the reply. mac: six bytes, or null when the asker
// named no client (the proceed step is then skipped).
std::vector<std::string> explain_decision(const char* fqdn, const unsigned char* mac);
