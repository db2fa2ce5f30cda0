/* Linked into every program of the AddressSanitizer build (scripts/sanitize).
 *
 * The leak check runs at exit, after Qt has unloaded its plugins and the GL
 * driver has been closed. An unloaded library takes its globals with it, so
 * whatever they still pointed to then reads as leaked, with frames that can no
 * longer be named, nor matched by a suppression. Which libraries a window loads
 * and unloads depends on what the machine has installed (image and theme
 * plugins, the GL driver), so every library stays mapped until the check:
 * dlclose only says it worked. The check then sees a library's globals as it
 * would had the library never been unloaded; a block that nothing points to is
 * still reported, ours or a library's, and now with its frames named.
 *
 * A strong definition in the program itself: the sanitizer's own dlclose is a
 * weak one, and the loader finds the program's before libc's.
 */
int dlclose(void *handle)
{
    (void)handle;
    return 0;
}
