// The process's standard streams, made safe before any port is opened, and
// its arguments.
#pragma once

#include <string>
#include <vector>

// Opens the null device on any of standard input, output and error that is
// closed (a program started by a service, or as another program's child), so
// that no port opened later takes one of their numbers and receives log or
// console text meant for them. A console takes the program's text as UTF-8,
// the text every layer keeps. First thing in every program's main.
void OpenStandardStreams();

// The program's arguments, its name first, as UTF-8 text: main's own on
// POSIX systems; on Windows those of the wide command line, since main's
// are in the system's code page, which spells few names and folders.
std::vector<std::string> ProgramArguments(int argc, char** argv);
