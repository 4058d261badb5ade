# Turns a binary file into a C++ source defining the embedded firmware image.
# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DMAX_SIZE=<bytes> -P EmbedFile.cmake
file(SIZE "${INPUT}" size)
if(size EQUAL 0)
  message(FATAL_ERROR "Firmware image '${INPUT}' is empty")
endif()
if(size GREATER MAX_SIZE)
  message(FATAL_ERROR "Firmware image '${INPUT}' is ${size} bytes; the receiver's flash window holds at most ${MAX_SIZE}")
endif()
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from the firmware image by EmbedFile.cmake; do not edit.\n"
"#include \"firmware/firmware_image.h\"\n\n"
"const uint8_t kFirmwareImage[] = {\n${bytes}\n};\n"
"const std::size_t kFirmwareImageSize = sizeof kFirmwareImage;\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
