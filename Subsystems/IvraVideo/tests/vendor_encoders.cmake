# The NVENC and AMF encoders against runtimes of our own: CUDA and NVENC libraries over libx264/libx265 and
# an AMF library over libx264, loaded through the machine profile by their absolute paths.
pkg_check_modules(IVRA_X265 REQUIRED IMPORTED_TARGET x265)
pkg_check_modules(IVRA_FAKE_FFNVCODEC REQUIRED IMPORTED_TARGET ffnvcodec)
foreach(_fake cuda nvenc amf)
  add_library(ivra_fake_${_fake} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/fakes/fake_${_fake}.cpp)
  target_link_libraries(ivra_fake_${_fake} PRIVATE PkgConfig::IVRA_FAKE_FFNVCODEC)
endforeach()
target_link_libraries(ivra_fake_nvenc PRIVATE PkgConfig::IVRA_X264 PkgConfig::IVRA_X265)
target_link_libraries(ivra_fake_amf PRIVATE PkgConfig::IVRA_X264)

ivra_add_tests(NAME vendor_encoder_tests LABEL video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/vendor/vendor_encoders_test.cpp
  LIBS ivra_video PkgConfig::IVRA_AVCODEC ${CMAKE_DL_LIBS})
target_compile_definitions(vendor_encoder_tests PRIVATE
  IVRA_FAKE_CUDA="$<TARGET_FILE:ivra_fake_cuda>"
  IVRA_FAKE_NVENC="$<TARGET_FILE:ivra_fake_nvenc>"
  IVRA_FAKE_AMF="$<TARGET_FILE:ivra_fake_amf>")
add_dependencies(vendor_encoder_tests ivra_fake_cuda ivra_fake_nvenc ivra_fake_amf)
