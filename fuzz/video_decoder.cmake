# The viewer's received-frame parser and the FFmpeg decoder behind it.
ivra_add_fuzzer(NAME fuzz_video_frame_parser SOURCES fuzz_video_frame_parser.cpp LIBS ivra_video)
