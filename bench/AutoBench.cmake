# Automatic mode: a pass over recorded trees against find (the processing log
# in SQLite and in a throw-away PostgreSQL server), and a pass that encrypts
# new files against a bare packager loop; the pass with --metrics scraped
# against the same pass without.
# Also the close-to-copy latency of a watcher, on a local disk and on bindfs.
add_executable(bench_auto EXCLUDE_FROM_ALL AutoBench.cpp WatchLatency.cpp WatchLatency.h
    ${PROJECT_SOURCE_DIR}/tests/support/PostgresCluster.cpp ${PROJECT_SOURCE_DIR}/tests/support/PostgresCluster.h)
target_include_directories(bench_auto PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
include(${PROJECT_SOURCE_DIR}/tests/support/ProcessLogSeed.cmake)
target_link_libraries(bench_auto PRIVATE korvane_pipeline korvane_monitor korvane_test_processlog_seed korvane_warnings)
add_dependencies(bench_auto korvane_packager_standin)
