# cmake -DINPUT=<file> -DOUTPUT=<file> -P EmbedBytes.cmake
# Writes the input's bytes as a C initializer list (0x62,0x6f,...), to be
# included inside the braces of a char array: no delimiter of a raw string
# literal can clash with the text, whatever it holds.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Lines of 16 bytes keep the generated file readable in an error message.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "${bytes}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
