# Embeds a file into a target at build time.
#
#   embed_resource(<target> <symbol> <file>)
#
# adds a generated source to <target> that defines, at namespace scope,
#
#   extern "C" const unsigned char <symbol>[];      // the file's bytes, then one 0 byte
#   extern "C" const unsigned long <symbol>_size;   // the file's size without that 0 byte
#
# The trailing 0 lets text resources be read as C strings. The source is regenerated when the file changes.
set(EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake)

function(embed_resource target symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.c)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DSYMBOL=${symbol} -P ${EMBED_SCRIPT}
    DEPENDS ${abs} ${EMBED_SCRIPT}
    COMMENT "Embedding ${file} as ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
