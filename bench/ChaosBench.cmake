# The long chaos run: tst_chaos with ten times the files and the faults
# (KORVANE_CHAOS_SCALE overrides it, KORVANE_CHAOS_SEED repeats a run).
# Needs the tests' fixtures, so only where the tests are built.
if(TARGET tst_chaos)
  set(chaos ${PROJECT_SOURCE_DIR}/tests/reliability)
  add_executable(bench_chaos EXCLUDE_FROM_ALL ${chaos}/tst_chaos.cpp ${chaos}/ChaosRun.cpp ${chaos}/ChaosChecks.cpp
      ${chaos}/FaultMatrixFixture.cpp)
  target_include_directories(bench_chaos PRIVATE
      ${chaos} ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/app)
  target_link_libraries(bench_chaos PRIVATE korvane_pipeline korvane_service korvane_licence_double
      korvane_test_postgres PkgConfig::LIBPQ SQLite::SQLite3 Qt6::Network Qt6::Test korvane_warnings)
  target_compile_definitions(bench_chaos PRIVATE
      KORVANE_CHAOS_DEFAULT_SCALE=10
      KORVANE_BATCH_EXECUTABLE="$<TARGET_FILE:korvane-batch>"
      KORVANE_DATABASE_LOCKER="$<TARGET_FILE:korvane_database_locker>")
  add_dependencies(bench_chaos korvane-batch korvane_packager_standin korvane_database_locker)
endif()
