# cmake -DIN=page.html -DOUT=page_bytes.cpp -DSYMBOL=k_page -P embed.cmake
# Writes OUT: a C++ source defining `std::string_view zelvane::status::SYMBOL`
# over IN's bytes, as a byte array so that no content can end a literal.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN} by embed.cmake; do not edit.\n"
  "#include <string_view>\n\nnamespace zelvane::status {\nnamespace {\nconstexpr char k_bytes[${size}] = {\n"
  "${bytes}\n};\n}  // namespace\nextern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}{k_bytes, sizeof k_bytes};\n}  // namespace zelvane::status\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
