# Manual mode: the batch against a bare packager loop, the scan against find,
# encrypt --jobs 4 against --jobs 1.
add_executable(bench_manual EXCLUDE_FROM_ALL ManualBench.cpp)
target_link_libraries(bench_manual PRIVATE korvane_pipeline korvane_licence_double korvane_warnings)
target_compile_definitions(bench_manual PRIVATE KORVANE_BATCH_EXECUTABLE="$<TARGET_FILE:korvane-batch>")
add_dependencies(bench_manual korvane_packager_standin korvane-batch)
