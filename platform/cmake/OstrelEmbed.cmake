# ostrel_embed_files(OUTPUT <file.cpp> SYMBOL <c_name> FILES <path>...)
#
# Writes a C++ source holding the bytes of each file, so that the program
# carries them instead of reading them at run time. The source defines
#   extern "C++" const ostrel::EmbeddedFile <c_name>[]; and <c_name>_count
# where EmbeddedFile (platform/embedded.hpp) is { name, data, size, sha256 }.
# The name is the file's base name; sha256 is the "sha256-" + Base64 form of its digest.
set(OSTREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/OstrelEmbedRun.cmake)

function(ostrel_embed_files)
  cmake_parse_arguments(E "" "OUTPUT;SYMBOL" "FILES" ${ARGN})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${E_OUTPUT} -DSYMBOL=${E_SYMBOL} "-DFILES=${E_FILES}"
            -P ${OSTREL_EMBED_SCRIPT}
    DEPENDS ${E_FILES} ${OSTREL_EMBED_SCRIPT}
    COMMENT "Embedding ${E_SYMBOL}"
    VERBATIM)
endfunction()
