#!/bin/sh
# clang-format check, clang-tidy, cppcheck and the out-parameter check
# (clang-query) over the project's sources.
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
# What a function writes for its caller is a pointer (docs/naming.md): a
# parameter that is a reference to a non-const object fails, but for these
# types, used through their own operations and not handed back.
echo "lint: out-parameters"
kept='"::kestro::ProgramState", "::benchmark::State", "::kestro::LineReader", "::samd::Database",
  "::samapi::TableReader", "::samapi::TableBuilder", "::kestro::testing::ChildProcess"'
matcher="parmVarDecl(hasType(lValueReferenceType(pointee(unless(isConstQualified())))),
  unless(isExpansionInSystemHeader()),
  unless(hasType(references(qualType(hasDeclaration(namedDecl(hasAnyName($kept))))))))"
built=$(grep -o '"file": "[^"]*"' "$build/compile_commands.json" | sed 's/"file": "//; s/"$//' | sort -u)
# shellcheck disable=SC2086
echo $built | tr ' ' '\n' | xargs -P "${JOBS:-$(nproc)}" -n 8 clang-query -p "$build" \
  -c 'set output diag' -c 'set bind-root false' -c "match $matcher.bind(\"p\")" \
  >"$build/out-parameters.log" 2>&1 || { echo "lint: clang-query failed: $build/out-parameters.log"; status=1; }
found=$(grep ': note: "p" binds here' "$build/out-parameters.log" | sed "s|^$PWD/||; s|: note.*||" | sort -u)
if [ -n "$found" ]; then
  echo "$found" | sed 's|$|: a non-const reference parameter: take a pointer|'
  status=1
fi
if grep -q ': error:' "$build/out-parameters.log"; then
  grep ': error:' "$build/out-parameters.log" | sort -u | head -20
  status=1
fi

[ $status -eq 0 ] && echo "lint: clean"
exit $status
