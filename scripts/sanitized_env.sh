# The environment of the tests on the sanitized build (ASan + UBSan, build-asan/): sourced
# by scripts/test.sh under CI=true and by scripts/repeat_tests.sh.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The programs the interface's tests start leak nothing either; the toolkit's own
# allocations are suppressed as in ctest.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:intercept_tls_get_addr=0"
# Work runs a few times slower there, so the deadline of every test's wait for a state
# (the C++ test helpers' and the interface tests') is multiplied by this one factor.
export QUILLMAR_TEST_TIMEOUT_SCALE="${QUILLMAR_TEST_TIMEOUT_SCALE:-3}"
unset here
