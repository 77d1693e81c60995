# Start-up of a short command: korvane-batch profiles against a bare HTTPS
# POST of the same envelopes with curl.
add_executable(bench_profiles EXCLUDE_FROM_ALL ProfilesBench.cpp)
target_link_libraries(bench_profiles PRIVATE korvane_licence_double korvane_warnings)
target_compile_definitions(bench_profiles PRIVATE KORVANE_BATCH_EXECUTABLE="$<TARGET_FILE:korvane-batch>")
add_dependencies(bench_profiles korvane-batch)
