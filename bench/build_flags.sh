# The CMake flags of a benchmark build, for run.sh (the current tree) and
# build_rev.sh (an older commit) alike; sourced, not run. A new build
# directory gets no tests (they need GoogleTest) and no Windows tier.
bench_build_flags=(-DCMAKE_BUILD_TYPE=Release -DKESTRUP_BUILD_BENCH=ON)
bench_fresh_flags=(-DKESTRUP_BUILD_TESTS=OFF -DKESTRUP_WINDOWS_TIER=OFF)
