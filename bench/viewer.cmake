# The viewer: ivra-viewbench (a test and benchmark program, not installed) feeds a recorded stream through
# the decode pipeline into the viewer window; bench/compare_viewer_decode.sh sets it against the ffmpeg
# command line on the same stream.
add_executable(ivra-viewbench ${CMAKE_CURRENT_SOURCE_DIR}/ivra_viewbench.cpp)
target_link_libraries(ivra-viewbench PRIVATE ivra_video_viewer Threads::Threads)
# The viewer page's presentation of 1920x1080 pictures per second on $DISPLAY against a QQuickPaintedItem
# drawing the same QImage.
ivra_add_benchmark(NAME bench_viewer_page SOURCES bench_viewer_page.cpp LIBS ivra_video_viewer)
