# Builds the boot program of the target drive's first sector: boot_code.asm is
# assembled with nasm into a flat 184-byte block, whose size is checked, and
# the bytes become the array `bootCode` in a generated source file.
# Included from disk/CMakeLists.txt.

find_program(NASM_EXECUTABLE nasm)
if(NOT NASM_EXECUTABLE)
  message(FATAL_ERROR "nasm is needed to assemble disk/boot_code.asm (Debian package nasm)")
endif()

set(BOOT_CODE_BIN ${CMAKE_CURRENT_BINARY_DIR}/boot_code.bin)
set(BOOT_CODE_CC ${CMAKE_CURRENT_BINARY_DIR}/boot_code.cc)

add_custom_command(
  OUTPUT ${BOOT_CODE_BIN}
  COMMAND ${NASM_EXECUTABLE} -f bin -o ${BOOT_CODE_BIN} ${CMAKE_CURRENT_SOURCE_DIR}/boot_code.asm
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/boot_code.asm
  COMMENT "Assembling the first-sector boot code"
  VERBATIM)

add_custom_command(
  OUTPUT ${BOOT_CODE_CC}
  COMMAND ${CMAKE_COMMAND} -DBIN=${BOOT_CODE_BIN} -DOUT=${BOOT_CODE_CC} -DSIZE=184
          -P ${CMAKE_CURRENT_SOURCE_DIR}/boot_code_to_cc.cmake
  DEPENDS ${BOOT_CODE_BIN} ${CMAKE_CURRENT_SOURCE_DIR}/boot_code_to_cc.cmake
  COMMENT "Turning the boot code into a C++ array"
  VERBATIM)

# A custom command's output only gets its build rule in targets of the same
# directory, and installer_lib belongs to the top level: hence an object
# library here whose objects go into installer_lib.
add_library(boot_code OBJECT ${BOOT_CODE_CC})
target_include_directories(boot_code PRIVATE ${CMAKE_SOURCE_DIR})
target_sources(installer_lib PRIVATE $<TARGET_OBJECTS:boot_code>)
