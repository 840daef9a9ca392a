# libyuv: the speed reference of the pixel benchmark only; nothing in the product links it
# (its rounding differs from the system's formulas).
find_library(TARVIX_LIBYUV yuv)
find_path(TARVIX_LIBYUV_INCLUDE libyuv.h)
if(TARVIX_LIBYUV AND TARVIX_LIBYUV_INCLUDE)
  function(tarvix_media_bench_link)
    if(TARGET pixels_bench)
      target_link_libraries(pixels_bench PRIVATE ${TARVIX_LIBYUV})
      target_include_directories(pixels_bench PRIVATE ${TARVIX_LIBYUV_INCLUDE})
      target_compile_definitions(pixels_bench PRIVATE TARVIX_HAVE_LIBYUV=1)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarvix_media_bench_link)
endif()
