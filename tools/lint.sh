#!/bin/sh
# clang-format check, clang-tidy and cppcheck over the project's sources.
# Usage: tools/lint.sh BUILD_DIR (a configured build with compile commands);
# JOBS sets clang-tidy's parallelism.
set -eu
build=$1
cd "$(dirname "$0")/.."
status=0
files=$(git ls-files '*.cc' '*.h')

echo "lint: clang-format"
if ! clang-format --dry-run --Werror $files; then status=1; fi

echo "lint: clang-tidy"
sources=$(git ls-files '*.cc')
if ! run-clang-tidy -quiet -p "$build" -j "${JOBS:-$(nproc)}" $sources >"$build/clang-tidy.log" 2>&1; then
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u | head -50
  status=1
fi

echo "lint: cppcheck"
if ! cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability \
    --inline-suppr --std=c++20 --language=c++ -I . \
    --suppress=missingIncludeSystem --suppress=unmatchedSuppression \
    $(git ls-files '*.cc' | grep -v '_test\.cc$'); then
  status=1
fi
[ $status -eq 0 ] && echo "lint: clean"
exit $status
