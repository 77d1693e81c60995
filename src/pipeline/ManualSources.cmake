target_sources(korvane_pipeline PRIVATE
    FolderListing.cpp FolderListing.h
    FileNaming.cpp FileNaming.h
    FileScanner.cpp FileScanner.h
    PackagerRunner.cpp PackagerRunner.h)
