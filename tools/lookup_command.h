// qv_tool lookup: submits URLs to a running client and prints the answers.
#pragma once

// args: the arguments after "lookup". Returns the exit status (0 when every
// lookup was answered, 1 otherwise, 2 on usage errors).
int run_lookup(int argc, char** argv, const char* usage);
