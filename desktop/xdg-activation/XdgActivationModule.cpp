// The Wayland side of XdgActivation, in a module of its own: only a program
// on a Wayland display loads it, and with it libwayland-client.
#include "XdgActivationModule.h"

#include "xdg-activation-v1-client-protocol.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <cstring>
#include <qpa/qplatformnativeinterface.h>
#include <utility>
#include <vector>
#include <wayland-client.h>

namespace {

// A window to activate, with the launcher's token (empty: none).
struct Request {
    QPointer<QWindow> window;
    QByteArray token;
};

struct Connection {
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    xdg_activation_v1 *manager = nullptr;
    bool listed = false;           // every global has been announced
    std::vector<Request> waiting;  // asked for before that
    int sent = 0;
};

Connection &connection()
{
    static Connection c;
    return c;
}

wl_surface *surfaceOf(QWindow *window)
{
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    return native ? static_cast<wl_surface *>(native->nativeResourceForWindow("surface", window)) : nullptr;
}

void activateWith(QWindow *window, const char *token)
{
    Connection &c = connection();
    if (window && c.manager)
        if (wl_surface *surface = surfaceOf(window)) {
            xdg_activation_v1_activate(c.manager, token, surface);
            wl_display_flush(c.display);
            ++c.sent;
        }
}

void tokenDone(void *data, xdg_activation_token_v1 *token, const char *text)
{
    auto *window = static_cast<QPointer<QWindow> *>(data);
    activateWith(*window, text);
    xdg_activation_token_v1_destroy(token);
    delete window;
}

const xdg_activation_token_v1_listener tokenListener = {tokenDone};

void requestToken(QWindow *window)
{
    Connection &c = connection();
    wl_surface *surface = surfaceOf(window);
    if (!surface || !c.manager)
        return;
    xdg_activation_token_v1 *token = xdg_activation_v1_get_activation_token(c.manager);
    xdg_activation_token_v1_add_listener(token, &tokenListener, new QPointer<QWindow>(window));
    // No input serial: the program is asked from outside (the media controls,
    // a start no launcher gave a token), so the compositor weighs the request
    // by the surface alone, and may only mark the window as wanting attention.
    xdg_activation_token_v1_set_surface(token, surface);
    const QByteArray appId = QGuiApplication::desktopFileName().toUtf8();
    if (!appId.isEmpty())
        xdg_activation_token_v1_set_app_id(token, appId.constData());
    xdg_activation_token_v1_commit(token);
    wl_display_flush(c.display);
}

void global(void *, wl_registry *registry, uint32_t name, const char *interface, uint32_t)
{
    Connection &c = connection();
    if (!c.manager && std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
        c.manager = static_cast<xdg_activation_v1 *>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}

void globalRemoved(void *, wl_registry *, uint32_t) {}

const wl_registry_listener registryListener = {global, globalRemoved};

void listed(void *, wl_callback *callback, uint32_t)
{
    wl_callback_destroy(callback);
    Connection &c = connection();
    c.listed = true;
    for (const Request &request : std::exchange(c.waiting, {}))
        if (!request.window)
            continue;
        else if (request.token.isEmpty())
            requestToken(request.window);
        else
            activateWith(request.window, request.token.constData());
}

const wl_callback_listener listedListener = {listed};

} // namespace

bool corvanta_xdg_activate(QWindow *window, const char *token)
{
    if (!window)
        return false;
    Connection &c = connection();
    if (!c.display) {
        QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
        c.display = native ? static_cast<wl_display *>(native->nativeResourceForIntegration("wl_display")) : nullptr;
        if (!c.display)
            return false;
        // The globals arrive as events; the sync's answer follows the last of them.
        c.registry = wl_display_get_registry(c.display);
        wl_registry_add_listener(c.registry, &registryListener, nullptr);
        wl_callback_add_listener(wl_display_sync(c.display), &listedListener, nullptr);
        wl_display_flush(c.display);
    }
    if (!c.listed) {
        c.waiting.push_back({window, QByteArray(token)});
        return true;
    }
    if (token)
        activateWith(window, token);
    else
        requestToken(window);
    return c.manager != nullptr;
}

int corvanta_xdg_requests_sent()
{
    return connection().sent;
}
