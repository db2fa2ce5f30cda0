/*
 * Counts the lines holding this process's id; the closing quote keeps process 12 from matching
 * 123.
 */
#include "PulseListing.h"

#include <sstream>
#include <unistd.h>

int entriesOfThisProcess(const std::string &listing)
{
    std::istringstream lines(listing);
    const std::string mine = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(mine) != std::string::npos)
            ++count;
    return count;
}
