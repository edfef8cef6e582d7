// The commands on the PC's own files and directories, each given the
// argument word of its line (possibly empty).
//
//   change_directory  cd: change to the argument, or report the current one
//   delete_file       del: delete one file
//   show_directory    dir: complete the argument into a search pattern in
//                     place, then list_directory
//   make_directory    md: make one directory
//   list_directory    the header and the names matching pattern, five a row
//   complete_pattern  the pattern rule of dir, in place (WORD_SIZE bytes)
#pragma once

// Each command answers whether it did what it was asked.
bool change_directory(char* argument);
bool delete_file(char* argument);
void show_directory(char* argument);
bool make_directory(char* argument);
void list_directory(const char* pattern);
void complete_pattern(char* argument);
