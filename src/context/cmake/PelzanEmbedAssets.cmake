# pelzan_embed_assets(<target> DIST <dir> FUNCTION <name> [DEPENDS <files>...] [QUALITY <0..11>])
#
# Packs every file below <dir> into a static library <target> that defines
# `pelzan::context::AssetStore <name>()` (declared in "context/<name>.hpp"). Each file is
# compressed with Brotli by pelzan_asset_pack; the streams go into one blob that the
# generated source embeds with an assembler .incbin, so the compiler never reads the bytes.
# The packer writes a depfile naming every file and folder it read, so changed, added and
# removed files repack; DEPENDS names further inputs (a stamp of the step that writes <dir>).
include_guard(GLOBAL)

function(pelzan_embed_assets target)
  cmake_parse_arguments(ARG "" "DIST;FUNCTION;QUALITY" "DEPENDS" ${ARGN})
  if(NOT ARG_DIST OR NOT ARG_FUNCTION)
    message(FATAL_ERROR "pelzan_embed_assets: DIST and FUNCTION are required")
  endif()
  if(NOT ARG_QUALITY)
    set(ARG_QUALITY ${PELZAN_ASSET_BROTLI_QUALITY})
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(blob "${out}/${ARG_FUNCTION}.br")
  set(cpp "${out}/${ARG_FUNCTION}.cpp")
  set(hpp "${out}/include/context/${ARG_FUNCTION}.hpp")
  set(dep "${out}/${ARG_FUNCTION}.d")
  file(MAKE_DIRECTORY "${out}/include/context")
  add_custom_command(
    OUTPUT "${cpp}" "${hpp}" "${blob}"
    COMMAND pelzan_asset_pack --dist "${ARG_DIST}" --name "${ARG_FUNCTION}" --quality "${ARG_QUALITY}"
            --out-blob "${blob}" --out-cpp "${cpp}" --out-hpp "${hpp}" --depfile "${dep}"
    DEPENDS pelzan_asset_pack ${ARG_DEPENDS}
    DEPFILE "${dep}"
    COMMENT "Packing the front-end files of ${ARG_DIST}"
    VERBATIM)
  set_source_files_properties("${cpp}" PROPERTIES OBJECT_DEPENDS "${blob}")
  add_library(${target} STATIC "${cpp}")
  target_include_directories(${target} PUBLIC "${out}/include")
  target_link_libraries(${target} PUBLIC pelzan_context PRIVATE pelzan_warnings)
endfunction()
