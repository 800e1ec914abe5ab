// The program's entry: all of the tool is in kestrup.cpp.
#include "tool/kestrup.h"

int main(int argc, char* argv[]) { return kestrup_main(argc, argv); }
