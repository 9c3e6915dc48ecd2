# The audio player: queue depth under a producer twice too fast (null back-end), CPU of playback at
# 44.1 kHz stereo and capture latency through a private PulseAudio null sink, each against pacat.
if(TARGET ivra_sessions)
  ivra_add_benchmark(NAME bench_audio SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_audio.cpp LIBS ivra_sessions)
endif()
