# The LZMA SDK (Debian's lzma-dev) as a static C library, single-threaded.
# Its headers are included as <lzma/...>; /usr/include/lzma is never put on
# the include path, since xz's liblzma headers live there too.
set(LZMA_SDK_DIR /usr/include/lzma CACHE PATH "Directory holding LzmaDec.c, LzmaEnc.c and LzFind.c")
foreach(_f LzmaDec.c LzmaEnc.c LzFind.c)
  if(NOT EXISTS ${LZMA_SDK_DIR}/${_f})
    message(FATAL_ERROR "LZMA SDK source ${LZMA_SDK_DIR}/${_f} not found (install lzma-dev)")
  endif()
endforeach()
add_library(lzma_sdk STATIC
  ${LZMA_SDK_DIR}/LzmaDec.c
  ${LZMA_SDK_DIR}/LzmaEnc.c
  ${LZMA_SDK_DIR}/LzFind.c
  ${CMAKE_CURRENT_SOURCE_DIR}/lzma_sdk_io.c)
target_compile_definitions(lzma_sdk PRIVATE _7ZIP_ST)
# Third-party sources: their warnings are not ours to fix.
set_source_files_properties(${LZMA_SDK_DIR}/LzmaDec.c ${LZMA_SDK_DIR}/LzmaEnc.c
  ${LZMA_SDK_DIR}/LzFind.c PROPERTIES COMPILE_OPTIONS "-w")
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set_source_files_properties(${LZMA_SDK_DIR}/LzmaDec.c PROPERTIES COMPILE_OPTIONS "-w;-O3")
endif()
