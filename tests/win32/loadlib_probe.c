/* Loads the library named by its argument by bare name, as a program that does not restrict the
 * search would: the tests' proof that a planted library would be taken where nothing stops it.
 * Exit code 0 when a library was loaded. */
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  return argc == 2 && LoadLibraryW(argv[1]) ? 0 : 1;
}
