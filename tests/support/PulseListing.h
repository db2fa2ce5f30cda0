#pragma once
// Reading what pactl lists.
#include <string>

// How many entries of a `pactl list ...` listing (clients, sink inputs) belong
// to this process, by the process id each entry carries.
int entriesOfThisProcess(const std::string &listing);
