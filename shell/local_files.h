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

void change_directory(char* argument);
void delete_file(char* argument);
void show_directory(char* argument);
void make_directory(char* argument);
void list_directory(const char* pattern);
void complete_pattern(char* argument);
