# Test helpers shared by every area of the tree.
#
#   phone_test(NAME n SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [DEFS ...])
#       a GoogleTest binary, one CTest entry
#   phone_tsan_test(...)    same arguments; built and run only in the ThreadSanitizer build
#   phone_fuzz(NAME n SOURCES ... [LIBS ...] [SECONDS s] [CORPUS dir])
#       a libFuzzer target, built only in the fuzz build, run for a bounded time
find_package(GTest REQUIRED)

add_custom_target(fuzzers)
add_custom_target(tsan_tests)

function(_phone_gtest kind)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;DEFS" ${ARGN})
  # In builds that do not run this kind of test the target still exists (so
  # the callers' target_* and add_dependencies calls hold) but is never built.
  set(_active ON)
  if(kind STREQUAL "plain" AND (PHONE_FUZZ OR PHONE_TSAN))
    set(_active OFF)
  elseif(kind STREQUAL "tsan" AND (PHONE_FUZZ OR PHONE_SANITIZE))
    set(_active OFF)
  endif()
  if(_active)
    add_executable(${T_NAME} ${T_SOURCES})
  else()
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} test_common GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE ${T_DEFS}
    PHONE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PHONE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT _active)
    return()
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(_labels ${T_LABELS})
  if(kind STREQUAL "tsan")
    list(APPEND _labels tsan)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${_labels}")
endfunction()

function(phone_test)
  _phone_gtest(plain ${ARGN})
endfunction()

function(phone_tsan_test)
  _phone_gtest(tsan ${ARGN})
endfunction()

function(phone_fuzz)
  if(NOT PHONE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${F_NAME})
  set(_work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.work)
  set(_corpus)
  if(F_CORPUS)
    set(_corpus ${F_CORPUS})
  endif()
  add_test(NAME ${F_NAME}
    COMMAND sh -c "mkdir -p '${_work}/corpus' && cd '${_work}' && exec '$<TARGET_FILE:${F_NAME}>' -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 corpus ${_corpus}")
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
