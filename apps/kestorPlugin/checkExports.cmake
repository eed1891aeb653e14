# cmake -DLIBRARY=<shared library> -P checkExports.cmake
# Fails when the plug-in exports anything but its two tables (AddressSanitizer's own markers of
# them aside).
cmake_policy(VERSION 3.25)
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${LIBRARY}
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\n" ";" symbols "${symbols}")
set(allowed TransportPlugin_EntryPoint QelKestorPlugin_EntryPoint)
set(extra)
foreach(symbol IN LISTS symbols)
  string(REGEX REPLACE "^__odr_asan\\." "" table "${symbol}")
  if(symbol AND NOT table IN_LIST allowed)
    list(APPEND extra ${symbol})
  endif()
endforeach()
if(extra)
  message(FATAL_ERROR "${LIBRARY} exports more than its tables: ${extra}")
endif()
