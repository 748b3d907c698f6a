# Writes a source file holding one PNG as a byte array: -DIN=png -DOUT=cpp
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}.\n#include <string_view>\n#include \"desktop/app_config.hpp\"\n"
  "namespace quillmere::desktop {\nnamespace {\nconstexpr unsigned char kIcon[] = {${bytes}};\n}\n"
  "std::string_view window_icon_png() { return {reinterpret_cast<const char*>(kIcon), sizeof(kIcon)}; }\n}\n")
