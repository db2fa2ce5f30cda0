#pragma once
// How an error escaping an event handler reaches the user: one modal error box
// titled with the application title, after which the program goes on.
//
// Boxes never stack up without bound: while one of these error boxes is open,
// further errors wait and are shown, in order, once it has closed, one box
// each. Everything here runs on the UI thread.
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

// Shows the error box for an error (through the Dialogs seam) and returns when
// it has closed; while another error box is open, queues it behind that one
// and returns at once.
void show(const std::exception &error);

// Runs one handler; any exception it raises ends it and is shown in the error box.
void run(const std::function<void()> &handler);

// Queues the error box for an error, to be shown from the event loop once the
// running handler has returned. For handlers that must not wait inside a box:
// a timer's handler that did would hold up its own next ticks.
void post(const std::exception &error);

// Runs one handler; an exception it raises ends it and is posted.
void runThenShow(const std::function<void()> &handler);

// Shows the posted boxes now, unless one is already open (tests, which run
// handlers without an event loop).
void showPosted();

} // namespace ErrorDisplay
