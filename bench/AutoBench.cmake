# Automatic mode: a pass over recorded trees against find (the processing log
# in SQLite and in a throw-away PostgreSQL server), and a pass that encrypts
# new files against a bare packager loop.
add_executable(bench_auto EXCLUDE_FROM_ALL AutoBench.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/PostgresCluster.cpp ${PROJECT_SOURCE_DIR}/tests/support/PostgresCluster.h)
target_include_directories(bench_auto PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_auto PRIVATE korvane_pipeline SQLite::SQLite3 PkgConfig::LIBPQ korvane_warnings)
add_dependencies(bench_auto korvane_packager_standin)
