# Writes one text for Windows editors: the files named in PARTS ("|" between them) one after the
# other, a blank line between two, with CR LF line ends and a UTF-8 byte-order mark.
# cmake -DPARTS=a|b -DOUT=out.txt -P windows-text.cmake
string(REPLACE "|" ";" parts "${PARTS}")
set(text "")
foreach(part IN LISTS parts)
  file(READ "${part}" content)
  string(REPLACE "\r\n" "\n" content "${content}")
  if(NOT text STREQUAL "")
    string(APPEND text "\n")
  endif()
  string(APPEND text "${content}")
endforeach()
string(REPLACE "\n" "\r\n" text "${text}")
string(ASCII 239 187 191 bom)
file(WRITE "${OUT}" "${bom}${text}")
