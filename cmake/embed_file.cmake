# Writes a C++ source that holds the bytes of a file, for resources compiled
# into the program.
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DFUNCTION=<qualified name> -DHEADER=<include> -P embed_file.cmake
# The source defines `std::string_view FUNCTION()` answering the file's bytes.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes (32 hex digits) a line, each as 0xNN.
string(REGEX REPLACE "(................................)" "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${lines}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include \"${HEADER}\"\n\n"
"namespace {\n"
"// One byte more than the file, so that an empty file still makes an array.\n"
"const unsigned char kBytes[] = {\n${bytes}0x00};\n"
"}  // namespace\n\n"
"std::string_view ${FUNCTION}() {\n"
"  return std::string_view(reinterpret_cast<const char*>(kBytes), ${size});\n"
"}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
