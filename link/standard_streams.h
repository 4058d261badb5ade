// The process's standard streams, made safe before any port is opened.
#pragma once

// Opens the null device on any of standard input, output and error that is
// closed (a program started by a service, or as another program's child), so
// that no port opened later takes one of their numbers and receives log or
// console text meant for them. First thing in every program's main.
void OpenStandardStreams();
