# The images test_image loads, built with the mingw-w64 cross compiler (VESK_CROSS_CXX):
#   image_driver.sys  the small test driver of driver/image_driver.cxx, with the flags target/build.sh
#                     gives vesk.sys, for Pentium-class processors, and with the stack kept only
#                     4-byte aligned, as code built for Windows keeps it
#   target/vesk.sys   the driver itself, by target/build.sh, whose imports must all bind
set(image_source ${CMAKE_CURRENT_LIST_DIR}/driver/image_driver.cxx)
set(image_dir ${CMAKE_CURRENT_BINARY_DIR}/image)
set(image_file ${image_dir}/image_driver.sys)
set(image_flags -DVESK_TARGET -std=c++20 -O2 -march=i586 -mpreferred-stack-boundary=2 -ffreestanding -fno-exceptions
  -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -mno-stack-arg-probe -fno-builtin-malloc -Wall -Wextra -Werror -Wno-missing-field-initializers
  -I${PROJECT_SOURCE_DIR}/src/nt/include -I${PROJECT_SOURCE_DIR}/src/ndis/include)
# Linked as vesk.sys is, at its preferred base 0x10000, where the tests never load it; exports
# without their stdcall byte counts.
set(image_link_flags -nostdlib -nostartfiles -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8
  -Wl,--image-base,0x10000 -Wl,--dynamicbase -Wl,--nxcompat -Wl,--file-alignment,0x200
  -Wl,--section-alignment,0x1000 -Wl,--no-seh -Wl,--kill-at)
add_custom_command(OUTPUT ${image_file}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${image_dir}
  COMMAND ${VESK_CROSS_CXX} ${image_flags} -x c++ -c ${image_source} -o ${image_dir}/image_driver.o
  COMMAND ${VESK_CROSS_CXX} ${image_link_flags} -o ${image_file} ${image_dir}/image_driver.o -lntoskrnl -lhal -lndis
  DEPENDS ${image_source} ${PROJECT_SOURCE_DIR}/src/nt/include/ntddk.h ${PROJECT_SOURCE_DIR}/src/ndis/include/ndis.h
  COMMENT "Cross-compiling the loader's test image"
  VERBATIM)

set(driver_file ${CMAKE_BINARY_DIR}/target/vesk.sys)
file(GLOB driver_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/driver/winnt/vesx/*
  ${PROJECT_SOURCE_DIR}/target/*.sh ${PROJECT_SOURCE_DIR}/target/*.py ${PROJECT_SOURCE_DIR}/target/client/*)
add_custom_command(OUTPUT ${driver_file}
  COMMAND ${PROJECT_SOURCE_DIR}/target/build.sh ${CMAKE_BINARY_DIR}/target
  DEPENDS ${driver_sources} ${PROJECT_SOURCE_DIR}/src/nt/include/ntddk.h ${PROJECT_SOURCE_DIR}/src/ndis/include/ndis.h
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Building vesk.sys (target/build.sh) for the import check"
  VERBATIM)

add_custom_target(test_image_files DEPENDS ${image_file} ${driver_file})
add_dependencies(test_image test_image_files)
target_compile_definitions(test_image PRIVATE VESK_TEST_IMAGE="${image_file}" VESK_DRIVER_IMAGE="${driver_file}")
