# durl_export_symbols(target): a program linking the durl library keeps the
# library's exported entry points (durl_exports.list) as dynamic symbols.
# Each name is also asked for at link time, so the object defining it is
# linked even when the program itself does not call it; names the library
# does not define yet stay absent without an error.
set_property(GLOBAL PROPERTY DURL_EXPORTS_LIST ${CMAKE_CURRENT_LIST_DIR}/durl_exports.list)

function(durl_export_symbols target)
  get_property(DURL_EXPORTS_LIST GLOBAL PROPERTY DURL_EXPORTS_LIST)
  file(STRINGS ${DURL_EXPORTS_LIST} _names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  set(_dynlist ${CMAKE_BINARY_DIR}/durl_exports.dynlist)
  set(_body "{\n")
  foreach(n ${_names})
    string(APPEND _body "  ${n};\n")
    target_link_options(${target} PRIVATE "LINKER:--undefined=${n}")
  endforeach()
  string(APPEND _body "};\n")
  file(WRITE ${_dynlist} "${_body}")
  target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${_dynlist}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_dynlist} ${DURL_EXPORTS_LIST})
endfunction()
