# Tests of file naming, scanning, the packager runner and the manual batch.
korvane_add_test(tst_naming SOURCES tst_naming.cpp LIBRARIES korvane_pipeline)
korvane_add_test(tst_scan SOURCES tst_scan.cpp tst_manual_support.h LIBRARIES korvane_pipeline)
korvane_add_test(tst_packagerrunner SOURCES tst_packagerrunner.cpp tst_manual_support.h LIBRARIES korvane_pipeline)
add_dependencies(tst_packagerrunner korvane_packager_standin)
