# vesk_library(NAME DIR [DEPS ...] [EXCLUDE REGEX]): a static library of every .cpp under DIR,
# less those whose path matches EXCLUDE.
function(vesk_library name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;INCLUDES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  target_compile_options(${name} PRIVATE ${VESK_WARNINGS})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# GoogleTest from the sources Debian ships, so that it builds for every word size.
function(vesk_use_googletest)
  if(TARGET gtest)
    return()
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    message(FATAL_ERROR "GoogleTest sources not found in /usr/src/googletest (Debian package googletest)")
  endif()
endfunction()

# vesk_test(NAME DIR [DEPS ...]): one GoogleTest program of every .cpp under DIR.
function(vesk_test name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  vesk_use_googletest()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${name} ${sources})
  # GCC 12 at -O2 reports std::string members of aggregates as maybe uninitialised, wrongly.
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  vesk_link(${name} ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # Labelled with the program, so that a run can pick the suites of some programs (-L).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()

# vesk_link(TARGET DEPS...): links a program with its libraries. The stand-in's parts register
# themselves from static objects, so its libraries are linked whole (the normal link of the same
# archives that follows pulls nothing twice).
function(vesk_link target)
  set(whole)
  foreach(dep ${ARGN} vesk_nt)
    if(dep MATCHES "^vesk_(nt|ndis|adapters)$" AND NOT dep IN_LIST whole)
      list(APPEND whole ${dep})
    endif()
  endforeach()
  set(items "-Wl,--whole-archive")
  foreach(dep ${whole})
    list(APPEND items "$<TARGET_FILE:${dep}>")
  endforeach()
  list(APPEND items "-Wl,--no-whole-archive")
  add_dependencies(${target} ${whole})
  target_link_libraries(${target} PRIVATE ${items} ${ARGN} vesk_nt)
endfunction()

# The kernel's copies for driver code: RtlCopyMemory and RtlMoveMemory are calls of memcpy and
# memmove, which the stand-in binds to its own exports of them (src/nt/kernel/copy.cpp) in the
# units given here, as the kernel's import binds them in the built image. VeskKernelMemcpy is no
# builtin, so the compiler never expands a copy into moves that no scheduler or sanitizer sees.
set(VESK_KERNEL_COPIES memcpy=VeskKernelMemcpy memmove=VeskKernelMemmove)
