# Tests of file naming, scanning, the packager runner and the manual batch.
korvane_add_test(tst_naming SOURCES tst_naming.cpp LIBRARIES korvane_pipeline)
korvane_add_test(tst_scan SOURCES tst_scan.cpp tst_manual_support.h LIBRARIES korvane_pipeline)
korvane_add_test(tst_packagerrunner SOURCES tst_packagerrunner.cpp tst_manual_support.h LIBRARIES korvane_pipeline)
add_dependencies(tst_packagerrunner korvane_packager_standin)
korvane_add_test(tst_manualbatch SOURCES tst_manualbatch.cpp tst_manual_support.h
    LIBRARIES korvane_pipeline korvane_service korvane_licence_double)
add_dependencies(tst_manualbatch korvane_packager_standin)
korvane_add_test(tst_manualcli SOURCES tst_manualcli.cpp tst_manual_support.h
    LIBRARIES korvane_pipeline korvane_licence_double)
target_compile_definitions(tst_manualcli PRIVATE KORVANE_BATCH_EXECUTABLE="$<TARGET_FILE:korvane-batch>")
add_dependencies(tst_manualcli korvane-batch korvane_packager_standin)
korvane_add_test(tst_packagerstandin SOURCES tst_packagerstandin.cpp tst_manual_support.h LIBRARIES korvane_common)
add_dependencies(tst_packagerstandin korvane_packager_standin)
korvane_add_test(tst_packagerpool SOURCES tst_packagerpool.cpp tst_manual_support.h LIBRARIES korvane_pipeline)
add_dependencies(tst_packagerpool korvane_packager_standin)
