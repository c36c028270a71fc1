#!/usr/bin/env bash
# check_test_names.sh TEST_EXECUTABLE...: every GoogleTest executable lists the
# same test names twice in a row, and no name shows a value as raw bytes
# (GoogleTest's "N-byte object <..>", which includes padding bytes).
set -uo pipefail
status=0
for exe in "$@"; do
  first=$("$exe" --gtest_list_tests) || { echo "$exe: cannot list its tests"; status=1; continue; }
  second=$("$exe" --gtest_list_tests)
  if [ "$first" != "$second" ]; then
    echo "$exe: the test names change from one listing to the next"
    diff <(echo "$first") <(echo "$second") | head -n 10
    status=1
  fi
  if grep -n -- '-byte object <' <<<"$first"; then
    echo "$exe: a test name shows a value as raw bytes (give its type a PrintTo)"
    status=1
  fi
done
exit "$status"
