# Shared build settings and the one-library-per-folder helper.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these sloppiness settings to be cacheable; the
  # base directory and no-hash-dir let a fresh clone elsewhere (CI) reuse the
  # cache of an earlier build.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(EXPAT REQUIRED)
if(TAVRO_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()

# Warnings are errors in our own code only.
add_library(tavro_warnings INTERFACE)
target_compile_options(tavro_warnings INTERFACE
  -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
  # g++ 12's optimiser reports these from inside the standard library and
  # Asio's coroutine frames where nothing is wrong; they stay warnings there.
  $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=restrict
    -Wno-error=maybe-uninitialized -Wno-error=mismatched-new-delete -Wno-error=free-nonheap-object
    -Wno-error=stringop-overread>)
# On 32-bit ARM g++ notes an ABI change of GCC 7.1 at every std::span or
# struct passed by value; nothing here links against code that old.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  target_compile_options(tavro_warnings INTERFACE -Wno-psabi)
endif()

add_library(tavro_common INTERFACE)
target_compile_definitions(tavro_common INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(tavro_common INTERFACE Threads::Threads tavro_warnings)

# 32-bit targets (the Pi): 64-bit file offsets, so that files past 2 GiB work
# and directory listings do not fail with EOVERFLOW on file systems that hand
# out 64-bit directory cookies (ext4 to a 64-bit kernel under qemu-arm).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()

if(TAVRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A fuzzing build instruments every library for coverage, not only the one a
# target names: a parser's input also steers the code it calls. The same flags
# everywhere also keep the shared precompiled header usable.
if(TAVRO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined
                      # libstdc++ 12's std::stable_sort calls what its own C++23 mode
                      # deprecates, and clang reports that at our call.
                      -Wno-deprecated-declarations)
  add_link_options(-fsanitize=address,undefined)
endif()

# tavro_library(NAME [DEPS dep...] [PCH])
#   One static library from the .cpp files of the current folder (not its
#   subfolders), leaving out *_test.cpp, *_fuzz.cpp and *_main.cpp. The folder's
#   *_test.cpp files make one GoogleTest executable NAME_test, registered with
#   CTest test by test. PCH reuses the project's precompiled Boost header.
#   With TAVRO_FUZZ, each *_fuzz.cpp becomes a libFuzzer executable of that
#   name, linked with the folder's library and collected in the target
#   `fuzzers`.
function(tavro_library name)
  cmake_parse_arguments(ARG "PCH" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_main)\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} ${scope} tavro_common ${ARG_DEPS})
  if(ARG_PCH AND srcs AND NOT name STREQUAL "base")
    target_precompile_headers(${name} REUSE_FROM base)
  endif()
  if(TAVRO_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(ARG_PCH)
      target_precompile_headers(${name}_test REUSE_FROM base)
    endif()
    set(props TIMEOUT 300)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      # Tests that rest on short time limits skip under it (lib/base/testing.h).
      list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
      get_filename_component(emulator ${emulator} NAME)
      list(APPEND props ENVIRONMENT TAVRO_TEST_EMULATOR=${emulator})
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props})
  endif()
  if(TAVRO_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
    foreach(src IN LISTS fuzzers)
      get_filename_component(target ${src} NAME_WE)
      add_executable(${target} ${src})
      target_link_libraries(${target} PRIVATE ${name})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY TAVRO_FUZZERS ${target})
    endforeach()
  endif()
endfunction()
