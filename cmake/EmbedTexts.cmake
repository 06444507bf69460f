# pelzan_embed_texts(OUT file DIR folder NAMESPACE ns HEADER header NAMES name ...)
# Writes one C++ source holding the bytes of each DIR/NAME.txt as an array and the function
#   std::string_view ns::embedded_text(std::string_view name)
# (declared in HEADER) that answers a file's bytes by its NAME, or the empty text. The source is
# written again whenever one of the files changes (they are configure dependencies).
function(pelzan_embed_texts)
  cmake_parse_arguments(ARG "" "OUT;DIR;NAMESPACE;HEADER" "NAMES" ${ARGN})
  set(arrays "")
  set(lookups "")
  foreach(name IN LISTS ARG_NAMES)
    set(file "${ARG_DIR}/${name}.txt")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(MAKE_C_IDENTIFIER "${name}" id)
    string(APPEND arrays "constexpr char k_${id}[] = {${bytes} '\\0'};\n")
    string(APPEND lookups "  if (name == \"${name}\") return {k_${id}, ${size}};\n")
  endforeach()
  file(CONFIGURE OUTPUT "${ARG_OUT}" CONTENT
"// Generated from the text files of ${ARG_DIR} by pelzan_embed_texts (cmake/EmbedTexts.cmake).
#include \"${ARG_HEADER}\"

namespace ${ARG_NAMESPACE} {
namespace {
@arrays@}  // namespace

std::string_view embedded_text(std::string_view name) {
@lookups@  return {};
}

}  // namespace ${ARG_NAMESPACE}
" @ONLY)
endfunction()
