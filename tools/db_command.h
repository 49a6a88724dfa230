// qv_tool db-build, db-dump and db-lookup: database files from the command
// line.
//
// db-build reads a text list on standard input, one record per line:
//
//   LOOKUP [CAT:CONF[,CAT:CONF...]]... [score=N] [onecat]
//
// LOOKUP is the normalized lookup string the record is for (its URL key is
// the record's key); CAT is 1 to 127 (not 84, which carries the score), CONF
// and N 0 to 255, at most 5 pairs; "onecat" marks an entry that covers its
// whole host. Empty lines and lines starting with '#' are skipped. Every
// line is checked before the file is written; a bad line writes nothing.
#pragma once

// args: the arguments after the command name. Each returns the exit status:
// 0 success, 1 failure (a bad list or file, a lookup not answered), 2 usage.
int run_db_build(int argc, char** argv, const char* usage);
int run_db_dump(int argc, char** argv, const char* usage);
int run_db_lookup(int argc, char** argv, const char* usage);
