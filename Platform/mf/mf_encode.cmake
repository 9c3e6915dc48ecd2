# Media Foundation's encoder transforms: the software H.264 transform over libavcodec's libx264, hardware
# transforms over VA-API render nodes that offer H.264 encoding, and the timer queue.
pkg_check_modules(IVRA_MF_VAAPI REQUIRED IMPORTED_TARGET libva libva-drm)
target_sources(ivra_platform_mf PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/mf_encode.cpp)
target_link_libraries(ivra_platform_mf PUBLIC ivra_platform_gfx PkgConfig::IVRA_MF_VAAPI)
ivra_add_tests(NAME platform_mf_encode_tests LABEL platform SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/mf_encode_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/avcodec_on_demand_test.cpp
  LIBS ivra_platform_mf)
