# The audio player sits on the platform's audio devices and byte ring.
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions_deps INTERFACE ivra_platform_audio)
endif()
