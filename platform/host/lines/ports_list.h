// tovrel --ports: the serial devices present, and how to choose one.
//
//   ports_list_main  with "--ports" among the arguments: the list on
//                    standard output and the program's exit status (0, or
//                    1 when the list could not be written); -1 otherwise
#pragma once

int ports_list_main(int argc, char** argv);
