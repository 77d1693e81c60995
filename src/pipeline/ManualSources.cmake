# target_sources(korvane_pipeline PRIVATE ...) for the manual batch
