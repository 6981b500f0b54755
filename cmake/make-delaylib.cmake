# Makes a delay-load import library for one system DLL from mingw's ordinary import library: the
# functions it exports (from nm) into a module definition, then dlltool's delay-load library.
# cmake -DNM=... -DDLLTOOL=... -DIMPORT_LIB=libx.a -DDLL=x.dll -DOUT=libx.delay.a -P this file
execute_process(COMMAND "${NM}" "${IMPORT_LIB}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${IMPORT_LIB}")
endif()
string(REGEX MATCHALL "\n[0-9a-f]+ T _[A-Za-z0-9_]+(@[0-9]+)?" entries "\n${symbols}")
set(def "LIBRARY ${DLL}\nEXPORTS\n")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\n[0-9a-f]+ T _" "" name "${entry}")
  string(APPEND def "${name}\n")
endforeach()
# dlltool names the library's symbols and members after the output's path as given, so it runs
# in the output's folder with the bare name: no build folder in the program's symbols.
get_filename_component(dir "${OUT}" DIRECTORY)
get_filename_component(name "${OUT}" NAME)
file(WRITE "${OUT}.def" "${def}")
execute_process(COMMAND "${DLLTOOL}" --kill-at --input-def "${name}.def" --dllname "${DLL}"
    --output-delaylib "${name}" WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool could not make ${OUT}")
endif()
