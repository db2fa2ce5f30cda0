#pragma once
// How an error escaping an event handler reaches the user: one modal error box
// titled with the application title, after which the program goes on.
#include <exception>
#include <functional>
#include <string>

namespace ErrorDisplay {

// The title of error boxes: the executable's file name without its folder, cut
// before its first '.', every character after the first in lower case.
std::string applicationTitle(const std::string &executablePath);

// The text of an error box: the message, with a full stop appended when its last
// character sorts after '.'.
std::string boxText(const std::string &message);

// Shows the error box for an error (through the Dialogs seam).
void show(const std::exception &error);

// Runs one handler; any exception it raises ends it and is shown in the error box.
void run(const std::function<void()> &handler);

} // namespace ErrorDisplay
