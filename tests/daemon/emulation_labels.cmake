# Read by ctest after the discovered tests: labels on single tests that the
# cross-build test run (scripts/test-aarch64.sh) leaves out with
# `ctest -LE emulator_unsupported`, each with its reason.
#
# qemu-user does not pass the SO_PEEK_OFF socket option through (it answers
# "protocol not available"), and the test needs it to fill the daemon's reply
# queue without draining it.
set_tests_properties(ControlTest.AllStatisticsReachAClientThatReadsSlowly PROPERTIES LABELS emulator_unsupported)
