# Read by ctest after the discovered tests: labels on single tests that the
# cross-build test run (scripts/test-aarch64.sh) leaves out with
# `ctest -LE emulator_unsupported`, each with its reason.
#
# The death test re-executes the test binary for a fresh process. Under
# user-mode emulation the kernel cannot execute a binary of the other CPU
# without a binfmt_misc handler (none is registered in build containers), and
# gtest's re-exec cannot be routed through the emulator the way the tests
# route the build's own programs (tests/support/target_program.h).
set_tests_properties(QvLcp.LimitIsTenBeforeInitialization PROPERTIES LABELS emulator_unsupported)

