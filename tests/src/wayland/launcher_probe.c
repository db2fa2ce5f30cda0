/* A stand-in for the desktop's launcher (run by raise_check.sh): it announces
 * the start of a program the way launchers do on an X11 display (a startup
 * notification, here through the compositor's Xwayland), and prints the
 * startup's id, which the program it starts is given as its activation token.
 * The id carries the X server's time of the request, as a launcher's carries
 * the time of the click that started the program: the compositor weighs the
 * token by it. A GNOME launcher on Wayland makes the same kind of startup
 * sequence in the compositor itself. Exit status 0 once the announcement is
 * sent. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "launcher: cannot open the X display\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    Window sender = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);

    /* The server's time: the time stamp of a change to a property of ours. */
    XSelectInput(display, sender, PropertyChangeMask);
    XChangeProperty(display, sender, XA_WM_NAME, XA_STRING, 8, PropModeAppend, (const unsigned char *)"", 0);
    XEvent changed;
    XWindowEvent(display, sender, PropertyChangeMask, &changed);

    char id[128];
    snprintf(id, sizeof id, "corvanta-launcher-%d_TIME%lu", (int)getpid(), (unsigned long)changed.xproperty.time);
    char message[256];
    snprintf(message, sizeof message, "new: ID=%s NAME=Corvanta SCREEN=0", id);

    /* In pieces of 20 bytes, the closing NUL included, to the root window. */
    Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    size_t length = strlen(message) + 1;
    for (size_t at = 0; at < length; at += 20) {
        XEvent event;
        memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = sender;
        event.xclient.message_type = at == 0 ? begin : more;
        event.xclient.format = 8;
        memcpy(event.xclient.data.b, message + at, length - at < 20 ? length - at : 20);
        XSendEvent(display, root, False, PropertyChangeMask, &event);
    }
    XSync(display, False);
    XCloseDisplay(display);
    printf("%s\n", id);
    return 0;
}
