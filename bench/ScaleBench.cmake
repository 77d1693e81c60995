# Watchers sharing a processing log in PostgreSQL: one korvane-batch watch
# against three over the same tree, with the stand-in packager slowed down.
# With --idle: the CPU of an idle watcher over a large recorded tree.
add_executable(bench_scale EXCLUDE_FROM_ALL ScaleBench.cpp IdleWatchBench.cpp IdleWatchBench.h
    ${PROJECT_SOURCE_DIR}/tests/support/PostgresCluster.cpp ${PROJECT_SOURCE_DIR}/tests/support/PostgresCluster.h)
target_include_directories(bench_scale PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_scale PRIVATE korvane_licence_double PkgConfig::LIBPQ Qt6::Core korvane_warnings)
include(${PROJECT_SOURCE_DIR}/tests/support/ProcessLogSeed.cmake)
target_link_libraries(bench_scale PRIVATE korvane_test_processlog_seed)
target_compile_definitions(bench_scale PRIVATE KORVANE_BATCH_EXECUTABLE="$<TARGET_FILE:korvane-batch>")
add_dependencies(bench_scale korvane-batch korvane_packager_standin)
