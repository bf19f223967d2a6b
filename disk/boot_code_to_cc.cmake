# Writes the assembled boot code (BIN) as the C++ array `bootCode` into OUT,
# after checking that it is exactly SIZE bytes.
# Run as: cmake -DBIN=... -DOUT=... -DSIZE=... -P boot_code_to_cc.cmake

file(READ ${BIN} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
if(NOT byteCount EQUAL SIZE)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${BIN} holds ${byteCount} bytes, the boot code block must be ${SIZE}")
endif()

# Twelve bytes to a line.
set(bytes "")
math(EXPR lastLine "(${byteCount} - 1) / 12")
foreach(line RANGE ${lastLine})
  math(EXPR start "${line} * 24")
  string(SUBSTRING "${hex}" ${start} 24 chunk)
  string(REGEX REPLACE "(..)" "0x\\1, " chunk "${chunk}")
  string(STRIP "${chunk}" chunk)
  string(APPEND bytes "    ${chunk}\n")
endforeach()

file(WRITE ${OUT}
"// Generated from disk/boot_code.asm at build time; do not edit.
#include \"disk/boot_files.h\"

const uint8_t bootCode[kBootCodeSize] = {
${bytes}};
")
