# cmake -DARCHIVE=<static library> -DLIBRARIES=<shared libraries> -P CheckNoOpenSslCalls.cmake
# LIBRARIES is separated by '|'. Fails when an object of the archive calls a function that one of
# the libraries exports.
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -u --format=just-symbols ${ARCHIVE}
                OUTPUT_VARIABLE undefined COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\n" ";" undefined "${undefined}")
set(exported)
foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${library}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "@[^\n]*" "" symbols "${symbols}")
  string(REGEX REPLACE "\n" ";" symbols "${symbols}")
  list(APPEND exported ${symbols})
endforeach()
set(direct)
foreach(symbol IN LISTS undefined)
  if(symbol AND symbol IN_LIST exported)
    list(APPEND direct ${symbol})
  endif()
endforeach()
if(direct)
  list(REMOVE_DUPLICATES direct)
  message(FATAL_ERROR "${ARCHIVE} calls OpenSSL directly: ${direct}")
endif()
