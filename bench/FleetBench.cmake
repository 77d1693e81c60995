# The fleet view: korvane-batch status over a PostgreSQL log with 50
# registered watchers and many records, against a bare psql count.
add_executable(bench_fleet EXCLUDE_FROM_ALL FleetBench.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/PostgresCluster.cpp ${PROJECT_SOURCE_DIR}/tests/support/PostgresCluster.h)
target_include_directories(bench_fleet PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
include(${PROJECT_SOURCE_DIR}/tests/support/ProcessLogSeed.cmake)
target_link_libraries(bench_fleet PRIVATE korvane_test_processlog_seed Qt6::Core korvane_warnings)
target_compile_definitions(bench_fleet PRIVATE KORVANE_BATCH_EXECUTABLE="$<TARGET_FILE:korvane-batch>")
add_dependencies(bench_fleet korvane-batch)
