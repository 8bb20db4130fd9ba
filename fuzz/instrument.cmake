# The fuzz build (-DMIRVO_FUZZ=ON, clang only): every library and the harness
# compiled with coverage for the fuzzer and with ASan and UBSan, so a fault in
# any code the input reaches is seen. Included before the libraries are
# declared; the fuzz targets add libFuzzer's driver at their link.
option(MIRVO_FUZZ "Build the fuzz targets, with all code instrumented (clang only)" OFF)
if(MIRVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MIRVO_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
