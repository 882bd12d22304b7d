# Turns a text file into a C++ source that holds its bytes, so an asset stays an ordinary editable file
# and still ships inside the program. Run with -DINPUT=<file> -DOUTPUT=<source> -DNAME=<symbol>, and
# optionally -DNAMESPACE=<namespace> (corvellan::diagnostics when absent).
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE "corvellan::diagnostics")
endif()
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
set(line "")
foreach(i RANGE 1 16)
  string(APPEND line "0x..,")
endforeach()
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; edit that file instead.\n"
  "#include <cstddef>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "extern const unsigned char ${NAME}[] = {\n    ${bytes}0x00};\n"
  "extern const std::size_t ${NAME}Size = ${size};\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
