# Media Foundation encoders: the software transform's per-frame cost over a direct libavcodec libx264 run
# with the same settings (the transform path's overhead), and against the x264 encoder at the same rate.
pkg_check_modules(IVRA_BENCH_MF_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
ivra_add_benchmark(NAME bench_mf_encoders SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_mf_encoders.cpp
  LIBS ivra_video PkgConfig::IVRA_BENCH_MF_AVCODEC)
