# Writes the schema document as a C++ raw string constant.
file(READ "${IN}" content)
file(WRITE "${OUT}" "constexpr std::string_view kBlankSchemaText = R\"pelzan_schema(${content})pelzan_schema\";\n")
