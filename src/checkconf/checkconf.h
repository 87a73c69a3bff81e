// nubrik-checkconf: reads a configuration file with the daemon's own reader and option table
// and reports what the daemon would silently take differently from what the file says, or
// could not use.
//
// Every problem is one line on the report stream:
//
//     FILE:LINE: message        for a problem of one line of the file
//     FILE: message             for a value in force that no line set (a built-in default)
//
// The file checks are made with the rights of the process that runs the check: the unit
// runs it before the daemon, as the service's own user and in the service's own sandbox.
#pragma once

#include <cstdio>

// Checks the configuration file at path and writes one line per problem to report; with
// print, the values in force follow on stdout in the -P printout format (not when the file
// cannot be read at all). Returns 1 when anything was reported, else 0.
int conf_check(const char* path, std::FILE* report, bool print);
