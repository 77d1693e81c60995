# Automatic mode: a pass over recorded trees against find, and a pass that
# encrypts new files against a bare packager loop.
add_executable(bench_auto EXCLUDE_FROM_ALL AutoBench.cpp)
target_link_libraries(bench_auto PRIVATE korvane_pipeline SQLite::SQLite3 korvane_warnings)
add_dependencies(bench_auto korvane_packager_standin)
