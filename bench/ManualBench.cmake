# Manual mode: the batch against a bare packager loop, the scan against find.
add_executable(bench_manual EXCLUDE_FROM_ALL ManualBench.cpp)
target_link_libraries(bench_manual PRIVATE korvane_pipeline korvane_licence_double korvane_warnings)
add_dependencies(bench_manual korvane_packager_standin)
