# Makes the installed copy of the manual page: the source page with the project's version put into
# its title line. Run by the build: cmake -DIN=<page> -DOUT=<copy> -DVERSION=<x.y.z> -P manpage.cmake
file(READ "${IN}" page)
string(REGEX REPLACE "(\n\\.TH [^\n]*)\"Zyvrel [^\"]*\"" "\\1\"Zyvrel ${VERSION}\"" page "${page}")
if(NOT page MATCHES "\n\\.TH [^\n]*\"Zyvrel ${VERSION}\"")
  message(FATAL_ERROR "${IN}: no title line with \"Zyvrel <version>\" to put ${VERSION} into")
endif()
file(WRITE "${OUT}" "${page}")
