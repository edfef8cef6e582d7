// tovrel's bootstrap options, one self-contained block:
//
//   --bootstrap [port [rate]]          the server sent to a bare AMIGA
//   --bootstrap-file FILE [type|rexx]  the bytes that would go on the line,
//                                      for the Type route (the default) or
//                                      the ARexx receiver, into FILE
//
// Either must be the first argument. bootstrap_main answers -1 when
// neither is asked, else the exit status. The server's bootstrap form
// (TOVRBOOT.BIN) is looked for beside the program, then where the package
// installs it.
#pragma once

int bootstrap_main(int argc, char** argv);
