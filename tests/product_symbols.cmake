# Fails when a binary of the product defines a symbol of the platform's test doubles (Fake...) or
# of the macOS backends (the osascript installer): those live in libraries only tests link.
# cmake -DNM=<nm> -DBINARIES=<file;file> -DLISTING=<scratch file> -P product_symbols.cmake
foreach(binary IN LISTS BINARIES)
  execute_process(COMMAND ${NM} -C --defined-only ${binary}
    OUTPUT_FILE ${LISTING} ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${binary}: ${error}")
  endif()
  file(STRINGS ${LISTING} found REGEX "([^A-Za-z_]Fake[A-Z]|[Oo]sascript|[Aa]pplescript)")
  if(found)
    list(LENGTH found count)
    list(SUBLIST found 0 5 first)
    list(JOIN first "\n  " first)
    message(FATAL_ERROR "${binary}: ${count} symbols that belong to tests, such as\n  ${first}")
  endif()
endforeach()
