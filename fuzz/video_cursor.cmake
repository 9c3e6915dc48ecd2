# Pointer records and icons of the video code.
ivra_add_fuzzer(NAME fuzz_video_cursor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_video_cursor.cpp LIBS ivra_video)
